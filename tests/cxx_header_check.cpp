// The C++ header compiles alone as C++20 with -fno-exceptions -Wpedantic -Werror.
#include "lanprobe.hpp"

int lanprobe_cxx_header_check() { return lanprobe::Record().packet_type() == 0 ? 0 : 1; }

// Options are set with designated initializers, as README and the manual
// show them: naming only some members warns under -Wextra
// (-Wmissing-field-initializers) unless every member has a default.
int lanprobe_cxx_options_check() {
    const lanprobe::ScannerOptions scanner{.query_interval = std::chrono::seconds(5)};
    const lanprobe::ResponderOptions responder{.listen_port = LPRB_QUERY_PORT};
    const lanprobe::ScanOptions scan{.count = 2};
    const lanprobe::BrowserOptions browser{.interval = std::chrono::seconds(10)};
    return scanner.fd + responder.fd + scan.count + browser.fd;
}
