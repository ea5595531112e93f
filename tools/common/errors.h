// The two kinds of failure a tool reports: a failed operation (exit 1) and a
// command line that cannot be used (exit 2). The message is one line.
#pragma once

#include <stdexcept>

namespace lprb_tools {

class ToolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

}  // namespace lprb_tools
