# The C++ side of bench/python-drain: the browser draining queued answers.
add_executable(lanprobe_browser_drain ${CMAKE_CURRENT_LIST_DIR}/browser_drain.cpp)
target_link_libraries(lanprobe_browser_drain PRIVATE lanprobe)
lanprobe_warnings(lanprobe_browser_drain)
