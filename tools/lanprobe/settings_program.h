// Running the host's settings program: no shell, a fixed argv, a clean
// environment, the settings on its standard input, a time limit.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace lprb_cli {

struct ProgramRun {
    enum class End { kExited, kSignaled, kTimedOut, kFailed };
    End end = End::kFailed;
    int status = 0;   // exit status, or the signal
    std::string out;  // its standard output (at most kMaxOutput bytes kept)
    bool outTooLong = false;
    std::string failure;  // kFailed: why it could not be run
};

inline constexpr size_t kMaxProgramOutput = 256 * 1024;

// Runs program (an absolute path) with argv {program}, the environment env
// only ("NAME=value"), input on its stdin, its stdout captured and its
// stderr shared with ours. Past limit its process group is killed.
ProgramRun RunProgram(const std::string &program, const std::vector<std::string> &env,
                      const std::string &input, std::chrono::milliseconds limit);

}  // namespace lprb_cli
