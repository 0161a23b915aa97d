mwk_add_test(NAME relay_process_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_process_test.cpp
  LIBS mwk_relay)
if(TARGET relay_process_tests)
  add_dependencies(relay_process_tests mathwick mathwick-relay)
endif()
