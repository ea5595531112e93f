# The datagram flood generator of bench/flood (also built with the tests,
# whose CI-sized flood drill runs it).
if(NOT TARGET lanprobe_flood)
  add_executable(lanprobe_flood ${CMAKE_CURRENT_LIST_DIR}/flood.cpp)
  target_link_libraries(lanprobe_flood PRIVATE lanprobe Threads::Threads)
  lanprobe_warnings(lanprobe_flood)
endif()
