// MatrixDecode on arbitrary text: the output buffer is exactly half the
// text's length, so any write past it, or any read past the text or the
// digit map, is reported by the sanitizers. The result must be -1 or the
// count of bytes before the first NUL written.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "lanprobe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The text ends at the first NUL of the input, or at its end.
    std::unique_ptr<char[]> text(new char[size + 1]);
    std::memcpy(text.get(), data, size);
    text[size] = '\0';
    const size_t len = std::strlen(text.get());
    const size_t n = len / 2;

    std::unique_ptr<char[]> out(new char[n > 0 ? n : 1]);
    const int32_t rc = MatrixDecode(text.get(), out.get());
    if (len == 0) {
        if (rc != 0 || out[0] != '\0') __builtin_trap();
        return 0;
    }
    if (n == 0 || n % 8 != 0) {
        if (rc != -1) __builtin_trap();
        return 0;
    }
    const void *nul = std::memchr(out.get(), '\0', n);
    const size_t expect =
        nul != nullptr ? static_cast<size_t>(static_cast<const char *>(nul) - out.get()) : n;
    if (rc < 0 || static_cast<size_t>(rc) != expect) __builtin_trap();
    return 0;
}
