# Packet reader fuzz targets, and the generator of their seed corpora.
lanprobe_add_fuzzer(packet_read ${CMAKE_CURRENT_LIST_DIR}/packet_read.cpp)
lanprobe_add_fuzzer(packet_roundtrip ${CMAKE_CURRENT_LIST_DIR}/packet_roundtrip.cpp)
target_include_directories(fuzz_packet_roundtrip PRIVATE ${PROJECT_SOURCE_DIR}/tests/packet)

# packet_seedgen DIR: writes the templates and writer outputs used as seeds
# (fuzz/corpus/packet_read and fuzz/corpus/packet_roundtrip were made with it).
add_executable(packet_seedgen ${CMAKE_CURRENT_LIST_DIR}/packet_seedgen.cpp)
target_link_libraries(packet_seedgen PRIVATE lanprobe)
lanprobe_warnings(packet_seedgen)
