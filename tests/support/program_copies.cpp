// Copies of the project's programs that every user can run: see program_copies.h.
#include "program_copies.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <utility>

namespace lprb_test {
namespace {

namespace fs = std::filesystem;

std::string Errno(const std::string &what) { return what + ": " + std::strerror(errno); }

// True when path lies below the folder tree.
bool Below(const std::string &path, const std::string &tree) {
    return path.size() > tree.size() && path.compare(0, tree.size(), tree) == 0 &&
           path[tree.size()] == '/';
}

bool FromTheProject(const std::string &path) {
    return Below(path, LANPROBE_BINARY_DIR) || Below(path, LANPROBE_SOURCE_DIR);
}

std::string FindLdd() {
    for (const char *p : {"/usr/bin/ldd", "/bin/ldd"})
        if (::access(p, X_OK) == 0) return p;
    return {};
}

// What `ldd program` prints, or why it could not tell.
bool LoadedObjects(const std::string &program, std::string *out, std::string *why) {
    const std::string ldd = FindLdd();
    if (ldd.empty()) {
        *why = "ldd not found (libc-bin)";
        return false;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        *why = Errno("pipe");
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char *> argv = {const_cast<char *>(ldd.c_str()),
                                const_cast<char *>(program.c_str()), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, ldd.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        *why = "ldd: " + std::string(std::strerror(rc));
        return false;
    }
    out->clear();
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) out->append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *why = "ldd " + program + " failed: " + *out;
        return false;
    }
    return true;
}

// The libraries of `program` that come from the project's trees, as
// {name the program asks for, file the loader found}.
bool ProjectLibraries(const std::string &program,
                      std::vector<std::pair<std::string, std::string>> *libs, std::string *why) {
    std::string text;
    if (!LoadedObjects(program, &text, why)) return false;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // "\tliblanprobe.so.1 => /build/liblanprobe.so.1 (0x...)"
        const size_t arrow = line.find(" => ");
        if (arrow == std::string::npos) continue;  // the vDSO, the loader
        const size_t start = line.find_first_not_of(" \t");
        const std::string name = line.substr(start, arrow - start);
        std::string file = line.substr(arrow + 4);
        file = file.substr(0, file.rfind(" ("));
        if (file.empty() || file[0] != '/') {
            *why = program + ": " + name + " " + file;
            return false;
        }
        if (FromTheProject(file)) libs->emplace_back(name, file);
    }
    return true;
}

// Copies `from` (what it links to) to `to`, mode 0755 whatever the umask.
bool Copy(const std::string &from, const std::string &to, std::string *why) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::none, ec);
    if (!ec) fs::permissions(to, static_cast<fs::perms>(0755), ec);
    if (ec) *why = "copy " + from + " to " + to + ": " + ec.message();
    return !ec;
}

}  // namespace

void PreparedExec::Exec() const {
    if (argv_.empty()) return;
    ::execve(argv_[0], argv_.data(), envp_.data());
}

std::string ProgramCopies::Make(const std::string &dir, const std::vector<std::string> &programs) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return "mkdir " + dir + ": " + ec.message();
    if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
        return Errno("tmpfs on " + dir);
    dir_ = dir;
    std::map<std::string, std::string> made;  // name in dir -> where it came from
    auto copyAs = [&](const std::string &name, const std::string &from, std::string *why) {
        const auto [it, fresh] = made.emplace(name, from);
        if (!fresh) {
            if (it->second == from) return true;
            *why = "two files named " + name + ": " + it->second + " and " + from;
            return false;
        }
        return Copy(from, dir + "/" + name, why);
    };
    std::string why;
    for (const std::string &program : programs) {
        std::vector<std::pair<std::string, std::string>> libs;
        if (!ProjectLibraries(program, &libs, &why)) return why;
        const std::string name = fs::path(program).filename();
        if (!copyAs(name, program, &why)) return why;
        for (const auto &[soname, file] : libs)
            if (!copyAs(soname, file, &why)) return why;
        copies_[program] = dir + "/" + name;
    }
    return {};
}

std::string ProgramCopies::Path(const std::string &program) const {
    const auto it = copies_.find(program);
    return it == copies_.end() ? std::string() : it->second;
}

PreparedExec ProgramCopies::Prepare(const std::vector<std::string> &argv) const {
    PreparedExec run;
    run.args_ = argv;
    if (!argv.empty()) {
        const std::string copy = Path(argv[0]);
        if (!copy.empty()) run.args_[0] = copy;
    }
    std::string libraryPath = "LD_LIBRARY_PATH=" + dir_;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (dir_.empty() || entry.rfind("LD_LIBRARY_PATH=", 0) != 0)
            run.env_.push_back(entry);
        else if (entry.size() > sizeof "LD_LIBRARY_PATH=" - 1)
            libraryPath += ":" + entry.substr(sizeof "LD_LIBRARY_PATH=" - 1);
    }
    if (!dir_.empty()) run.env_.push_back(libraryPath);
    for (std::string &a : run.args_) run.argv_.push_back(a.data());
    run.argv_.push_back(nullptr);
    for (std::string &e : run.env_) run.envp_.push_back(e.data());
    run.envp_.push_back(nullptr);
    return run;
}

}  // namespace lprb_test
