# A formula's whole path through the service, the real add-in and the simulated WPS (Node).
find_program(MWK_NODE node REQUIRED)  # the page and add-in tests must run, never skip
if(MWK_NODE)
  # Once over long-polls (the WebSocket never opens, as on WPS for Linux), once over the WebSocket.
  foreach(transport poll ws)
    set(name insert_js)
    if(transport STREQUAL "ws")
      set(name insert_js_ws)
    endif()
    add_test(NAME ${name}
      COMMAND ${MWK_NODE} --test ${PROJECT_SOURCE_DIR}/tests/js/insert.test.js
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/js)
    set_tests_properties(${name} PROPERTIES TIMEOUT 240
      ENVIRONMENT "MWK_BINARY_DIR=${CMAKE_BINARY_DIR};MWK_TRANSPORT=${transport}")
  endforeach()
endif()
