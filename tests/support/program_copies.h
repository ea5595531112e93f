// Copies of the project's programs that every user can run.
//
// A test that runs a program of the build as another user (the daemon's
// user, a hostile local user) cannot count on that user reaching the build
// tree: a checkout may lie in a folder that only its owner may traverse
// (mode 0700, as mktemp -d makes), and then the exec fails (status 127).
// Such a test runs copies instead: ProgramCopies mounts a tmpfs of its own
// (root's, mode 0755) in the test's private mount namespace, and copies
// there each program and the shared libraries it loads from the project's
// trees. A copy runs with that folder first in LD_LIBRARY_PATH, which the
// loader searches before the programs' RUNPATH into the build tree.
//
//     lprb_test::ProgramCopies copies;
//     ASSERT_EQ(copies.Make("/run/programs", {DaemonPath()}), "");
//     const lprb_test::PreparedExec run = copies.Prepare({DaemonPath(), "--verbose"});
//     if (::fork() == 0) { BecomeTheOtherUser(); run.Exec(); ::_exit(127); }
#pragma once

#include <map>
#include <string>
#include <vector>

namespace lprb_test {

// An execve made ready before fork: the child of a process with other
// threads must not allocate, so it only calls Exec.
class PreparedExec {
public:
    PreparedExec() = default;
    PreparedExec(PreparedExec &&) = default;
    PreparedExec &operator=(PreparedExec &&) = default;
    PreparedExec(const PreparedExec &) = delete;
    PreparedExec &operator=(const PreparedExec &) = delete;

    // Replaces the calling process; returns only when execve failed.
    void Exec() const;
    // The program that Exec runs.
    const std::string &Program() const { return args_.front(); }

private:
    friend class ProgramCopies;
    std::vector<std::string> args_, env_;
    std::vector<char *> argv_, envp_;
};

class ProgramCopies {
public:
    // Mounts a fresh tmpfs (mode 0755) at `dir`, made when absent, and
    // copies each program there (under its own name) with the project's
    // shared libraries that it loads. Call it as root in a private mount
    // namespace, with `dir` below one of its private folders (a sandbox's
    // "/run" or "/tmp"). An empty text on success, else why not.
    std::string Make(const std::string &dir, const std::vector<std::string> &programs);

    // The copy of `program` (a path given to Make); empty when there is none.
    std::string Path(const std::string &program) const;

    // argv with argv[0] (a program given to Make) replaced by its copy, and
    // this process's environment with the copies' folder first in
    // LD_LIBRARY_PATH. argv[0] that was not copied stays as it is.
    PreparedExec Prepare(const std::vector<std::string> &argv) const;

private:
    std::string dir_;
    std::map<std::string, std::string> copies_;  // program -> its copy
};

}  // namespace lprb_test
