# Writing speed of the outputs against the ffmpeg command line. Included from bench/CMakeLists.txt.
add_executable(bench_outputs ${CMAKE_CURRENT_LIST_DIR}/bench_outputs.cpp)
kadrillo_warnings(bench_outputs)
target_link_libraries(bench_outputs PRIVATE kadrillo_outputs)
