// A scanner in C++ on standalone Asio: the receiver's descriptor waits in
// the io_context next to a deadline timer.
//
//   asio_scan [SECONDS]      (default 2)
#include <asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "lanprobe.hpp"

// Built without exceptions, Asio hands what it would throw to this hook.
namespace asio::detail {
template <typename Exception>
void throw_exception(const Exception &e) {
    std::fprintf(stderr, "asio_scan: %s\n", e.what());
    std::abort();
}
}  // namespace asio::detail

namespace {

// Waits for the descriptor to become readable, processes, waits again.
void WaitForAnswers(asio::posix::stream_descriptor &fd, lanprobe::Scanner &scanner) {
    fd.async_wait(asio::posix::stream_descriptor::wait_read, [&](const asio::error_code &ec) {
        if (ec) return;  // canceled at the deadline
        if (auto r = scanner.process(); !r) {
            std::fprintf(stderr, "asio_scan: %s\n", r.error().text());
            return;
        }
        WaitForAnswers(fd, scanner);
    });
}

}  // namespace

int main(int argc, char **argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 2;
    size_t answers = 0;
    auto scanner =
        lanprobe::Scanner::open([&](const lanprobe::Record &rec, const lanprobe::Source &src) {
            const std::string_view mac = rec.mac();
            const std::string_view name = rec.szField11();
            std::printf("%.*s %s %.*s %.*s\n", static_cast<int>(mac.size()), mac.data(),
                        src.address_text().c_str(), static_cast<int>(src.if_name().size()),
                        src.if_name().data(), static_cast<int>(name.size()), name.data());
            ++answers;
        });
    if (!scanner) {
        std::fprintf(stderr, "asio_scan: %s\n", scanner.error().text());
        return 1;
    }

    asio::io_context io;
    asio::posix::stream_descriptor fd(io, scanner->native_handle());
    asio::steady_timer deadline(io, std::chrono::seconds(seconds));
    deadline.async_wait([&](const asio::error_code &) { fd.cancel(); });
    WaitForAnswers(fd, *scanner);
    if (auto q = scanner->query(); !q) {
        std::fprintf(stderr, "asio_scan: query not sent: %s\n", q.error().text());
        fd.release();
        return 1;
    }
    io.run();
    fd.release();  // the scanner owns the descriptor and closes it
    std::fprintf(stderr, "%zu answer(s)\n", answers);
    return 0;
}
