# The writer document on the tablet end to end: the service, the real add-in and the simulated
# writer with the worksheet; once over long-polls and once over the WebSocket.
find_program(MWK_NODE node REQUIRED)
foreach(transport poll ws)
  set(name doc_js)
  if(transport STREQUAL "ws")
    set(name doc_js_ws)
  endif()
  add_test(NAME ${name}
    COMMAND ${MWK_NODE} --test ${PROJECT_SOURCE_DIR}/tests/js/doc.test.js
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/js)
  set_tests_properties(${name} PROPERTIES TIMEOUT 300
    ENVIRONMENT "MWK_BINARY_DIR=${CMAKE_BINARY_DIR};MWK_TRANSPORT=${transport}")
endforeach()
