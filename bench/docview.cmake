# The writer document model (flat OPC to blocks) for a generated 100-page exam paper.
add_executable(bench_docview_model ${CMAKE_CURRENT_LIST_DIR}/docview_model_bench.cpp)
target_link_libraries(bench_docview_model PRIVATE mwk_docview)
set_target_properties(bench_docview_model PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
