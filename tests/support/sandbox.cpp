// Namespace sandbox: see sandbox.h.
#include "sandbox.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "skip.h"

// Weak, so its address is null when LeakSanitizer is not linked in. ChildMain tests for that
// before calling it.
extern "C" void __lsan_do_leak_check(void) __attribute__((weak));

namespace lprb_test {
namespace {

// ---------------------------------------------------------------- helpers

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    // The source is left empty, so exactly one object closes the descriptor.
    Fd(Fd &&o) noexcept : fd_(o.release()) {}
    Fd &operator=(Fd &&o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    // Closes the descriptor held so far before taking over f; without an argument the object ends
    // up empty.
    void reset(int f = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = f;
    }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Reads errno, so it must run before another call can change it.
std::string Errno(const char *what) { return std::string(what) + ": " + std::strerror(errno); }

// A write may take fewer bytes than asked or be interrupted, so the loop goes on from where the
// last one stopped. A result of 0 counts as failure, which keeps the loop from spinning.
bool WriteAll(int fd, const void *data, size_t len) {
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t w = ::write(fd, p, len);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        len -= static_cast<size_t>(w);
    }
    return true;
}

// End of file before len bytes gives false, just like an error. RunInSandbox relies on that to
// stop once the child's end of the pipe is closed. A length of 0 succeeds without reading.
bool ReadAll(int fd, void *data, size_t len) {
    char *p = static_cast<char *>(data);
    while (len > 0) {
        ssize_t r = ::read(fd, p, len);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        len -= static_cast<size_t>(r);
    }
    return true;
}

bool WriteFile(const std::string &path, const std::string &text, std::string *why) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) {
        *why = Errno(("open " + path).c_str());
        return false;
    }
    if (!WriteAll(fd.get(), text.data(), text.size())) {
        *why = Errno(("write " + path).c_str());
        return false;
    }
    return true;
}

// Creates the parents first: "/tmp/a/b" makes "/tmp", "/tmp/a" and "/tmp/a/b" in turn. Starting at
// 1 skips the leading slash, and EEXIST lets existing parents pass.
bool MakeDirs(const std::string &path, std::string *why) {
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') continue;
        std::string part = path.substr(0, pos);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            *why = Errno(("mkdir " + part).c_str());
            return false;
        }
    }
    return true;
}

// "/etc/x/y" gives "/etc/x", while "/x" and a name without a slash both give "/".
std::string Dirname(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

const char *FindIp() {
    static const char *const kCandidates[] = {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"};
    for (const char *c : kCandidates)
        if (::access(c, X_OK) == 0) return c;
    return nullptr;
}

// Runs argv (execv for an absolute path, execvp otherwise), optionally in the
// network namespace `nsfd`, collecting its standard output and error into
// *output. Returns the exit status, -1 when it did not start or was killed.
int Spawn(const std::vector<std::string> &argv, int nsfd, std::string *output) {
    if (argv.empty()) return -1;
    // The pointer array is built before the fork so that the child need not allocate memory. It
    // points into argv's strings, which outlive the call.
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    int out[2] = {-1, -1};
    // Both ends close on exec, but the copies dup2 makes as descriptors 1 and 2 do not carry that
    // flag, so the program keeps its output.
    if (output != nullptr && ::pipe2(out, O_CLOEXEC) != 0) return -1;
    // Puts buffered text out first, so that it appears before anything the program prints.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) {
        if (out[0] >= 0) ::close(out[0]), ::close(out[1]);
        return -1;
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The namespace is entered before exec, so the whole program runs in it. A refusal shows
        // up as exit status 126 and a failed exec as 127.
        if (nsfd >= 0 && ::setns(nsfd, CLONE_NEWNET) != 0) ::_exit(126);
        if (output != nullptr) {
            ::dup2(out[1], 1);
            ::dup2(out[1], 2);
        }
        if (args[0][0] == '/')
            ::execv(args[0], args.data());
        else
            ::execvp(args[0], args.data());
        ::_exit(127);
    }
    // The parent's copy of the write end is closed first, or read would never see end of file.
    // Output is drained before waitpid, since a program that fills the pipe would otherwise block
    // and never exit.
    if (output != nullptr) {
        ::close(out[1]);
        char buf[512];
        ssize_t r;
        while ((r = ::read(out[0], buf, sizeof buf)) != 0) {
            if (r < 0) {
                if (errno == EINTR) continue;
                break;
            }
            output->append(buf, static_cast<size_t>(r));
        }
        ::close(out[0]);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Join(const std::vector<std::string> &argv) {
    std::string s;
    for (const auto &a : argv) s += (s.empty() ? "" : " ") + a;
    return s;
}

// Runs fn on a thread inside the network namespace nsfd (-1: this one).
// Returns false with *why when setns failed.
bool OnThreadIn(int nsfd, const std::function<void()> &fn, std::string *why) {
    bool ok = true;
    // setns moves only the calling thread, so a thread that ends after fn leaves the caller where
    // it was. Sockets opened in fn stay in the other namespace even after the thread is gone.
    std::thread t([&] {
        if (nsfd >= 0 && ::setns(nsfd, CLONE_NEWNET) != 0) {
            *why = Errno("setns(CLONE_NEWNET)");
            ok = false;
            return;
        }
        // An exception that left the thread function would end the process through std::terminate,
        // so it becomes a test failure instead.
        try {
            fn();
        } catch (const std::exception &e) {
            ADD_FAILURE() << "exception in peer thread: " << e.what();
        } catch (...) {
            ADD_FAILURE() << "unknown exception in peer thread";
        }
    });
    // Waiting here keeps the captured references valid and makes it correct to read ok and *why
    // afterwards.
    t.join();
    return ok;
}

int InterfaceFlags(const std::string &name) {
    Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s) return -1;
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name.c_str());
    if (::ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) return -1;
    // The field is a signed short. Going through unsigned short keeps a set top bit from making
    // the result negative, which callers take for failure.
    return static_cast<unsigned short>(ifr.ifr_flags);
}

// Carrier changes of veths reach the flags through the kernel's link watch,
// which may lag by about a second: wait until IFF_RUNNING shows.
bool WaitRunning(const std::string &name) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        int f = InterfaceFlags(name);
        // An interface that cannot be queried counts as not running yet, so a wrong name is
        // reported only after the full ten seconds.
        if (f >= 0 && (f & IFF_RUNNING) != 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// --------------------------------------------------- child -> parent channel

struct Record {
    int32_t type;
    int32_t line;
    std::string file;
    std::string message;
};

// Installed in the child for all of its threads: every test part result
// goes to the parent through the pipe instead of the child's own output.
class PipeChannel {
public:
    explicit PipeChannel(int fd) : fd_(fd) {}
    void Send(int32_t type, int32_t line, const std::string &file, const std::string &msg) {
        // Results can come from several threads, and a large write to a pipe may be split, so the
        // lock keeps one record's bytes together.
        std::lock_guard<std::mutex> lock(mu_);
        // A record is four 32-bit words followed by the two texts without terminators. A file name
        // of 5 bytes and a message of 3 make 16 + 5 + 3 = 24 bytes. Native byte order is enough
        // because both ends are the same forked program.
        uint32_t head[4] = {static_cast<uint32_t>(type), static_cast<uint32_t>(line),
                            static_cast<uint32_t>(file.size()), static_cast<uint32_t>(msg.size())};
        std::string buf(reinterpret_cast<const char *>(head), sizeof head);
        buf += file;
        buf += msg;
        WriteAll(fd_, buf.data(), buf.size());
    }

private:
    // Not owned: the channel never closes it, and it stays open until the child exits.
    int fd_;
    std::mutex mu_;
};

// Constructing one installs it as a gtest reporter and destroying it restores the previous one, so
// nested reporters must go in reverse order. The array the base class asks for stays empty because
// the override sends each result to the channel.
class PipeReporter : public ::testing::ScopedFakeTestPartResultReporter {
public:
    PipeReporter(InterceptMode mode, PipeChannel *channel)
        : ScopedFakeTestPartResultReporter(mode, &unused_), channel_(channel) {}
    void ReportTestPartResult(const ::testing::TestPartResult &r) override {
        channel_->Send(static_cast<int32_t>(r.type()), r.line_number(),
                       r.file_name() != nullptr ? r.file_name() : "", r.message());
    }

private:
    ::testing::TestPartResultArray unused_;
    PipeChannel *channel_;
};

// Returns false at the end of the stream and also for a record cut short, as when the child is
// killed while writing. The record may then be half filled and must not be used.
bool ReadRecord(int fd, Record *rec) {
    uint32_t head[4];
    if (!ReadAll(fd, head, sizeof head)) return false;
    rec->type = static_cast<int32_t>(head[0]);
    rec->line = static_cast<int32_t>(head[1]);
    rec->file.assign(head[2], '\0');
    rec->message.assign(head[3], '\0');
    return ReadAll(fd, rec->file.data(), head[2]) && ReadAll(fd, rec->message.data(), head[3]);
}

}  // namespace

// ------------------------------------------------------------ sandbox state

struct Sandbox::Impl {
    bool userns = false;
    const char *ip = nullptr;
    std::map<std::string, Fd> peers;  // peer name -> its network namespace
    std::vector<Fd> tuns;             // held open: carrier for the tun devices
};

// The function runs on another thread while the caller waits. It may use the caller's locals by
// reference, but it does not see the caller's thread-local state.
void Sandbox::InPeer(const std::string &peerName, const std::function<void()> &fn) {
    int ns = PeerNetns(peerName);
    if (ns < 0) {
        ADD_FAILURE() << "no peer namespace named " << peerName;
        return;
    }
    std::string why;
    if (!OnThreadIn(ns, fn, &why)) ADD_FAILURE() << "entering peer " << peerName << ": " << why;
}

int Sandbox::Run(const std::vector<std::string> &argv) { return Spawn(argv, -1, nullptr); }

// An unknown peer gives -1, the same value as a program that was killed.
int Sandbox::RunInPeer(const std::string &peerName, const std::vector<std::string> &argv) {
    int ns = PeerNetns(peerName);
    if (ns < 0) return -1;
    return Spawn(argv, ns, nullptr);
}

// The descriptor still belongs to the sandbox, so callers must not close it.
int Sandbox::PeerNetns(const std::string &peerName) const {
    if (impl == nullptr) return -1;
    auto it = impl->peers.find(peerName);
    return it == impl->peers.end() ? -1 : it->second.get();
}

bool Sandbox::InUserNamespace() const { return impl != nullptr && impl->userns; }

namespace {

// kSkip is for something the machine does not offer, such as namespaces or tun devices; kFail is
// for a setup step that went wrong.
enum class Setup { kOk, kSkip, kFail };

struct SetupResult {
    Setup kind = Setup::kOk;
    std::string why;
};

SetupResult Skip(std::string why) { return {Setup::kSkip, std::move(why)}; }
SetupResult Fail(std::string why) { return {Setup::kFail, std::move(why)}; }

SetupResult EnterNamespaces(Sandbox::Impl *impl) {
    // Both ids are read before unshare. In a new user namespace without a map they would read as
    // the overflow id, and the map lines below would be wrong.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    int flags = CLONE_NEWNET | CLONE_NEWNS;
    // An ordinary user lacks the capability for network and mount namespaces, but gains it inside
    // a user namespace created in the same call.
    if (uid != 0) flags |= CLONE_NEWUSER;
    if (::unshare(flags) != 0) {
        if (uid != 0 || errno != EPERM)
            return Skip(Errno("namespaces refused: unshare(CLONE_NEWNET|CLONE_NEWNS)"));
        // Root without CAP_SYS_ADMIN (a container): try a user namespace.
        flags |= CLONE_NEWUSER;
        if (::unshare(flags) != 0)
            return Skip(
                Errno("namespaces refused: unshare(CLONE_NEWUSER|CLONE_NEWNET|CLONE_NEWNS)"));
    }
    if ((flags & CLONE_NEWUSER) != 0) {
        impl->userns = true;
        std::string why;
        char map[64];
        // The kernel accepts a gid map from an unprivileged process only after setgroups has been
        // denied, so this must come before the gid_map write.
        if (!WriteFile("/proc/self/setgroups", "deny", &why)) return Skip("user namespace: " + why);
        // For uid 1000 this gives "0 1000 1": id 0 inside stands for 1000 outside, for a range of
        // one id.
        std::snprintf(map, sizeof map, "0 %u 1", static_cast<unsigned>(uid));
        if (!WriteFile("/proc/self/uid_map", map, &why)) return Skip("user namespace: " + why);
        std::snprintf(map, sizeof map, "0 %u 1", static_cast<unsigned>(gid));
        if (!WriteFile("/proc/self/gid_map", map, &why)) return Skip("user namespace: " + why);
    }
    // Without this, mounts made later could spread to the machine's own mount tree where it is
    // shared.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return Skip(Errno("mount namespace: making / private refused"));
    return {};
}

// A new network namespace starts with loopback down. The current flags are read first so that only
// IFF_UP changes.
SetupResult SetLoopback(bool up) {
    Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s) return Fail(Errno("socket"));
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
    if (::ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) return Fail(Errno("SIOCGIFFLAGS lo"));
    if (up)
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    else
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags & ~IFF_UP);
    if (::ioctl(s.get(), SIOCSIFFLAGS, &ifr) != 0) return Fail(Errno("SIOCSIFFLAGS lo"));
    return {};
}

// impl->ip must be set already, which Build does only when there are veths or tuns. The command's
// output goes into the failure text, where MakeVeth looks for a missing device type.
SetupResult Ip(Sandbox::Impl *impl, int nsfd, std::vector<std::string> args) {
    args.insert(args.begin(), impl->ip);
    std::string out;
    int st = Spawn(args, nsfd, &out);
    if (st != 0) return Fail(Join(args) + " -> status " + std::to_string(st) + ": " + out);
    return {};
}

// A namespace of its own for a peer end: a short-lived helper process
// unshares its network namespace; we keep a descriptor of that namespace
// (which keeps it alive), move the peer into it and let the helper go.
SetupResult MakePeerNamespace(Sandbox::Impl *impl, const std::string &peer) {
    // The helper reports the outcome of its unshare through ready, then waits on hold until the
    // parent lets it go.
    int ready[2];
    int hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return Fail(Errno("pipe"));
    if (::pipe2(hold, O_CLOEXEC) != 0) {
        ::close(ready[0]), ::close(ready[1]);
        return Fail(Errno("pipe"));
    }
    Fd readyR(ready[0]), readyW(ready[1]), holdR(hold[0]), holdW(hold[1]);
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return Fail(Errno("fork"));
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        readyR.reset();
        holdW.reset();  // else the helper would hold its own pipe open
        char c = ::unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
        WriteAll(readyW.get(), &c, 1);
        char dummy;
        // Nothing is ever written to this pipe. The read returns at end of file, when the parent
        // closes its end or dies.
        while (::read(holdR.get(), &dummy, 1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }
    // With its own write end still open, the parent would wait forever if the helper died before
    // reporting.
    readyW.reset();
    holdR.reset();
    char c = 0;
    SetupResult res;
    if (!ReadAll(readyR.get(), &c, 1) || c != 'y') {
        res = Fail("peer namespace helper could not unshare");
    } else {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/ns/net", static_cast<int>(pid));
        // Opened while the helper is alive, because its /proc entry goes away with it.
        Fd ns(::open(path, O_RDONLY | O_CLOEXEC));
        if (!ns) {
            res = Fail(Errno(path));
        } else {
            res = Ip(impl, -1, {"link", "set", peer, "netns", std::to_string(pid)});
            // Stored only after the move succeeded, so PeerNetns never finds a peer that is not in
            // its namespace.
            if (res.kind == Setup::kOk) impl->peers[peer] = std::move(ns);
        }
    }
    // Must come before waitpid, or the helper would wait for this end to close while the parent
    // waits for the helper. Failed setups pass here too, so no helper is left behind.
    holdW.reset();
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return res;
}

SetupResult MakeVeth(Sandbox::Impl *impl, const VethSpec &v) {
    std::vector<std::string> add = {"link", "add", v.name};
    if (!v.mac.empty()) add.insert(add.end(), {"address", v.mac});
    add.insert(add.end(), {"type", "veth", "peer", "name", v.peer});
    if (!v.peerMac.empty()) add.insert(add.end(), {"address", v.peerMac});
    SetupResult r = Ip(impl, -1, add);
    if (r.kind != Setup::kOk) {
        // A kernel without veth support is a limit of the machine, so the test is skipped rather
        // than failed.
        if (r.why.find("Unknown device type") != std::string::npos)
            return Skip("veth devices unavailable: " + r.why);
        return r;
    }
    // The peer is moved before it gets an address, since changing namespaces drops addresses and
    // takes the interface down.
    if ((r = MakePeerNamespace(impl, v.peer)).kind != Setup::kOk) return r;
    int ns = impl->peers[v.peer].get();
    if ((r = Ip(impl, ns, {"link", "set", "lo", "up"})).kind != Setup::kOk) return r;
    if (!v.address.empty()) {
        // With "+" ip derives the broadcast address from the prefix; for a /24 the last octet
        // becomes 255.
        std::string brd = v.broadcast.empty() ? "+" : v.broadcast;
        if ((r = Ip(impl, -1, {"addr", "add", v.address, "broadcast", brd, "dev", v.name})).kind !=
            Setup::kOk)
            return r;
    }
    if (!v.peerAddress.empty()) {
        if ((r = Ip(impl, ns, {"addr", "add", v.peerAddress, "broadcast", "+", "dev", v.peer}))
                .kind != Setup::kOk)
            return r;
    }
    // A veth has carrier only while its other end is up. Leaving the peer down therefore gives a
    // card that can be up but not running.
    if (v.carrier && (r = Ip(impl, ns, {"link", "set", v.peer, "up"})).kind != Setup::kOk) return r;
    if (v.up && (r = Ip(impl, -1, {"link", "set", v.name, "up"})).kind != Setup::kOk) return r;
    return {};
}

SetupResult MakeTun(Sandbox::Impl *impl, const TunSpec &t) {
    Fd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
    if (!fd) return Skip(Errno("tun device unavailable: open /dev/net/tun"));
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    // snprintf returns the length it wanted to write, so a name that would be cut is refused. The
    // field has 16 bytes, which leaves 15 characters for the name.
    if (std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", t.name.c_str()) >=
        static_cast<int>(sizeof ifr.ifr_name))
        return Fail("tun name too long: " + t.name);
    if (::ioctl(fd.get(), TUNSETIFF, &ifr) != 0)
        return Skip(Errno("tun device unavailable: TUNSETIFF"));
    // The device is not persistent and would vanish with its last descriptor, so the descriptor is
    // kept for the sandbox's lifetime.
    impl->tuns.push_back(std::move(fd));
    SetupResult r;
    if (!t.address.empty()) {
        std::vector<std::string> a = {"addr", "add", t.address};
        if (!t.peer.empty()) a.insert(a.end(), {"peer", t.peer});
        a.insert(a.end(), {"dev", t.name});
        if ((r = Ip(impl, -1, a)).kind != Setup::kOk) return r;
    }
    if (t.up && (r = Ip(impl, -1, {"link", "set", t.name, "up"})).kind != Setup::kOk) return r;
    return {};
}

SetupResult WaitForLinks(Sandbox::Impl *impl, const SandboxSpec &setup) {
    for (const auto &v : setup.veths) {
        if (!v.carrier || !v.up) continue;  // a pair has carrier only with both ends up
        std::string why;
        bool up = false;
        // InterfaceFlags sees only the namespace of the calling thread, so the peer end is checked
        // from a thread inside its own. A failed entry and a missing carrier are reported
        // separately.
        if (!OnThreadIn(
                impl->peers[v.peer].get(), [&] { up = WaitRunning(v.peer); }, &why))
            return Fail("peer " + v.peer + ": " + why);
        if (!up) return Fail("peer end " + v.peer + " never got carrier");
        if (!WaitRunning(v.name)) return Fail(v.name + " never got carrier");
    }
    for (const auto &t : setup.tuns)
        if (t.up && !WaitRunning(t.name)) return Fail(t.name + " never got carrier");
    return {};
}

// Only paths strictly below a private folder count. "/etc/hosts" passes, "/etc" itself does not,
// and "/etcx/a" fails because the character after the prefix is no slash.
bool UnderPrivate(const SandboxSpec &setup, const std::string &path) {
    auto under = [&](const std::string &dir) {
        return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
               path[dir.size()] == '/';
    };
    if (under("/etc")) return true;
    for (const auto &d : setup.tmpfs)
        if (under(d)) return true;
    return false;
}

// The project's own trees stay reachable when a private tmpfs covers a
// folder that holds them (a checkout or build below /tmp): they are bound
// back from descriptors opened before the tmpfs hides them.
SetupResult MountPrivate(const std::string &dir) {
    std::vector<std::pair<std::string, int>> keep;
    for (const char *tree : {LANPROBE_SOURCE_DIR, LANPROBE_BINARY_DIR}) {
        const std::string path = tree;
        const bool below = path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                           path[dir.size()] == '/';
        if (!below) continue;
        const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) keep.emplace_back(path, fd);
    }
    SetupResult r;
    if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
        r = Skip(Errno(("private tmpfs on " + dir + " refused").c_str()));
    std::string why;
    for (const auto &[path, fd] : keep) {
        // This path leads through the open descriptor to the real folder, although the folder's
        // own path now shows the tmpfs.
        const std::string source = "/proc/self/fd/" + std::to_string(fd);
        // After a failure the loop goes on only to close the remaining descriptors. An empty why
        // means that the folders were made and the bind itself failed.
        if (r.kind == Setup::kOk &&
            (!MakeDirs(path, &why) ||
             ::mount(source.c_str(), path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0))
            r = Fail(why.empty() ? Errno(("bind " + path).c_str()) : why);
        ::close(fd);
    }
    return r;
}

SetupResult MakeFiles(const SandboxSpec &setup) {
    // /etc is private in every sandbox. The mounts are made in list order, so an outer folder has
    // to come before one inside it, or it would cover the inner mount.
    std::vector<std::string> mounts = {"/etc"};
    mounts.insert(mounts.end(), setup.tmpfs.begin(), setup.tmpfs.end());
    for (const auto &m : mounts) {
        SetupResult r = MountPrivate(m);
        if (r.kind != Setup::kOk) return r;
    }
    std::string why;
    for (const auto &d : setup.dirs) {
        // A mount namespace does not protect the contents of folders shared with the machine, so
        // anything outside the private mounts is refused before it is created.
        if (!UnderPrivate(setup, d)) return Fail("directory outside the private tree: " + d);
        if (!MakeDirs(d, &why)) return Fail(why);
    }
    for (const auto &[path, text] : setup.files) {
        if (!UnderPrivate(setup, path)) return Fail("file outside the private tree: " + path);
        if (!MakeDirs(Dirname(path), &why) || !WriteFile(path, text, &why)) return Fail(why);
    }
    return {};
}

// The machine's system log stays out of reach: a /dev/log that is there
// (a socket, or a link to one) is covered by /dev/null, so syslog() in the
// sandbox reaches no one. RunIsolated puts a capture of its own there.
SetupResult HideSystemLog() {
    struct stat st {};
    // stat follows links, so a link that leads nowhere counts as no log.
    if (::stat("/dev/log", &st) != 0) return {};  // none: syslog() reaches no one anyway
    if (::mount("/dev/null", "/dev/log", nullptr, MS_BIND, nullptr) != 0)
        return Fail(Errno("covering the system log's /dev/log"));
    return {};
}

// Stops at the first step that is not kOk and passes its reason up. The namespaces come first
// because every later step would otherwise change the machine's own network or mounts.
SetupResult Build(Sandbox::Impl *impl, const SandboxSpec &setup) {
    SetupResult r = EnterNamespaces(impl);
    if (r.kind != Setup::kOk) return r;
    if ((r = SetLoopback(setup.loopbackUp)).kind != Setup::kOk) return r;
    if (!setup.veths.empty() || !setup.tuns.empty()) {
        // Looked up only when interfaces are wanted, so a sandbox with files alone also works
        // where ip is not installed.
        impl->ip = FindIp();
        if (impl->ip == nullptr) return Skip("iproute2's ip command not found");
    }
    for (const auto &v : setup.veths)
        if ((r = MakeVeth(impl, v)).kind != Setup::kOk) return r;
    for (const auto &t : setup.tuns)
        if ((r = MakeTun(impl, t)).kind != Setup::kOk) return r;
    if ((r = WaitForLinks(impl, setup)).kind != Setup::kOk) return r;
    if ((r = HideSystemLog()).kind != Setup::kOk) return r;
    // The real /etc stays visible until the interfaces exist (ip may read
    // it); from here on only the test's files are there.
    return MakeFiles(setup);
}

[[noreturn]] void ChildMain(const SandboxSpec &setup, const std::function<void(Sandbox &)> &body,
                            int reportFd) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    {
        // The global reporter catches the child's other threads; the
        // thread's own one overrides any reporter the caller had installed.
        PipeChannel reporter(reportFd);
        PipeReporter allThreads(PipeReporter::INTERCEPT_ALL_THREADS, &reporter);
        PipeReporter thisThread(PipeReporter::INTERCEPT_ONLY_CURRENT_THREAD, &reporter);
        // Lives until the end of this block, which closes the peer namespaces and tun devices. The
        // sandbox only points to it.
        Sandbox::Impl impl;
        Sandbox box;
        box.impl = &impl;
        SetupResult r = Build(&impl, setup);
        if (r.kind == Setup::kSkip) {
            // Sent directly because GTEST_SKIP returns from the function it is used in, and this
            // one must not return.
            reporter.Send(static_cast<int32_t>(SkipType()), __LINE__, __FILE__,
                          std::string(SkipHeading()) + (SkipsFail() ? ": " : "") + r.why);
        } else if (r.kind == Setup::kFail) {
            ADD_FAILURE() << "sandbox setup: " << r.why;
        } else {
            // Catching here lets the parent report the exception's text instead of only a child
            // killed by a signal.
            try {
                body(box);
            } catch (const std::exception &e) {
                ADD_FAILURE() << "exception in sandbox body: " << e.what();
            } catch (...) {
                ADD_FAILURE() << "unknown exception in sandbox body";
            }
        }
        // _exit does not flush stdio, so anything the body printed would be lost without this.
        std::fflush(nullptr);
    }
    // The child never runs the parent's exit handlers; a leak check of its
    // own keeps LeakSanitizer builds honest.
    if (__lsan_do_leak_check != nullptr) __lsan_do_leak_check();
    ::_exit(0);
}

}  // namespace

// Moves the calling process itself, with no way back, so the work is done once and later calls
// return the first result. Call it before starting threads: a process with several threads cannot
// enter a new user namespace.
std::string EnterPrivateLoopback() {
    static const std::string result = [] {
        Sandbox::Impl impl;
        SetupResult r = EnterNamespaces(&impl);
        if (r.kind == Setup::kOk) r = SetLoopback(true);
        return r.kind == Setup::kOk ? std::string() : r.why;
    }();
    return result;
}

// The body runs in a forked child, so its changes to captured variables never reach the caller;
// only test results come back. The parent reports them again as its own.
void RunInSandbox(const SandboxSpec &setup, const std::function<void(Sandbox &)> &body) {
    int p[2];
    ASSERT_EQ(0, ::pipe2(p, O_CLOEXEC)) << std::strerror(errno);
    Fd readEnd(p[0]), writeEnd(p[1]);
    // The child flushes stdio before it exits, so text still buffered at the fork would be printed
    // twice.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0) << std::strerror(errno);
    if (pid == 0) {
        readEnd.reset();
        // Never returns; otherwise the child would carry on with the parent's remaining tests.
        ChildMain(setup, body, writeEnd.release());
    }
    // The parent's copy has to be closed for the reads below to reach end of file. They run before
    // waitpid so that a child with many results cannot block on a full pipe. A process left behind
    // by the body that still holds the write end keeps the parent reading.
    writeEnd.reset();
    std::vector<Record> records;
    Record rec;
    while (ReadRecord(readEnd.get(), &rec)) records.push_back(rec);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            ADD_FAILURE() << "waitpid: " << std::strerror(errno);
            return;
        }
    }
    std::string skip;
    bool skipped = false;
    for (const auto &r : records) {
        switch (static_cast<::testing::TestPartResult::Type>(r.type)) {
            case ::testing::TestPartResult::kSuccess:
                break;
            case ::testing::TestPartResult::kSkip:
                skipped = true;
                skip += r.message;
                break;
            // Both kinds are raised as non-fatal failures at their original file and line, so that
            // the remaining records are still reported.
            case ::testing::TestPartResult::kNonFatalFailure:
            case ::testing::TestPartResult::kFatalFailure:
                ADD_FAILURE_AT(r.file.empty() ? "unknown file" : r.file.c_str(), r.line)
                    << "[in sandbox] " << r.message;
                break;
        }
    }
    // Results sent before a crash have been reported above, so this adds to them. A nonzero exit
    // without a signal is reported as well.
    if (WIFSIGNALED(status))
        ADD_FAILURE() << "sandbox child killed by signal " << WTERMSIG(status) << " ("
                      << strsignal(WTERMSIG(status)) << ")";
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        ADD_FAILURE() << "sandbox child exited with status " << WEXITSTATUS(status);
    // Comes last because it returns from this function, though not from the test that called it.
    if (skipped) GTEST_SKIP() << skip;
}

}  // namespace lprb_test
