# LaTeX -> OMML chain against pandoc on the same formula corpus.
add_executable(bench_convert_forward ${CMAKE_CURRENT_SOURCE_DIR}/convert_forward_bench.cpp)
target_link_libraries(bench_convert_forward PRIVATE mwk_convert)
target_compile_definitions(bench_convert_forward PRIVATE
  MWK_BENCH_CORPUS="${CMAKE_CURRENT_SOURCE_DIR}/data/latex_corpus.txt")
set_target_properties(bench_convert_forward PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
