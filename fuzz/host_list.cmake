# The host list reader: arbitrary file contents as the moved list.
lanprobe_add_fuzzer(host_list ${CMAKE_CURRENT_LIST_DIR}/host_list.cpp)
target_link_libraries(fuzz_host_list PRIVATE lanprobe_platform)
target_compile_definitions(fuzz_host_list PRIVATE _GNU_SOURCE)
