#include "output.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "errors.h"

namespace lprb_tools {

namespace {

std::string StreamName(std::FILE *stream) {
    if (stream == stdout) return "standard output";
    if (stream == stderr) return "standard error";
    return "the output";
}

[[noreturn]] void Refused(std::FILE *stream, int err) {
    std::string msg = "cannot write to " + StreamName(stream);
    if (err != 0) msg += std::string(": ") + std::strerror(err);
    throw ToolError(msg);
}

}  // namespace

void WriteOut(std::string_view text, std::FILE *stream) {
    if (text.empty()) return;
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stream) != text.size() || std::ferror(stream))
        Refused(stream, errno);
}

void FlushOut(std::FILE *stream) {
    errno = 0;
    if (std::fflush(stream) != 0 || std::ferror(stream)) Refused(stream, errno);
}

void CloseStdout() {
    // A stream that failed earlier keeps its error flag; errno of that
    // failure may be gone, so the flush's own errno is used where there is one.
    const bool failedBefore = std::ferror(stdout) != 0;
    errno = 0;
    if (std::fflush(stdout) != 0 || failedBefore) Refused(stdout, errno);
    errno = 0;
    if (std::fclose(stdout) != 0) {
        // A descriptor that was never open: any write to it failed at the
        // flush above, so nothing was lost.
        if (errno == EBADF) return;
        Refused(stdout, errno);
    }
}

}  // namespace lprb_tools
