mwk_add_test(NAME service_process_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_process_test.cpp
  LIBS mwk_service)
if(TARGET service_process_tests)
  add_dependencies(service_process_tests mathwick)
endif()
