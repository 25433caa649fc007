// Child processes for sandboxes: spawned with posix_spawn so that nothing of the daemon leaks into
// them, and waited for by their own pid only (never waitpid(-1), which would steal other
// components' children).
//
// What a child gets:
//   - exactly the environment it is given (nothing of the daemon's own);
//   - descriptors 0-2 only: every other descriptor is closed in the child, including ones that a
//     library opened without close-on-exec, so a child can never hold the daemon's pid-file lock
//     or a relay socket;
//   - every signal at its default action (SIGPIPE in particular, which the daemon ignores) and an
//     empty signal mask;
//   - its working directory.
//
// Waiting: the child is watched through a descriptor that becomes readable when it ends (a pidfd
// on Linux, a kqueue on macOS: platform::open_exit_watch); where the system gives none (old
// kernels, restrictive seccomp filters) the wait falls back to non-blocking waitpid on the child's
// pid, polled with a back-off timer. Both waits run on the caller's executor, honour
// per-operation cancellation and never block a runtime thread.
//
// Process group: every child leads a process group of its own (its group id is its pid), so a
// command and what it starts in the background, which stays in its group unless it leaves on
// purpose (setsid, setpgid), are killed together, and a terminal's signals aimed at the daemon do
// not reach them. The group is signalled only while its leader is not yet reaped: until then the
// leader's pid, which is the group's id, cannot belong to anyone else.
//
// Release: a ChildProcess that is released before its process has been reaped sends SIGKILL to
// its group and to the process and hands the pid to a background reaper thread, so no zombie and
// no running process of the group is left behind.
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/expected.hpp"
#include "common/unique_fd.hpp"

namespace ostrad::sandbox {

// How a child's standard stream is connected.
enum class StdioMode {
    Null,  // the null device
    Pipe,  // a pipe whose other end the parent keeps
};

// A fully prepared command: what build_command produces and ChildProcess::spawn consumes.
struct ChildCommand {
    std::vector<std::string> argv;     // argv[0] is the program (searched in PATH when it has no '/')
    std::vector<std::string> envp;     // "KEY=VALUE", the child's whole environment, in key order
    std::filesystem::path work_dir;    // the child's working directory
    StdioMode stdin_mode = StdioMode::Null;
    StdioMode stdout_mode = StdioMode::Pipe;
    StdioMode stderr_mode = StdioMode::Pipe;
};

// How ChildProcess waits for its process to end.
enum class WaitMethod {
    Auto,       // an exit watch when the system offers one, else polling
    ExitWatch,  // an exit watch (spawn fails with the errno of opening it when there is none)
    Poll,       // non-blocking waitpid on the pid with a back-off timer
};

// A wait status (as waitpid reports it) turned into an exit code: the exit status 0-255 when the
// process exited, 137 when a signal ended it.
int exit_code_of(int wait_status) noexcept;

class ChildProcess {
public:
    // Spawns the command. On failure returns the errno (the spawn's own, or that of a pipe, the
    // null device or the exit watch); nothing is left running.
    static expected<std::unique_ptr<ChildProcess>, int> spawn(const ChildCommand& cmd,
                                                              WaitMethod method = WaitMethod::Auto);

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Kill-on-release: a process not yet reaped gets SIGKILL, with its group, and is reaped in the
    // background.
    ~ChildProcess();

    pid_t pid() const noexcept { return pid_; }
    bool uses_exit_watch() const noexcept { return static_cast<bool>(watch_); }
    // True once the process has been reaped (its wait status is known).
    bool reaped() const noexcept { return status_.has_value(); }

    // The parent's ends of the standard-stream pipes (empty when the stream is not a pipe or was
    // taken already).
    UniqueFd take_stdin() noexcept { return std::move(stdin_); }
    UniqueFd take_stdout() noexcept { return std::move(stdout_); }
    UniqueFd take_stderr() noexcept { return std::move(stderr_); }

    // Sends SIGKILL to the process's group and to the process, unless the process has been reaped
    // (its pid may belong to another process then). Returns 0 or the errno of the process's kill.
    int kill() noexcept;

    // Non-blocking check whether the process has ended, without reaping it (so that its group can
    // still be killed): true once it has, false while it runs, or an errno.
    expected<bool, int> has_ended() noexcept;

    // Non-blocking check: the wait status when the process has ended (and reaps it), nothing while
    // it runs, or an errno.
    expected<std::optional<int>, int> try_wait() noexcept;

    // Waits for the process to end, reaps it and returns its wait status, or an errno
    // (ECANCELED when the wait was cancelled). Runs on the awaiting coroutine's executor.
    boost::asio::awaitable<expected<int, int>> wait();

private:
    ChildProcess() = default;

    boost::asio::awaitable<expected<int, int>> wait_watch();
    boost::asio::awaitable<expected<int, int>> wait_poll();

    pid_t pid_ = -1;
    UniqueFd watch_;  // platform::open_exit_watch's descriptor, when there is one
    UniqueFd stdin_, stdout_, stderr_;
    std::optional<int> status_;
};

}  // namespace ostrad::sandbox
