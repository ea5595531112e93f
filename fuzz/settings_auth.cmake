# The settings fields of a request or reply, and the tag check.
lanprobe_add_fuzzer(settings_auth ${CMAKE_CURRENT_LIST_DIR}/settings_auth.cpp)
