# A formula's whole path through the service, the real add-in and the simulated WPS (Node).
find_program(MWK_NODE node REQUIRED)  # the page and add-in tests must run, never skip
if(MWK_NODE)
  add_test(NAME insert_js
    COMMAND ${MWK_NODE} --test ${PROJECT_SOURCE_DIR}/tests/js/insert.test.js
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/js)
  set_tests_properties(insert_js PROPERTIES TIMEOUT 240
    ENVIRONMENT "MWK_BINARY_DIR=${CMAKE_BINARY_DIR}")
endif()
