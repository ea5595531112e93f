# Field codecs, and packet write / read against the memset + memcpy floor.
lanprobe_add_bench(packet ${CMAKE_CURRENT_LIST_DIR}/packet_bench.cpp)
