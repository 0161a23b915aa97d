mwk_add_test(NAME usb_process_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/usb_process_test.cpp
  LIBS mwk_service)
if(TARGET usb_process_tests)
  add_dependencies(usb_process_tests mathwick)
endif()
