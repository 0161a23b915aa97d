# The photo flow of the tablet web app on a phone viewport (Debian's Chromium, touch) against the
# running service, the real add-in and the simulated presentation and writer.
find_program(MWK_NODE node REQUIRED)
add_test(NAME photo_flow_js
  COMMAND ${MWK_NODE} --test ${PROJECT_SOURCE_DIR}/tests/js/photo_flow.test.js
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/js)
set_tests_properties(photo_flow_js PROPERTIES TIMEOUT 400 ENVIRONMENT "MWK_BINARY_DIR=${CMAKE_BINARY_DIR}")
