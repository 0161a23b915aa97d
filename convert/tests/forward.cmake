# LaTeX -> MathML -> OMML: unit tests, the pandoc oracle and the fuzz targets.
mwk_add_test(NAME convert_forward_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/mathml_to_omml_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/mathml_normalize_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/latex_to_mathml_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/latex_errors_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/chain_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/cli_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/latex_command_list_test.cpp
  LIBS mwk_convert)
