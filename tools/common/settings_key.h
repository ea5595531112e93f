// The secret that settings requests are tagged with: read from a file that
// only its owner can read, and the HMAC-SHA256 that makes the tags.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "lanprobe.h"

namespace lprb_tools {

// Fewest bytes a key file must hold.
inline constexpr size_t kMinKeyBytes = 16;

class SettingsKey {
public:
    // Reads the key: the file's bytes, one trailing newline aside. Throws
    // ToolError unless it is a regular file of mode 0600 owned by the
    // program's (effective) user and holds at least kMinKeyBytes.
    static SettingsKey FromFile(const std::string &path);
    // For tests and tools that make their own key.
    explicit SettingsKey(std::vector<unsigned char> bytes);
    SettingsKey(const SettingsKey &) = delete;
    SettingsKey &operator=(const SettingsKey &) = delete;
    SettingsKey(SettingsKey &&) noexcept = default;
    SettingsKey &operator=(SettingsKey &&) noexcept = default;
    ~SettingsKey();

    // HMAC-SHA256 of data into out; false when OpenSSL fails.
    bool operator()(std::span<const unsigned char> data,
                    std::span<unsigned char, LPRB_TAG_SIZE> out) const noexcept;

private:
    std::vector<unsigned char> bytes_;
};

}  // namespace lprb_tools
