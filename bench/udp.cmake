# UDP transport: server loop rate against a bare recvfrom loop, server heap
# allocations per datagram, client call cost over 8 interfaces against the
# bare system calls. Runs in network namespaces it creates itself.
lanprobe_add_bench(udp ${CMAKE_CURRENT_LIST_DIR}/udp_bench.cpp)
target_compile_definitions(bench_udp PRIVATE _GNU_SOURCE)
