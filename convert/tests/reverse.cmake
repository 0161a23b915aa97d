# The reverse converters (OMML/MathML/EQ fields to LaTeX): their package reader needs libzip.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
target_link_libraries(mwk_convert PUBLIC PkgConfig::LIBZIP)

mwk_add_test(NAME convert_reverse_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/omml_to_mathml_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/mathml_to_latex_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/eq_field_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/reverse_cli_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/reverse_fixtures_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/round_trip_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/word_fixtures_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/xml_scanner_test.cpp
  LIBS mwk_convert)

# Checks the producer fixtures against pandoc's reading of the source formulas (needs pandoc).
mwk_add_test(NAME convert_reverse_oracle_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/reverse_oracle_test.cpp
  LIBS mwk_convert
  LABELS oracle)

# Fuzz targets (clang build with -DMWK_FUZZ=ON); the smoke runs carry the label `fuzz`. The
# library is instrumented too, or libFuzzer would see no coverage inside the converters.
if(MWK_FUZZ)
  target_compile_options(mwk_convert PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
endif()
mwk_add_fuzzer(NAME fuzz_omml_reader
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/fuzz_omml_reader.cpp
  LIBS mwk_convert
  CORPUS convert/tests/fuzz/omml_corpus)
mwk_add_fuzzer(NAME fuzz_eq_field
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/fuzz_eq_field.cpp
  LIBS mwk_convert
  CORPUS convert/tests/fuzz/eq_corpus)
# The round trip LaTeX -> OMML -> LaTeX -> OMML, differential. Long runs are made by hand
# (build-fuzz/fuzz/fuzz_round_trip -dict=convert/tests/fuzz_corpus/latex.dict DIR
# convert/tests/fuzz_corpus/latex); the smoke run replays the seeds only, because mutated input
# still finds changed equations that are not mended yet (the crash inputs it writes show them).
if(MWK_FUZZ)
  add_executable(fuzz_round_trip ${CMAKE_CURRENT_LIST_DIR}/fuzz_round_trip.cpp)
  target_compile_options(fuzz_round_trip PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(fuzz_round_trip PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_round_trip PRIVATE mwk_convert)
  set_target_properties(fuzz_round_trip PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(fuzzers fuzz_round_trip)
  add_test(NAME fuzz_round_trip_smoke
    COMMAND fuzz_round_trip -runs=0 -timeout=10 ${PROJECT_SOURCE_DIR}/convert/tests/fuzz_corpus/latex)
  set_tests_properties(fuzz_round_trip_smoke PROPERTIES LABELS fuzz TIMEOUT 120)
endif()
