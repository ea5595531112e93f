# The text scrambler against base64 of the same bytes (OpenSSL, benchmark only).
lanprobe_add_bench(matrix ${CMAKE_CURRENT_LIST_DIR}/matrix_bench.cpp)
find_package(OpenSSL COMPONENTS Crypto)
if(OpenSSL_FOUND)
  target_link_libraries(bench_matrix PRIVATE OpenSSL::Crypto)
  target_compile_definitions(bench_matrix PRIVATE LANPROBE_BENCH_BASE64=1)
endif()
