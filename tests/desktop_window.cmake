find_package(X11 REQUIRED)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
mwk_add_test(NAME desktop_window_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_window_test.cpp ${CMAKE_CURRENT_LIST_DIR}/desktop_window_close.cpp
    ${CMAKE_CURRENT_LIST_DIR}/desktop_tray_host.cpp
  LIBS mwk_service mwk_photo mwk_recognize_common X11::X11 PkgConfig::GIO)
if(TARGET desktop_window_tests)
  add_dependencies(desktop_window_tests mathwick)
endif()
