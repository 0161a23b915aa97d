# The real WPS add-in driven against the simulated WPS, through the running service (Node).
find_program(MWK_NODE node)
if(MWK_NODE)
  add_test(NAME office_bridge_js
    COMMAND ${MWK_NODE} --test ${PROJECT_SOURCE_DIR}/tests/js/office_bridge.test.js
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/js)
  set_tests_properties(office_bridge_js PROPERTIES TIMEOUT 180
    ENVIRONMENT "MWK_BINARY_DIR=${CMAKE_BINARY_DIR}")
endif()
