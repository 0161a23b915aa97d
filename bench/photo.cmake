add_executable(photo_bench ${CMAKE_CURRENT_LIST_DIR}/photo_bench.cpp)
target_link_libraries(photo_bench PRIVATE mwk_photo mwk_photo_test_pages)
set_target_properties(photo_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
