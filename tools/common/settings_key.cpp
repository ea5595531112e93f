#include "settings_key.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "errors.h"
#include "io.h"

namespace lprb_tools {

namespace {

constexpr size_t kMaxKeyBytes = 4096;

}  // namespace

SettingsKey::SettingsKey(std::vector<unsigned char> bytes, HmacFn hmac)
    : bytes_(std::move(bytes)), hmac_(hmac) {}

SettingsKey::~SettingsKey() {
    if (!bytes_.empty()) ::explicit_bzero(bytes_.data(), bytes_.size());
}

SettingsKey SettingsKey::FromFile(const std::string &path, HmacFn hmac) {
    // O_NOFOLLOW: the file checked is the file read, not where a link points.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
    if (!fd) throw ToolError(fmt::format("key file {}: {}", path, std::strerror(errno)));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        throw ToolError(fmt::format("key file {}: {}", path, std::strerror(errno)));
    if (!S_ISREG(st.st_mode)) throw ToolError(fmt::format("key file {}: not a regular file", path));
    if ((st.st_mode & 07777) != 0600)
        throw ToolError(fmt::format("key file {}: mode {:04o}, must be 0600 (chmod 600 {})", path,
                                    static_cast<unsigned>(st.st_mode & 07777), path));
    if (st.st_uid != ::geteuid())
        throw ToolError(fmt::format("key file {}: owned by uid {}, must be owned by uid {}", path,
                                    static_cast<unsigned>(st.st_uid),
                                    static_cast<unsigned>(::geteuid())));
    std::vector<unsigned char> bytes;
    unsigned char buf[512];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw ToolError(fmt::format("key file {}: {}", path, std::strerror(errno)));
        if (n == 0) break;
        bytes.insert(bytes.end(), buf, buf + n);
        if (bytes.size() > kMaxKeyBytes) {
            ::explicit_bzero(bytes.data(), bytes.size());
            throw ToolError(fmt::format("key file {}: more than {} bytes", path, kMaxKeyBytes));
        }
    }
    ::explicit_bzero(buf, sizeof buf);
    if (!bytes.empty() && bytes.back() == '\n') bytes.pop_back();
    if (bytes.size() < kMinKeyBytes) {
        ::explicit_bzero(bytes.data(), bytes.size());
        throw ToolError(
            fmt::format("key file {}: holds fewer than {} bytes of key", path, kMinKeyBytes));
    }
    return SettingsKey(std::move(bytes), hmac);
}

bool SettingsKey::operator()(std::span<const unsigned char> data,
                             std::span<unsigned char, LPRB_TAG_SIZE> out) const noexcept {
    return hmac_ != nullptr && hmac_(bytes_, data, out);
}

}  // namespace lprb_tools
