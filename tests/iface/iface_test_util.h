// Helpers shared by the interface tests.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "lanprobe.h"

namespace lprb_iface_test {

// An IPv4 address in network byte order.
inline uint32_t Addr(const char *text) {
    in_addr a{};
    EXPECT_EQ(1, inet_pton(AF_INET, text, &a)) << text;
    return a.s_addr;
}

inline std::string Dotted(uint32_t addr) {
    in_addr a{};
    a.s_addr = addr;
    char buf[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a, buf, sizeof buf);
}

// A private temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string tmpl = std::filesystem::temp_directory_path() / "lprb-iface-XXXXXX";
        if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
        EXPECT_FALSE(path_.empty());
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    // Writes `text` to the file `name` in the directory; returns its path.
    std::string Write(const std::string &name, const std::string &text) const {
        std::string p = path_ + "/" + name;
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }

private:
    std::string path_;
};

// A read-only stream over a copy of `text` (fmemopen), closed on scope exit.
class MemFile {
public:
    explicit MemFile(std::string text) : text_(std::move(text)) {
        if (text_.empty()) text_.push_back('\0');  // fmemopen wants a size; a NUL ends the text
        file_ = ::fmemopen(text_.data(), text_.size(), "r");
        EXPECT_NE(nullptr, file_);
    }
    ~MemFile() {
        if (file_ != nullptr) std::fclose(file_);
    }
    MemFile(const MemFile &) = delete;
    MemFile &operator=(const MemFile &) = delete;
    FILE *get() const { return file_; }

private:
    std::string text_;
    FILE *file_ = nullptr;
};

}  // namespace lprb_iface_test
