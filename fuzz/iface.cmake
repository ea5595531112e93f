# The interface subsystem's readers of configuration files: the key/value
# line reader, one NetworkManager keyfile, and /etc/network/interfaces.
foreach(target iface_keyvalue iface_keyfile iface_interfaces)
  lanprobe_add_fuzzer(${target} ${CMAKE_CURRENT_LIST_DIR}/${target}.cpp)
  target_link_libraries(fuzz_${target} PRIVATE lanprobe_iface_internal)
  target_compile_definitions(fuzz_${target} PRIVATE _GNU_SOURCE)
endforeach()
