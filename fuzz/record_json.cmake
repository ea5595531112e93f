# The command-line tool's JSON host record. The fuzz preset builds no tools,
# so the shared tool sources are compiled into the fuzzer when their target
# is missing.
# record_roundtrip: packets through decode, encode and decode again.
if(TARGET lanprobe_tools_common)
  lanprobe_add_fuzzer(record_json ${CMAKE_CURRENT_LIST_DIR}/record_json.cpp)
  target_link_libraries(fuzz_record_json PRIVATE lanprobe_tools_common)
  lanprobe_add_fuzzer(record_roundtrip ${CMAKE_CURRENT_LIST_DIR}/record_roundtrip.cpp)
  target_link_libraries(fuzz_record_roundtrip PRIVATE lanprobe_tools_common)
else()
  find_package(nlohmann_json 3 QUIET)
  find_package(fmt QUIET)
  find_package(Threads QUIET)
  if(nlohmann_json_FOUND AND fmt_FOUND AND Threads_FOUND)
    set(tools_common ${PROJECT_SOURCE_DIR}/tools/common)
    lanprobe_add_fuzzer(
      record_json ${CMAKE_CURRENT_LIST_DIR}/record_json.cpp ${tools_common}/record.cpp
      ${tools_common}/fields.cpp ${tools_common}/io.cpp ${tools_common}/liblog.cpp
      ${tools_common}/safe_text.cpp)
    target_include_directories(fuzz_record_json PRIVATE ${tools_common})
    target_link_libraries(fuzz_record_json PRIVATE nlohmann_json::nlohmann_json fmt::fmt
                                                   Threads::Threads)
    target_compile_definitions(fuzz_record_json PRIVATE _GNU_SOURCE)
    target_compile_options(
      fuzz_record_json PRIVATE
      -fsanitize-coverage-ignorelist=${CMAKE_CURRENT_LIST_DIR}/record_json.ignorelist)
    lanprobe_add_fuzzer(
      record_roundtrip ${CMAKE_CURRENT_LIST_DIR}/record_roundtrip.cpp ${tools_common}/record.cpp
      ${tools_common}/fields.cpp ${tools_common}/io.cpp ${tools_common}/liblog.cpp
      ${tools_common}/safe_text.cpp)
    target_include_directories(fuzz_record_roundtrip PRIVATE ${tools_common})
    target_link_libraries(fuzz_record_roundtrip PRIVATE nlohmann_json::nlohmann_json fmt::fmt
                                                        Threads::Threads)
    target_compile_definitions(fuzz_record_roundtrip PRIVATE _GNU_SOURCE)
    target_compile_options(
      fuzz_record_roundtrip PRIVATE
      -fsanitize-coverage-ignorelist=${CMAKE_CURRENT_LIST_DIR}/record_json.ignorelist)
  else()
    message(STATUS "fuzz_record_json needs nlohmann_json and fmt; not built")
  endif()
endif()
