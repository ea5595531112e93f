// Fuzzes the host list reader with arbitrary contents of the moved list.
//
// The reader works on fixed paths in /tmp, so the target first moves into
// a mount namespace of its own (with a user namespace when not root) with a
// private tmpfs on /tmp, and makes /dev/log unreachable so the reader's
// complaints do not reach the machine's system log.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "duvo_platform.h"
#include "lanprobe.h"

namespace {

constexpr char kMoved[] = "/tmp/duvohosts.list.tmp";

[[noreturn]] void Fail(const char *what) {
    std::fprintf(stderr, "fuzz_host_list: %s: %s\n", what, std::strerror(errno));
    std::abort();
}

bool WriteMap(const char *path, const char *text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t n = write(fd, text, std::strlen(text));
    close(fd);
    return n == static_cast<ssize_t>(std::strlen(text));
}

// Folders the fuzzer was given (corpus, artifacts, dictionary) that lie
// below /tmp stay reachable under the private tmpfs: they are bound back
// from descriptors opened before it covers them.
struct KeptPath {
    std::string path;
    int fd;
};

std::vector<KeptPath> PathsBelowTmp(int argc, char **argv) {
    std::vector<KeptPath> kept;
    char cwd[4096];
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("-dict=", 0) == 0) {
            arg = arg.substr(6);
            const auto slash = arg.rfind('/');
            arg = slash == std::string::npos ? std::string(".") : arg.substr(0, slash);
        } else if (arg.rfind("-artifact_prefix=", 0) == 0) {
            arg = arg.substr(17);
            const auto slash = arg.rfind('/');
            if (slash == std::string::npos) continue;
            arg = arg.substr(0, slash);
        } else if (arg.empty() || arg[0] == '-') {
            continue;
        }
        if (arg[0] != '/' && getcwd(cwd, sizeof cwd) != nullptr) arg = std::string(cwd) + "/" + arg;
        if (arg.rfind("/tmp/", 0) != 0) continue;
        const int fd = open(arg.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) kept.push_back({arg, fd});
    }
    return kept;
}

void BindBack(const std::vector<KeptPath> &kept) {
    for (const auto &k : kept) {
        for (std::size_t pos = 5; pos != std::string::npos; pos = k.path.find('/', pos + 1))
            mkdir(k.path.substr(0, pos).c_str(), 0755);
        mkdir(k.path.c_str(), 0755);
        const std::string source = "/proc/self/fd/" + std::to_string(k.fd);
        if (mount(source.c_str(), k.path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            Fail("binding back a folder below /tmp");
        close(k.fd);
    }
}

void Isolate(int argc, char **argv) {
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNS) != 0) Fail("unshare(CLONE_NEWNS)");
    } else {
        const uid_t uid = geteuid();
        const gid_t gid = getegid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) Fail("unshare(CLONE_NEWUSER|CLONE_NEWNS)");
        char map[64];
        std::snprintf(map, sizeof map, "0 %u 1\n", static_cast<unsigned>(uid));
        WriteMap("/proc/self/setgroups", "deny");
        if (!WriteMap("/proc/self/uid_map", map)) Fail("uid_map");
        std::snprintf(map, sizeof map, "0 %u 1\n", static_cast<unsigned>(gid));
        if (!WriteMap("/proc/self/gid_map", map)) Fail("gid_map");
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Fail("private /");
    // Opened inside the new mount namespace: a bind needs a mount of its own.
    const std::vector<KeptPath> kept = PathsBelowTmp(argc, argv);
    if (mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        Fail("tmpfs on /tmp");
    BindBack(kept);
    struct stat st;
    if (lstat("/dev/log", &st) == 0 &&
        mount("/dev/null", "/dev/log", nullptr, MS_BIND, nullptr) != 0)
        Fail("covering /dev/log");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    Isolate(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const int fd = open(kMoved, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) Fail("create the moved list");
    if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) Fail("write");
    close(fd);

    DVLIBC_SZHASH *hash = DVLIBCSzHashAlloc(16);
    if (hash == nullptr) Fail("hash");
    if (DVLIBCSzHashSetValue(&hash, "earlier(entry)", "entry") != 0) Fail("hash");
    const int32_t result = DUVOLPRBGet2Hash(&hash);

    // Whatever the contents: the earlier entry stays, the result counts the
    // entries, and the moved list is gone.
    struct stat st;
    if (result != DVLIBCSzHashCount(hash) || result < 1 ||
        DVLIBCSzHashGetValue(hash, "earlier(entry)") == nullptr || lstat(kMoved, &st) == 0)
        __builtin_trap();
    DVLIBCSzHashFree(hash);
    return 0;
}
