# The snipper and the hotkeys under a private X server, driven with xdotool and read with xclip.
find_package(X11 REQUIRED)
mwk_add_test(NAME desktop_snip_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_snip_test.cpp
  LIBS mwk_photo X11::X11 PkgConfig::HTTPLIB)
if(TARGET desktop_snip_tests)
  add_dependencies(desktop_snip_tests mathwick)
endif()
