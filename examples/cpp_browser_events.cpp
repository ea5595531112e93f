// A host browser in C++ printing its events with the plain names of the
// record: the program polls the browser's descriptor with its timeout.
//
//   cpp_browser_events [ROUNDS]      (default 1)
//
// Prints "MAC ADDRESS INTERFACE NAME" for each new host, "= MAC changed:
// name,..." for a changed record, "- MAC" when one is gone, and stops after
// ROUNDS query rounds (one a second).
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lanprobe.hpp"

int main(int argc, char **argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 1;
    if (rounds < 1) rounds = 1;
    lanprobe::BrowserOptions o;
    o.interval = std::chrono::seconds(1);
    auto browser = lanprobe::Browser::open(
        [&rounds](const lanprobe::BrowseEvent &e) {
            switch (e.kind()) {
                case lanprobe::EventKind::new_host: {
                    const lanprobe::BrowserHost h = e.host();
                    std::printf("%s %s %s %s\n", std::string(h.mac()).c_str(),
                                h.source.address_text().c_str(),
                                std::string(h.source.if_name()).c_str(),
                                std::string(h.record.name()).c_str());
                    break;
                }
                case lanprobe::EventKind::changed: {
                    std::string names;
                    for (std::string_view n : e.changed_members())
                        names += (names.empty() ? "" : ",") + std::string(n);
                    std::printf("= %s changed: %s\n", std::string(e.mac()).c_str(), names.c_str());
                    break;
                }
                case lanprobe::EventKind::gone:
                    std::printf("- %s\n", std::string(e.mac()).c_str());
                    break;
                case lanprobe::EventKind::conflict:
                    std::printf("! %s answers from %s too\n", std::string(e.mac()).c_str(),
                                e.other()->address_text().c_str());
                    break;
                case lanprobe::EventKind::all_for_now:
                    --rounds;
                    break;
            }
            std::fflush(stdout);
        },
        o);
    if (!browser) {
        std::fprintf(stderr, "cpp_browser_events: %s\n", browser.error().text());
        return 1;
    }
    while (rounds > 0) {
        const auto due = browser->next_timeout();
        pollfd p{browser->native_handle(), POLLIN, 0};
        ::poll(&p, 1, due ? static_cast<int>(due->count()) : -1);
        if (auto r = browser->process(); !r) {
            std::fprintf(stderr, "cpp_browser_events: %s\n", r.error().text());
            return 1;
        }
    }
    for (const lanprobe::BrowserHost &h : browser->hosts())
        std::fprintf(stderr, "%s %s (%s)\n", std::string(h.mac()).c_str(),
                     std::string(h.record.name()).c_str(), std::string(h.record.model()).c_str());
    return 0;
}
