// Child processes: started directly (no shell) with standard input from
// /dev/null. Every child dies with this program (SIGKILL when the thread that
// started it ends) and is registered with the termination cleanup while it
// runs. ChildProcess pipes both output streams (the runners).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kyo {

// Starts argv[0] (looked up in PATH when `search_path`) with `envp` (a null
// terminated list; nullptr: this process's environment). Output and error go
// to `out_fd`/`err_fd` when not -1, else they are inherited. The child starts
// with no blocked signals and SIGPIPE at its default. Returns its pid, which
// is collected with termination::reap_child; throws kyo::Error with the
// system's reason when the program cannot be started.
pid_t spawn_process(const std::vector<std::string>& argv, char* const* envp, bool search_path, int out_fd,
                    int err_fd);

class ChildProcess {
public:
    // Starts argv[0] with the arguments; `extra_env` entries ("NAME=value")
    // are added to (or replace in) the inherited environment. SIGPIPE is
    // reset to its default in the child. Throws kyo::Error with the system's
    // reason when the program cannot be started.
    static ChildProcess spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {});

    ChildProcess(ChildProcess&& o) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    // A child that was not waited for is killed and reaped.
    ~ChildProcess();

    int out_fd() const { return out_fd_; }
    int err_fd() const { return err_fd_; }
    // Hands the pipe's read end over to the caller, who closes it.
    int release_out() { int f = out_fd_; out_fd_ = -1; return f; }
    int release_err() { int f = err_fd_; err_fd_ = -1; return f; }
    void close_out();
    void close_err();
    // Waits for the child; returns the raw wait status. Throws on failure.
    int wait();
    // Sends SIGKILL (errors ignored).
    void kill();

private:
    ChildProcess() = default;
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    bool waited_ = false;
};

// "exit status: 1", "signal: 9 (SIGKILL)".
std::string describe_exit_status(int status);
bool exit_success(int status);

}  // namespace kyo
