# The text scrambler: decoding of arbitrary text, and encode-decode round trips.
lanprobe_add_fuzzer(matrix_decode ${CMAKE_CURRENT_LIST_DIR}/matrix_decode.cpp)
lanprobe_add_fuzzer(matrix_roundtrip ${CMAKE_CURRENT_LIST_DIR}/matrix_roundtrip.cpp)
