# The desktop page in Debian's Chromium against the running service and the simulated WPS.
find_program(MWK_NODE node REQUIRED)  # the page and add-in tests must run, never skip
if(MWK_NODE)
  add_test(NAME desktop_js
    COMMAND ${MWK_NODE} --test ${PROJECT_SOURCE_DIR}/tests/js/desktop.test.js
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/js)
  set_tests_properties(desktop_js PROPERTIES TIMEOUT 240
    ENVIRONMENT "MWK_BINARY_DIR=${CMAKE_BINARY_DIR}")
endif()
