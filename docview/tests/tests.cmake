mwk_add_test(NAME docview_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/package_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/walk_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/settings_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/floats_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/fixtures_test.cpp
  LIBS mwk_docview)

# Number labels against LibreOffice's text export of the same document (slow; needs soffice).
mwk_add_test(NAME docview_numbering_oracle
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/numbering_oracle_test.cpp
  LIBS mwk_docview
  LABELS oracle
  TIMEOUT 300)
