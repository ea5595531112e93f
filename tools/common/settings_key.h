// The secret that settings requests are tagged with: read from a file that
// only its owner can read, and the HMAC-SHA256 that makes the tags.
//
// The HMAC is libcrypto's, reached one of two ways: linked in
// (LinkedHmac, in lanprobe_tools_crypto: the command-line tool), or loaded
// when a key is first needed (LoadHmac: the daemon, which links without
// libcrypto so that its pages are not resident in a daemon given no key).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "lanprobe.h"

namespace lprb_tools {

// Fewest bytes a key file must hold.
inline constexpr size_t kMinKeyBytes = 16;

// HMAC-SHA256 of data under key into out; false when libcrypto fails.
using HmacFn = bool (*)(std::span<const unsigned char> key, std::span<const unsigned char> data,
                        std::span<unsigned char, LPRB_TAG_SIZE> out) noexcept;

// libcrypto's, linked into the program (lanprobe_tools_crypto).
bool LinkedHmac(std::span<const unsigned char> key, std::span<const unsigned char> data,
                std::span<unsigned char, LPRB_TAG_SIZE> out) noexcept;

// libcrypto's, from the libcrypto the tools were built against, loaded on
// the first call and kept. Throws ToolError when it cannot be loaded.
// `library` names another shared object to load instead (for tests).
HmacFn LoadHmac(const char *library = nullptr);

class SettingsKey {
public:
    // Reads the key: the file's bytes, one trailing newline aside. Throws
    // ToolError unless it is a regular file of mode 0600 owned by the
    // program's (effective) user and holds at least kMinKeyBytes.
    static SettingsKey FromFile(const std::string &path, HmacFn hmac = LinkedHmac);
    // For tests and tools that make their own key.
    explicit SettingsKey(std::vector<unsigned char> bytes, HmacFn hmac = LinkedHmac);
    SettingsKey(const SettingsKey &) = delete;
    SettingsKey &operator=(const SettingsKey &) = delete;
    SettingsKey(SettingsKey &&) noexcept = default;
    SettingsKey &operator=(SettingsKey &&) noexcept = default;
    ~SettingsKey();

    // HMAC-SHA256 of data into out; false when libcrypto fails.
    bool operator()(std::span<const unsigned char> data,
                    std::span<unsigned char, LPRB_TAG_SIZE> out) const noexcept;

private:
    std::vector<unsigned char> bytes_;
    HmacFn hmac_;
};

}  // namespace lprb_tools
