# The datagram flood generator of bench/flood (also built with the tests,
# whose CI-sized flood drill runs it).
if(NOT TARGET lanprobe_flood)
  add_executable(lanprobe_flood ${CMAKE_CURRENT_LIST_DIR}/flood.cpp)
  target_link_libraries(lanprobe_flood PRIVATE lanprobe Threads::Threads)
  lanprobe_warnings(lanprobe_flood)
endif()
# The event-loop receiver as a flood target.
if(NOT TARGET lanprobe_sink)
  add_executable(lanprobe_sink ${CMAKE_CURRENT_LIST_DIR}/receiver_sink.cpp)
  target_link_libraries(lanprobe_sink PRIVATE lanprobe)
  lanprobe_warnings(lanprobe_sink)
endif()
