# Photo formulas end to end: recognition through a cloud stand-in, batch insertion into the
# simulated presentation and writer through the real add-in, the photo actions, bad input.
find_program(MWK_NODE node REQUIRED)
# Once over long-polls (the WebSocket never opens, as on WPS for Linux), once over the WebSocket.
foreach(transport poll ws)
  set(name photo_js)
  if(transport STREQUAL "ws")
    set(name photo_js_ws)
  endif()
  add_test(NAME ${name}
    COMMAND ${MWK_NODE} --test ${PROJECT_SOURCE_DIR}/tests/js/photo.test.js
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/js)
  set_tests_properties(${name} PROPERTIES TIMEOUT 300
    ENVIRONMENT "MWK_BINARY_DIR=${CMAKE_BINARY_DIR};MWK_TRANSPORT=${transport}")
endforeach()
