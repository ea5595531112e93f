// Definitions that interpose on the C library for the test executable.
#include "fakes.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
// Set for whichever sanitizer is detected; it removes the allocator doubles below and makes
// AllocationHooksAvailable return false.
#define LPRB_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || \
    __has_feature(thread_sanitizer)
#define LPRB_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define LPRB_TEST_SANITIZED 1
#endif

namespace lprb_test::fakes {
namespace {

// Trivial thread-locals: usable from inside malloc without allocating.
thread_local SocketLog tLog;
thread_local SocketFaults tFaults;
thread_local LoopScript *tScript = nullptr;
thread_local bool tCounting = false;
thread_local long tAllocations = 0;
// Counts down by one per failed allocation; 0 means allocations succeed.
thread_local int tFailAllocations = 0;

template <typename Fn>
Fn Next(const char *name) {
    // RTLD_NEXT skips this executable's definition and finds the C library's. Looking up the plain
    // name could return the double itself and recurse.
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

SocketLog &Log() { return tLog; }
SocketFaults &Faults() { return tFaults; }
void Reset() {
    tLog = SocketLog{};
    tFaults = SocketFaults{};
}

#if defined(LPRB_TEST_SANITIZED)
bool AllocationHooksAvailable() { return false; }
#else
bool AllocationHooksAvailable() { return true; }
#endif

void StartCountingAllocations() {
    tAllocations = 0;
    tCounting = true;
}
long StopCountingAllocations() {
    tCounting = false;
    return tAllocations;
}
// Replaces the remaining count instead of adding to it, so 0 disarms.
void FailNextAllocations(int n) { tFailAllocations = n; }

void InstallLoopScript(LoopScript *script) { tScript = script; }

time_t RealTime() {
    // Uses clock_gettime, which has no double here, so a script may call this without coming back
    // to itself.
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
}

int RealSelect(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds, timeval *timeout) {
    using SelectFn = int (*)(int, fd_set *, fd_set *, fd_set *, timeval *);
    static const SelectFn real = Next<SelectFn>("select");
    return real(nfds, readfds, writefds, exceptfds, timeout);
}

}  // namespace lprb_test::fakes

using namespace lprb_test::fakes;

extern "C" {

int socket(int domain, int type, int protocol) {
    using SocketFn = int (*)(int, int, int);
    static const SocketFn real = Next<SocketFn>("socket");
    // Counted before the fault is tested, so refused calls are in the record too.
    ++tLog.socketCalls;
    if (tFaults.socketErrno != 0) {
        errno = tFaults.socketErrno;
        return -1;
    }
    return real(domain, type, protocol);
}

int setsockopt(int fd, int level, int name, const void *value, socklen_t len) {
    using SetsockoptFn = int (*)(int, int, int, const void *, socklen_t);
    static const SetsockoptFn real = Next<SetsockoptFn>("setsockopt");
    // Once the record is full, further calls are not stored but still take effect.
    if (level == SOL_SOCKET && tLog.nSockopts < SocketLog::kMaxCalls) {
        // Recorded as -1 when the value is missing or not the size of an int.
        int v = -1;
        if (value != nullptr && len == sizeof v) std::memcpy(&v, value, sizeof v);
        tLog.sockopts[tLog.nSockopts++] = {fd, name, v};
    }
    // Tested after recording, so a call made to fail is still logged. The default name of -1 is
    // meant to match no option.
    if (level == SOL_SOCKET && name == tFaults.sockoptName) {
        errno = tFaults.sockoptErrno;
        return -1;
    }
    return real(fd, level, name, value, len);
}

int inet_aton(const char *cp, in_addr *inp) {
    using InetAtonFn = int (*)(const char *, in_addr *);
    static const InetAtonFn real = Next<InetAtonFn>("inet_aton");
    ++tLog.inetAtonCalls;
    return real(cp, inp);
}

time_t time(time_t *out) {
    // One reading serves both the result and *out, so a script's Time runs once per call.
    const time_t now = tScript != nullptr ? tScript->Time() : RealTime();
    if (out != nullptr) *out = now;
    return now;
}

int select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds, timeval *timeout) {
    // The script takes over the whole call and can use RealSelect if it wants a real wait.
    if (tScript != nullptr) return tScript->Select(nfds, readfds, writefds, exceptfds, timeout);
    return RealSelect(nfds, readfds, writefds, exceptfds, timeout);
}

#if !defined(LPRB_TEST_SANITIZED)
// Entry points of glibc itself. Finding them through dlsym could allocate and re-enter malloc.
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);

void *malloc(size_t n) {
    // Failures come before counting, so a refused allocation is not in the total. Memory still
    // comes from glibc, so free needs no double.
    if (tFailAllocations > 0) {
        --tFailAllocations;
        errno = ENOMEM;
        return nullptr;
    }
    if (tCounting) ++tAllocations;
    return __libc_malloc(n);
}

void *calloc(size_t n, size_t size) {
    // Shares the failure counter with malloc and realloc: with 2 armed, a malloc and then a calloc
    // both fail.
    if (tFailAllocations > 0) {
        --tFailAllocations;
        errno = ENOMEM;
        return nullptr;
    }
    if (tCounting) ++tAllocations;
    return __libc_calloc(n, size);
}

void *realloc(void *p, size_t n) {
    // Returns before touching p, so the old block stays valid, as the C standard requires of a
    // failed realloc.
    if (tFailAllocations > 0) {
        --tFailAllocations;
        errno = ENOMEM;
        return nullptr;
    }
    if (tCounting) ++tAllocations;
    return __libc_realloc(p, n);
}
#endif

}  // extern "C"
