// Child processes for sandboxes: spawned with posix_spawn so that nothing of the daemon leaks into
// them, and waited for by their own pid only (never waitpid(-1), which would steal other
// components' children).
//
// What a child gets:
//   - exactly the environment it is given (nothing of the daemon's own);
//   - descriptors 0-2 only: every other descriptor is closed in the child, including ones that a
//     library opened without close-on-exec, so a child can never hold the daemon's pid-file lock,
//     a relay socket or a guardian's lifeline;
//   - every signal at its default action (SIGPIPE in particular, which the daemon ignores) and an
//     empty signal mask;
//   - its working directory.
//
// Waiting: a process is watched through a descriptor that becomes readable when it ends (a pidfd
// on Linux, a kqueue on macOS: platform::open_exit_watch); where the system gives none (old
// kernels, restrictive seccomp filters) the wait falls back to non-blocking waitid on its pid,
// polled with a back-off timer. Both waits run on the caller's executor, honour per-operation
// cancellation and never block a runtime thread.
//
// Process group and guardian: every command runs in a process group of its own, so that it and
// what it starts in the background (which stays in the group, double forks included, unless it
// leaves on purpose with setsid or setpgid) are killed together, and a terminal's signals aimed at
// the daemon do not reach them. The group is led by a guardian (ProcessGroup): a small shell that
// holds one end of a connected pair of UNIX sockets, the lifeline, whose other end only the daemon
// holds, and kills its whole group with SIGKILL when its end reads end-of-file. The daemon closes
// its end when it releases the group; the kernel closes it when the daemon ends in any other way
// (SIGKILL, a crash, the OOM killer), so a workspace's processes never outlive the daemon by more
// than a moment. A socket, unlike a pipe, cannot be opened again through /proc/N/fd/M, so no
// process of the group can take a second hold of the daemon's end (or of the guardian's) by a
// path. The guardian ignores every signal that can be ignored, by number, so no signal that a
// command sends its own group ends it. The command itself is the daemon's own child, as before:
// its exit status, its pid and its reaping are the daemon's, not the guardian's.
//
// Watching the guardians: one thread of the daemon looks after every guardian while its group is
// held. It wakes on every SIGCHLD (the daemon installs a handler for it, with SA_RESTART, that
// only wakes that thread; the guardian is the daemon's child, so the kernel tells the daemon when
// it stops and when it ends). A guardian that was stopped (kill -STOP 0 from its group) is
// continued at once; one that has ended without the daemon having killed its group gets its group
// killed at once and one WARN line that names its workspace. Its command, if it stayed in the
// group, dies with it, as if it had exited. The ended guardian is reaped when its group is
// released, as before, so that the group's id names nobody else's group until then.
//
// Release: a ChildProcess that is released before its process has been reaped kills its group
// and the process and hands the pid to a background reaper thread, so no zombie and no running
// process of the group is left behind. A released ProcessGroup kills the group (a command of it
// that has ended may have left processes in it) and reaps its guardian the same way.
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
    // The workspace the command runs for, named in the log line if its guardian is lost.
    std::string workspace;
};

// How a process is waited for.
enum class WaitMethod {
    Auto,       // an exit watch when the system offers one, else polling
    ExitWatch,  // an exit watch (spawn fails with the errno of opening it when there is none)
    Poll,       // non-blocking waitid on the pid with a back-off timer
};

// A wait status (as waitpid reports it) turned into an exit code: the exit status 0-255 when the
// process exited, 137 when a signal ended it.
int exit_code_of(int wait_status) noexcept;

// A process this program spawned, known by its pid and waited for by it alone. Released before it
// has been reaped, it gets SIGKILL and is reaped in the background.
class SpawnedProcess {
public:
    SpawnedProcess() = default;
    // Takes the child `pid`; opens its exit watch as `method` asks. On failure (ExitWatch only)
    // returns the errno, and the child is killed and reaped.
    static expected<SpawnedProcess, int> adopt(pid_t pid, WaitMethod method);
    SpawnedProcess(SpawnedProcess&& o) noexcept;
    // Releases what this one holds (as the destructor does), then takes o's process.
    SpawnedProcess& operator=(SpawnedProcess&& o) noexcept;
    SpawnedProcess(const SpawnedProcess&) = delete;
    ~SpawnedProcess();

    pid_t pid() const noexcept { return pid_; }
    bool uses_exit_watch() const noexcept { return static_cast<bool>(watch_); }
    bool reaped() const noexcept { return status_.has_value(); }

    // Sends `sig` to the process unless it has been reaped (its pid may belong to another process
    // then). 0 or the errno.
    int signal(int sig) noexcept;
    // Non-blocking check whether the process has ended, without reaping it: true once it has,
    // false while it runs, or an errno.
    expected<bool, int> has_ended() noexcept;
    // Non-blocking check: the wait status when the process has ended (and reaps it), nothing while
    // it runs, or an errno.
    expected<std::optional<int>, int> try_wait() noexcept;
    // Waits until the process has ended, without reaping it; ECANCELED when cancelled.
    boost::asio::awaitable<expected<void, int>> until_ended();
    // Waits for the process to end, reaps it and returns its wait status, or an errno
    // (ECANCELED when the wait was cancelled).
    boost::asio::awaitable<expected<int, int>> wait();

private:
    void release() noexcept;

    pid_t pid_ = -1;
    UniqueFd watch_;  // platform::open_exit_watch's descriptor, when there is one
    std::optional<int> status_;
};

namespace detail {
struct WatchedGuardian;  // what the guardians' watch knows of one guardian
}

// A process group led by a guardian (see the top of this file). Shared: the command spawned into
// it holds it, and so may whoever must be able to kill the group after the command has ended.
class ProcessGroup {
public:
    // Starts a guardian in `work_dir` (where the group's command runs) as the leader of a new
    // group, watched until the group is released; `workspace` names the group in the log line if
    // its guardian is lost. The errno of the lifeline, the spawn or the watch on failure.
    static expected<std::shared_ptr<ProcessGroup>, int> create(const std::filesystem::path& work_dir,
                                                               WaitMethod method = WaitMethod::Auto,
                                                               std::string workspace = {});
    ProcessGroup(const ProcessGroup&) = delete;
    ProcessGroup& operator=(const ProcessGroup&) = delete;
    // Kills the group, closes the lifeline and reaps the guardian (in the background when it has
    // not ended yet).
    ~ProcessGroup();

    // The group's id: the guardian's pid.
    pid_t id() const noexcept { return guardian_.pid(); }
    pid_t guardian_pid() const noexcept { return guardian_.pid(); }

    // Sends SIGKILL to every process of the group, the guardian included (whose end is then no
    // loss). Safe at any time and from any thread while the group is held: the guardian is reaped
    // only on release, so the group's id cannot name anybody else's group.
    void kill() noexcept;
    // Whether the guardian has ended (it does when the group is killed, or when something killed
    // it); an errno when that cannot be told.
    expected<bool, int> guardian_ended() noexcept { return guardian_.has_ended(); }
    // Waits until the guardian has ended (after kill: the moment the group's killing has reached
    // it), without reaping it. Only one such wait at a time.
    boost::asio::awaitable<expected<void, int>> until_guardian_ended() { return guardian_.until_ended(); }

private:
    ProcessGroup() = default;

    SpawnedProcess guardian_;
    UniqueFd lifeline_;  // the daemon's end of the guardian's socket pair: never written, only closed
    std::shared_ptr<detail::WatchedGuardian> watched_;  // while the guardians' watch has it
};

class ChildProcess {
public:
    // Spawns the command in a new group led by a guardian of its own. On failure returns the
    // errno (the spawn's own, or that of a pipe, the null device or the exit watch); nothing is
    // left running.
    static expected<std::unique_ptr<ChildProcess>, int> spawn(const ChildCommand& cmd,
                                                              WaitMethod method = WaitMethod::Auto);

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Kill-on-release: a process not yet reaped gets SIGKILL, with its group, and is reaped in the
    // background. After the process has been reaped, the group lives on as long as someone else
    // holds it (group()).
    ~ChildProcess();

    pid_t pid() const noexcept { return proc_.pid(); }
    bool uses_exit_watch() const noexcept { return proc_.uses_exit_watch(); }
    // True once the process has been reaped (its wait status is known).
    bool reaped() const noexcept { return proc_.reaped(); }
    // The process group the command was spawned into.
    const std::shared_ptr<ProcessGroup>& group() const noexcept { return group_; }

    // The parent's ends of the standard-stream pipes (empty when the stream is not a pipe or was
    // taken already).
    UniqueFd take_stdin() noexcept { return std::move(stdin_); }
    UniqueFd take_stdout() noexcept { return std::move(stdout_); }
    UniqueFd take_stderr() noexcept { return std::move(stderr_); }

    // Sends SIGKILL to the command's group, whether or not the command has been reaped, and to the
    // command itself while it has not (it may have left the group). Returns 0 or the errno of the
    // command's kill.
    int kill() noexcept;

    // Non-blocking check: the wait status when the process has ended (and reaps it), nothing while
    // it runs, or an errno.
    expected<std::optional<int>, int> try_wait() noexcept { return proc_.try_wait(); }

    // Waits for the process to end, reaps it and returns its wait status, or an errno
    // (ECANCELED when the wait was cancelled). Runs on the awaiting coroutine's executor.
    boost::asio::awaitable<expected<int, int>> wait() { return proc_.wait(); }

private:
    ChildProcess() = default;

    std::shared_ptr<ProcessGroup> group_;  // before proc_: released after it
    SpawnedProcess proc_;
    UniqueFd stdin_, stdout_, stderr_;
};

}  // namespace ostrad::sandbox
