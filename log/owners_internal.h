// Owners of descriptors, streams and directories for every source of the
// library: each closes what it holds when it goes out of scope, so every path
// of a call releases what it took.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

namespace lprb {

// Holds one handle, or kEmpty. The calls that make these handles report a
// failure with exactly kEmpty (-1 or null), so an owner can take their
// result unchecked and be tested afterwards.
template <typename Handle, Handle kEmpty, typename Close>
class Unique {
public:
    Unique() noexcept = default;
    explicit Unique(Handle h) noexcept : h_(h) {}
    Unique(Unique &&o) noexcept : h_(o.release()) {}
    Unique &operator=(Unique &&o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    Unique(const Unique &) = delete;
    Unique &operator=(const Unique &) = delete;
    ~Unique() { reset(); }

    Handle get() const noexcept { return h_; }
    explicit operator bool() const noexcept { return h_ != kEmpty; }
    Handle release() noexcept { return std::exchange(h_, kEmpty); }
    void reset(Handle h = kEmpty) noexcept {
        if (h_ != kEmpty) Close{}(h_);
        h_ = h;
    }

private:
    Handle h_ = kEmpty;
};

struct CloseFd {
    void operator()(int fd) const noexcept { ::close(fd); }
};
struct CloseFile {
    void operator()(FILE *f) const noexcept { std::fclose(f); }
};
struct CloseDir {
    void operator()(DIR *d) const noexcept { ::closedir(d); }
};

using UniqueFd = Unique<int, -1, CloseFd>;
using UniqueFile = Unique<FILE *, nullptr, CloseFile>;
using UniqueDir = Unique<DIR *, nullptr, CloseDir>;

}  // namespace lprb
