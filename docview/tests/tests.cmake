mwk_add_test(NAME docview_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/package_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/walk_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/settings_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/floats_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/fixtures_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/quick_xml_test.cpp
  LIBS mwk_docview)

# Number labels against LibreOffice's text export of the same document (slow; needs soffice).
mwk_add_test(NAME docview_numbering_oracle
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/numbering_oracle_test.cpp
  LIBS mwk_docview
  LABELS oracle
  TIMEOUT 300)

# Fuzz target of the reader (clang build with -DMWK_FUZZ=ON); the smoke run carries the label
# `fuzz`. Long runs are made by hand with the element-name dictionary:
#   build-fuzz/fuzz/fuzz_flat_opc -dict=docview/tests/fuzz/flat_opc.dict -max_len=65536 DIR docview/tests/fuzz/flat_opc_corpus
if(MWK_FUZZ)
  target_compile_options(mwk_docview PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
endif()
mwk_add_fuzzer(NAME fuzz_flat_opc
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/fuzz_flat_opc.cpp
  LIBS mwk_docview
  CORPUS docview/tests/fuzz/flat_opc_corpus)
