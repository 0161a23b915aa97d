# The real WPS add-in driven against the simulated WPS, through the running service (Node).
find_program(MWK_NODE node REQUIRED)  # the page and add-in tests must run, never skip
if(MWK_NODE)
  add_test(NAME office_bridge_js
    COMMAND ${MWK_NODE} --test ${PROJECT_SOURCE_DIR}/tests/js/office_bridge.test.js
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/js)
  set_tests_properties(office_bridge_js PROPERTIES TIMEOUT 180
    ENVIRONMENT "MWK_BINARY_DIR=${CMAKE_BINARY_DIR}")
endif()
if(MWK_NODE)
  add_test(NAME wps_sim_js
    COMMAND ${MWK_NODE} --test ${PROJECT_SOURCE_DIR}/tests/js/wps_sim.test.js
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/js)
  set_tests_properties(wps_sim_js PROPERTIES TIMEOUT 60)
endif()
if(MWK_NODE)
  add_test(NAME office_bridge_chromium
    COMMAND ${MWK_NODE} --test ${PROJECT_SOURCE_DIR}/tests/js/chromium.test.js
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/js)
  set_tests_properties(office_bridge_chromium PROPERTIES TIMEOUT 120
    ENVIRONMENT "MWK_BINARY_DIR=${CMAKE_BINARY_DIR}")
endif()
