#include "child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/error.hpp"

extern char** environ;

namespace kyo {

namespace {

struct Pipe {
    int fd[2] = {-1, -1};
    ~Pipe() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
};

}  // namespace

ChildProcess ChildProcess::spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
    if (argv.empty()) throw Error("no program to start");
    Pipe out, err;
    if (::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0) throw os_error(errno);

    std::vector<std::string> env_storage;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        bool replaced = false;
        for (const auto& x : extra_env) {
            auto eq = x.find('=');
            if (entry.compare(0, eq + 1, x, 0, eq + 1) == 0) replaced = true;
        }
        if (!replaced) env_storage.push_back(std::move(entry));
    }
    for (const auto& x : extra_env) env_storage.push_back(x);
    std::vector<char*> envp;
    for (auto& s : env_storage) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_storage(argv);
    std::vector<char*> args;
    for (auto& s : argv_storage) args.push_back(s.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err.fd[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t def;
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &def);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, args[0], &fa, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw os_error(rc);

    ChildProcess child;
    child.pid_ = pid;
    child.out_fd_ = out.fd[0];
    child.err_fd_ = err.fd[0];
    out.fd[0] = err.fd[0] = -1;
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(o.pid_), out_fd_(o.out_fd_), err_fd_(o.err_fd_), waited_(o.waited_) {
    o.pid_ = -1;
    o.out_fd_ = o.err_fd_ = -1;
    o.waited_ = true;
}

ChildProcess::~ChildProcess() {
    close_out();
    close_err();
    if (pid_ > 0 && !waited_) {
        ::kill(pid_, SIGKILL);
        int st;
        while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
    }
}

void ChildProcess::close_out() {
    if (out_fd_ >= 0) ::close(out_fd_);
    out_fd_ = -1;
}
void ChildProcess::close_err() {
    if (err_fd_ >= 0) ::close(err_fd_);
    err_fd_ = -1;
}

int ChildProcess::wait() {
    int st = 0;
    for (;;) {
        pid_t r = ::waitpid(pid_, &st, 0);
        if (r == pid_) break;
        if (r < 0 && errno == EINTR) continue;
        throw os_error(errno);
    }
    waited_ = true;
    return st;
}

void ChildProcess::kill() {
    if (pid_ > 0 && !waited_) ::kill(pid_, SIGKILL);
}

std::string describe_exit_status(int status) {
    if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        std::string s = "signal: " + std::to_string(sig);
        if (const char* abbrev = sigabbrev_np(sig)) s += std::string(" (SIG") + abbrev + ")";
        if (WCOREDUMP(status)) s += " (core dumped)";
        return s;
    }
    return "unknown wait status " + std::to_string(status);
}

bool exit_success(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

}  // namespace kyo
