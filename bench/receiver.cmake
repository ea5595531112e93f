# The event-loop receiver draining queued datagrams beside a bare recvfrom
# loop on the same socket. Runs in a network namespace it creates itself.
lanprobe_add_bench(receiver ${CMAKE_CURRENT_LIST_DIR}/receiver_bench.cpp)
target_compile_definitions(bench_receiver PRIVATE _GNU_SOURCE)
