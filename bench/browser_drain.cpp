// browser_drain PORT HOSTS BATCH BATCHES steady|changing: the C++ side of
// bench/python-drain. Opens a lanprobe::Browser on 127.0.0.1:PORT, makes
// HOSTS hosts known (their first answers drained untimed), then BATCHES
// times queues BATCH answers on its socket (untimed) and times only the
// process() calls that drain them. "steady": the hosts answer again
// unchanged (no event); "changing": every answer renames its host (one
// changed event each). Prints "records N seconds S records_per_second R".
// Runs in the caller's network namespace: bench/python-drain makes one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lanprobe.hpp"

namespace {

// The answer of host i (1-based); its name carries serial when it is not 0.
std::vector<unsigned char> Answer(int i, long serial) {
    char name[40], address[20], mac[20];
    std::snprintf(name, sizeof name, serial != 0 ? "store-%03d-%ld" : "store-%03d", i, serial);
    std::snprintf(address, sizeof address, "198.18.1.%d", i % 250);
    std::snprintf(mac, sizeof mac, "02:4c:50:00:%02x:%02x", i / 256, i % 256);
    lanprobe::Result<lanprobe::Record> r = lanprobe::Record::host(name, address, "LP-1000");
    if (!r || !r->set_szMacAddr(mac)) std::abort();
    auto p = lanprobe::encode(*r, lanprobe::ids_of(*r));
    if (!p) std::abort();
    return *p;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: browser_drain PORT HOSTS BATCH BATCHES steady|changing\n");
        return 2;
    }
    const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
    const int hosts = std::atoi(argv[2]);
    const long batch = std::atol(argv[3]);
    const long batches = std::atol(argv[4]);
    const bool changing = std::string(argv[5]) == "changing";

    long events = 0;
    lanprobe::BrowserOptions o;
    o.port = port;
    o.bind_address = "127.0.0.1";
    o.max_hosts = 1024;
    auto browser = lanprobe::Browser::open([&](const lanprobe::BrowseEvent &) { ++events; }, o);
    if (!browser) {
        std::fprintf(stderr, "browser_drain: %s\n", browser.error().text());
        return 1;
    }
    const int feed = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    uint64_t sent = 0;
    auto send = [&](const std::vector<unsigned char> &p) {
        if (::sendto(feed, p.data(), p.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) !=
            static_cast<ssize_t>(p.size()))
            std::abort();
        ++sent;
    };
    auto drained = [&] { return browser->stats()->recv.ullDatagrams >= sent; };

    std::vector<std::vector<unsigned char>> steady;
    for (int i = 1; i <= hosts; ++i) steady.push_back(Answer(i, 0));
    for (int i = 0; i < hosts; ++i) {
        send(steady[static_cast<size_t>(i)]);
        if (sent % 100 == 0 || i + 1 == hosts)
            while (!drained()) (void)browser->process();
    }

    using Clock = std::chrono::steady_clock;
    Clock::duration spent{};
    long serial = 0;
    long k = 0;
    for (long b = 0; b < batches; ++b) {
        for (long j = 0; j < batch; ++j, ++k) {
            const int i = static_cast<int>(k % hosts);
            if (changing)
                send(Answer(i + 1, ++serial));
            else
                send(steady[static_cast<size_t>(i)]);
        }
        while (!drained()) {
            const auto t0 = Clock::now();
            (void)browser->process();
            spent += Clock::now() - t0;
        }
    }
    const double seconds = std::chrono::duration<double>(spent).count();
    const long records = batch * batches;
    std::printf("records %ld seconds %.6f records_per_second %.0f events %ld\n", records, seconds,
                records / seconds, events);
    ::close(feed);
    return 0;
}
