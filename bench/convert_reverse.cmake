# Reverse converter throughput against pandoc on the same .docx equations.
add_executable(bench_convert_reverse ${CMAKE_CURRENT_LIST_DIR}/convert_reverse_bench.cpp)
target_link_libraries(bench_convert_reverse PRIVATE mwk_convert)
set_target_properties(bench_convert_reverse PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
