# Document pictures: WMF equations against the 2 ms target, and shape drawings.
add_executable(bench_docview_render ${CMAKE_CURRENT_LIST_DIR}/docview_render_bench.cpp)
target_link_libraries(bench_docview_render PRIVATE mwk_docview_render)
set_target_properties(bench_docview_render PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
