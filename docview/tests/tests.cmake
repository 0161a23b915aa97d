mwk_add_test(NAME docview_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/package_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/walk_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/settings_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/floats_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/fixtures_test.cpp
  LIBS mwk_docview)
