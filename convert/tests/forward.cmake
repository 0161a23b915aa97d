# LaTeX -> MathML -> OMML: unit tests, the pandoc oracle and the fuzz targets.
mwk_add_test(NAME convert_forward_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/mathml_to_omml_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/mathml_normalize_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/mathml_view_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/latex_to_mathml_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/latex_errors_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/chain_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/cli_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/latex_command_list_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/chemistry_test.cpp
  LIBS mwk_convert)

# pandoc reads our OMML back from a .docx (slow, needs pandoc: label oracle).
if(MWK_TESTS)
  pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
  mwk_add_test(NAME convert_forward_oracle
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/omml_pandoc_oracle_test.cpp
    LIBS mwk_convert PkgConfig::LIBZIP
    LABELS oracle)
endif()

# Fuzz targets compile the converter sources themselves so libFuzzer sees their coverage.
set(MWK_CONVERT_FWD_FUZZ_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/chain.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/chemistry.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/latex_commands.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/latex_errors.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/latex_arguments.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/latex_environments.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/latex_parser.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/latex_symbols.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/latex_tokenizer.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/mathml_node.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/mathml_normalize.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/mathml_to_omml.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/mathml_view.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/unicode_text.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/xml_util.cpp)
mwk_add_fuzzer(NAME fuzz_latex_parser
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz_latex_parser.cpp ${MWK_CONVERT_FWD_FUZZ_SOURCES}
  LIBS mwk_foundation LibXml2::LibXml2
  CORPUS convert/tests/fuzz_corpus/latex)
mwk_add_fuzzer(NAME fuzz_latex_chain
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz_latex_chain.cpp ${MWK_CONVERT_FWD_FUZZ_SOURCES}
  LIBS mwk_foundation LibXml2::LibXml2
  CORPUS convert/tests/fuzz_corpus/latex)
mwk_add_fuzzer(NAME fuzz_mathml_to_omml
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz_mathml_to_omml.cpp ${MWK_CONVERT_FWD_FUZZ_SOURCES}
  LIBS mwk_foundation LibXml2::LibXml2
  CORPUS convert/tests/fuzz_corpus/mathml)
