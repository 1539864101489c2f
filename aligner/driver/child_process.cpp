/*
 * Starts child processes with standard input from /dev/null and optional output redirection, and
 * owns them through ChildProcess. spawn_process forks under a termination hold, registers the
 * child, and reads a close-on-exec report pipe: a successful exec closes it so the read sees end
 * of file, a failed one writes its errno. ChildProcess::spawn builds the environment, with extra
 * entries replacing inherited ones of the same name, and gives the child two pipes for its
 * standard output and error. The object keeps their read ends; its destructor closes them and
 * kills and reaps a child not yet waited for.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/error.hpp"
#include "core/termination.hpp"

extern char** environ;

namespace kyo {

namespace {

// Closes any end still open; an end handed elsewhere is set to -1 first.
struct Pipe {
    int fd[2] = {-1, -1};
    ~Pipe() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
};

}  // namespace

pid_t spawn_process(const std::vector<std::string>& argv, char* const* envp, bool search_path, int out_fd,
                    int err_fd) {
    if (argv.empty()) throw Error("no program to start");
    // exec takes non-const char pointers, so the arguments are copied into writable strings.
    std::vector<std::string> argv_storage(argv);
    std::vector<char*> args;
    for (auto& s : argv_storage) args.push_back(s.data());
    args.push_back(nullptr);
    if (!envp) envp = environ;

    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0) throw os_error(errno);
    Pipe report;  // the exec failure's errno, or end of file on success
    if (::pipe2(report.fd, O_CLOEXEC) != 0) {
        const int e = errno;
        ::close(null_fd);
        throw os_error(e);
    }
    const pid_t parent = ::getpid();
    pid_t pid;
    int fork_errno = 0;
    {
        // The child is registered with termination before the hold is released.
        auto held = termination::hold();
        pid = ::fork();
        fork_errno = errno;
        if (pid == 0) {
            // Only async-signal-safe calls from here to exec.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);  // the parent already died
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            sigemptyset(&dfl.sa_mask);
            ::sigaction(SIGPIPE, &dfl, nullptr);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            int err = 0;
            // Standard input is always /dev/null; output and error are replaced only for
            // descriptors of 0 or more.
            if (::dup2(null_fd, 0) < 0 || (out_fd >= 0 && ::dup2(out_fd, 1) < 0) ||
                (err_fd >= 0 && ::dup2(err_fd, 2) < 0)) {
                err = errno;
            } else {
                if (search_path)
                    ::execvpe(args[0], args.data(), envp);
                else
                    ::execve(args[0], args.data(), envp);
                err = errno;
            }
            (void)!::write(report.fd[1], &err, sizeof err);
            ::_exit(127);
        }
        if (pid > 0) termination::add_child(pid);
    }
    ::close(null_fd);
    if (pid < 0) throw os_error(fork_errno);
    ::close(report.fd[1]);
    report.fd[1] = -1;
    int child_errno = 0;
    ssize_t n;
    while ((n = ::read(report.fd[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
    }
    // Data on the pipe means exec failed: the child is reaped and its errno thrown.
    if (n > 0) {
        termination::reap_child(pid);
        throw os_error(child_errno);
    }
    return pid;
}

ChildProcess ChildProcess::spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
    if (argv.empty()) throw Error("no program to start");
    Pipe out, err;
    if (::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0) throw os_error(errno);

    std::vector<std::string> env_storage;
    // Names are compared with their "=", so "KHA_OMNI_PROGRESS=1" replaces an inherited
    // "KHA_OMNI_PROGRESS=0" but not "KHA_OMNI_PROGRESS_X=0".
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

    ChildProcess child;
    // After this, the Pipe destructors close the parent's write ends, so the read ends see end of
    // file once the child exits; on a throw, all four ends close.
    child.pid_ = spawn_process(argv, envp.data(), false, out.fd[1], err.fd[1]);
    child.out_fd_ = out.fd[0];
    child.err_fd_ = err.fd[0];
    // Cleared so the Pipe destructors leave the read ends now owned by child open.
    out.fd[0] = err.fd[0] = -1;
    return child;
}

// The moved-from object is marked waited, so its destructor kills nothing.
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
        termination::reap_child(pid_);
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

// Throws when reaping fails; only a successful wait marks the child waited.
int ChildProcess::wait() {
    const int st = termination::reap_child(pid_);
    if (st == -1) throw os_error(errno);
    waited_ = true;
    return st;
}

void ChildProcess::kill() {
    if (pid_ > 0 && !waited_) ::kill(pid_, SIGKILL);
}

// Exit code 1 gives "exit status: 1"; signal 9 gives "signal: 9 (SIGKILL)".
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
