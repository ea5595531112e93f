# The browser draining queued datagrams beside the receiver alone on the
# same socket. Runs in a network namespace it creates itself.
lanprobe_add_bench(browser ${CMAKE_CURRENT_LIST_DIR}/browser_bench.cpp)
target_compile_definitions(bench_browser PRIVATE _GNU_SOURCE)
