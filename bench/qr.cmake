pkg_check_modules(BENCH_QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
add_executable(qr_bench ${CMAKE_CURRENT_LIST_DIR}/qr_bench.cpp)
target_link_libraries(qr_bench PRIVATE mwk_links PkgConfig::BENCH_QRENCODE)
set_target_properties(qr_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
