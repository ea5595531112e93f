// MatrixEncode then MatrixDecode gives the text back, for any text without
// NUL bytes up to 32760 bytes; longer texts are refused. Buffers are of
// exactly the documented sizes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "lanprobe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The text is the input up to its first NUL.
    const void *nul = std::memchr(data, '\0', size);
    const size_t len =
        nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - data) : size;
    std::unique_ptr<char[]> text(new char[len + 1]);
    std::memcpy(text.get(), data, len);
    text[len] = '\0';

    const size_t p = (len + 7) / 8 * 8;
    std::unique_ptr<char[]> enc(new char[2 * p + 1]);
    const int32_t rc = MatrixEncode(text.get(), enc.get());
    if (len > 32760) {
        if (rc != -1) __builtin_trap();
        return 0;
    }
    if (rc < 0 || static_cast<size_t>(rc) != 2 * p || enc[2 * p] != '\0') __builtin_trap();
    for (size_t i = 0; i < 2 * p; ++i)
        if (std::strchr(mapd2c, enc[i]) == nullptr) __builtin_trap();
    if (len == 0) return 0;

    std::unique_ptr<char[]> dec(new char[p]);
    if (MatrixDecode(enc.get(), dec.get()) != static_cast<int32_t>(len)) __builtin_trap();
    if (std::memcmp(dec.get(), text.get(), len) != 0) __builtin_trap();
    for (size_t i = len; i < p; ++i)
        if (dec[i] != '\0') __builtin_trap();
    return 0;
}
