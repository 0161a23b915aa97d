# The slide routes and the tablet web app end to end: the service, the real add-in, the simulated
# presentation and (for the tablet page) Debian's Chromium with touch emulation.
find_program(MWK_NODE node REQUIRED)
add_test(NAME slides_js
  COMMAND ${MWK_NODE} --test ${PROJECT_SOURCE_DIR}/tests/js/slides.test.js
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/js)
set_tests_properties(slides_js PROPERTIES TIMEOUT 300 ENVIRONMENT "MWK_BINARY_DIR=${CMAKE_BINARY_DIR}")
add_test(NAME tablet_js
  COMMAND ${MWK_NODE} --test ${PROJECT_SOURCE_DIR}/tests/js/tablet.test.js
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/js)
set_tests_properties(tablet_js PROPERTIES TIMEOUT 300 ENVIRONMENT "MWK_BINARY_DIR=${CMAKE_BINARY_DIR}")
add_test(NAME relay_js
  COMMAND ${MWK_NODE} --test ${PROJECT_SOURCE_DIR}/tests/js/relay.test.js
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/js)
set_tests_properties(relay_js PROPERTIES TIMEOUT 300 ENVIRONMENT "MWK_BINARY_DIR=${CMAKE_BINARY_DIR}")
