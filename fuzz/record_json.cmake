# The command-line tool's JSON host record: record_json (JSON text through
# the record and back) and record_roundtrip (packets through decode, encode
# and decode again). The fuzz preset builds no tools, so the shared tool
# sources are compiled into each fuzzer when their target is missing.
set(_record_fuzzers record_json record_roundtrip)
if(TARGET lanprobe_tools_common)
  foreach(name ${_record_fuzzers})
    lanprobe_add_fuzzer(${name} ${CMAKE_CURRENT_LIST_DIR}/${name}.cpp)
    target_link_libraries(fuzz_${name} PRIVATE lanprobe_tools_common)
  endforeach()
else()
  find_package(nlohmann_json 3 QUIET)
  find_package(fmt QUIET)
  find_package(Threads QUIET)
  if(nlohmann_json_FOUND AND fmt_FOUND AND Threads_FOUND)
    set(tools_common ${PROJECT_SOURCE_DIR}/tools/common)
    foreach(name ${_record_fuzzers})
      lanprobe_add_fuzzer(
        ${name} ${CMAKE_CURRENT_LIST_DIR}/${name}.cpp ${tools_common}/record.cpp
        ${tools_common}/fields.cpp ${tools_common}/io.cpp ${tools_common}/liblog.cpp
        ${tools_common}/safe_text.cpp ${tools_common}/json_text.cpp)
      target_include_directories(fuzz_${name} PRIVATE ${tools_common} ${PROJECT_SOURCE_DIR}/internal)
      target_link_libraries(fuzz_${name} PRIVATE nlohmann_json::nlohmann_json fmt::fmt
                                                 Threads::Threads)
      target_compile_definitions(fuzz_${name} PRIVATE _GNU_SOURCE)
      target_compile_options(
        fuzz_${name} PRIVATE
        -fsanitize-coverage-ignorelist=${CMAKE_CURRENT_LIST_DIR}/record_json.ignorelist)
    endforeach()
  else()
    message(STATUS "fuzz_record_json and fuzz_record_roundtrip need nlohmann_json and fmt; not built")
  endif()
endif()
