// A scanner in C++ with the blocking call: one line per host.
//
//   cpp_blocking_scan [SECONDS]      (default 2)
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "lanprobe.hpp"

int main(int argc, char **argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 2;
    // Blocks until the scan is over, so nothing is printed before then. A scan that finds no host
    // is still a success: it prints "0 host(s)" and returns 0.
    lanprobe::Result<lanprobe::ScanResult> found = lanprobe::scan(std::chrono::seconds(seconds));
    if (!found) {
        std::fprintf(stderr, "cpp_blocking_scan: %s\n", found.error().text());
        return 1;
    }
    for (const lanprobe::Host &h : found->hosts) {
        const std::string_view mac = h.record.mac();
        const std::string_view name = h.record.szField11();
        // A string_view need not end in NUL, so each length goes along as the precision, which
        // printf takes as an int.
        std::printf("%.*s %s %.*s %.*s\n", static_cast<int>(mac.size()), mac.data(),
                    h.source.address_text().c_str(), static_cast<int>(h.source.if_name().size()),
                    h.source.if_name().data(), static_cast<int>(name.size()), name.data());
    }
    std::fprintf(stderr, "%zu host(s)\n", found->hosts.size());
    return 0;
}
