// Test doubles for the C library functions the UDP code calls.
//
// fakes.cpp defines socket, setsockopt, inet_aton, time, select and (outside
// sanitizer builds) malloc, calloc and realloc in the test executable, so
// the library's calls reach them first. Every switch is per thread and off
// by default: unless a test arms one on its own thread, each call goes
// straight to the C library.
#pragma once

#include <sys/select.h>
#include <sys/time.h>

#include <cstddef>
#include <ctime>

namespace lprb_test::fakes {

// One recorded setsockopt(SOL_SOCKET, ...) call with an int value.
struct SockoptCall {
    int fd;
    int name;
    int value;
};

struct SocketLog {
    static constexpr int kMaxCalls = 64;
    int socketCalls = 0;    // socket() calls
    int inetAtonCalls = 0;  // inet_aton() calls
    int nSockopts = 0;      // entries used in sockopts (capped at kMaxCalls)
    SockoptCall sockopts[kMaxCalls];
};

struct SocketFaults {
    int socketErrno = 0;   // socket() fails with this errno while not 0
    int sockoptName = -1;  // setsockopt(SOL_SOCKET, sockoptName) fails ...
    int sockoptErrno = 0;  // ... with this errno
};

// The calling thread's record and faults; Reset() clears both.
SocketLog &Log();
SocketFaults &Faults();
void Reset();

// Allocation counting and failure, for the calling thread only. False in
// builds where the sanitizer runtime owns malloc: tests then skip.
bool AllocationHooksAvailable();
void StartCountingAllocations();
long StopCountingAllocations();  // allocations since the start
void FailNextAllocations(int n);

// A scripted clock and wait for the server loop. While installed on a
// thread, time() and select() on that thread go to the script.
class LoopScript {
public:
    virtual ~LoopScript() = default;
    virtual time_t Time() = 0;
    virtual int Select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                       timeval *timeout) = 0;
};
void InstallLoopScript(LoopScript *script);  // nullptr uninstalls

// The C library's own functions, bypassing the doubles.
time_t RealTime();
int RealSelect(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds, timeval *timeout);

}  // namespace lprb_test::fakes
