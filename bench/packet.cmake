# Field codecs, and packet write / read against the memset + memcpy floor.
lanprobe_add_bench(packet ${CMAKE_CURRENT_LIST_DIR}/packet_bench.cpp)

# The reader's differential check between two builds (bench/reader-diff).
add_executable(reader_diff ${CMAKE_CURRENT_LIST_DIR}/reader_diff.cpp)
target_link_libraries(reader_diff PRIVATE lanprobe ${CMAKE_DL_LIBS})
lanprobe_warnings(reader_diff)
