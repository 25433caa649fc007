// Child processes for the tests and the benchmarks: the one place that starts them.
//
//   run_process        runs a program to its end: arguments, a clean environment, a temporary HOME,
//                      optional standard input, a timeout; captures its output and how it ended.
//   BackgroundProcess  a long-running child (the daemon, a Go peer) beside a test: its output
//                      collected as it comes, waits for lines, signals, the address it serves on.
//   spawn_child        the posix_spawn routine under both, for the few callers that hand the child
//                      descriptors of their own (a pseudo-terminal).
//
// Nothing here uses GoogleTest, so that the benchmarks can link it (library ostrad_test_process).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "support/temp_dir.hpp"

namespace ostrad::test {

using ostrad::testing::TempDir;

// ---- starting a child ---------------------------------------------------------------------------

struct SpawnSpec {
    // A path, or a name looked up on this process's PATH.
    std::filesystem::path program;
    std::vector<std::string> args;  // without the program name
    // The child's whole environment as "NAME=value" entries; nullopt: this process's environment.
    std::optional<std::vector<std::string>> env;
    // The descriptors that become the child's standard input, output and error.
    int in = 0;
    int out = 1;
    int err = 2;
    std::optional<std::filesystem::path> cwd;
    // The child leads a session of its own (so a terminal given as its streams can become its
    // controlling terminal).
    bool new_session = false;
};

// Starts the child with its standard streams on the given descriptors and no other descriptor
// open, every signal at its default action and none blocked, whatever this program has set up.
// posix_spawn, never fork: the test programs run threads. Throws std::system_error when the child
// cannot be started.
pid_t spawn_child(const SpawnSpec& spec);

// Reaps the child `pid` (retrying on EINTR) and returns its wait status; nullopt when it cannot
// be reaped (errno says why).
std::optional<int> reap(pid_t pid);

// ---- what to run, and how it ended ----------------------------------------------------------------

struct ProcessOptions {
    ProcessOptions() = default;
    ProcessOptions(std::initializer_list<std::string> a) : args(a) {}
    ProcessOptions(std::vector<std::string> a) : args(std::move(a)) {}

    std::vector<std::string> args;  // without the program name
    // Applied on top of the base environment: a value sets the variable, nullopt removes it.
    // The base environment holds only PATH, HOME, TMPDIR and the sanitizer option variables of
    // this process, plus DAEMON_SKIP_RELAY_CHECK=1 and DAEMON_NO_SERVICE=1.
    std::map<std::string, std::optional<std::string>> env;
    // HOME for the child; when unset, a fresh temporary directory that is removed afterwards.
    std::optional<std::filesystem::path> home;
    // Written to the child's standard input, which is then closed. When unset: run_process gives
    // the child an empty standard input; a BackgroundProcess keeps it an open pipe (write_stdin,
    // close_stdin), so that a peer that serves "until standard input closes" ends with the test.
    std::optional<std::string> stdin_text;
    std::optional<std::filesystem::path> cwd;
    // run_process kills the child (SIGKILL) when it has not ended and closed its output by then.
    // A BackgroundProcess does not use it.
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
};

struct ProcessResult {
    int exit_status = -1;  // the exit status, or -1 when the child ended by a signal
    int term_signal = 0;   // the signal that ended the child, else 0
    bool timed_out = false;
    std::string out;  // everything written to standard output
    std::string err;  // everything written to standard error

    // "exited with N", "ended by signal N" (and "after the timeout").
    std::string describe() const;
};

// The child's environment: the base environment described at ProcessOptions::env with HOME set to
// `home`, then `options.env` applied.
std::vector<std::string> child_environment(const ProcessOptions& options, const std::filesystem::path& home);

// ---- run to completion ----------------------------------------------------------------------------

// Runs `program` and waits for it (at most options.timeout). Throws std::system_error when the
// child cannot be started. Safe to call from several threads.
ProcessResult run_process(const std::filesystem::path& program, const ProcessOptions& options);

#ifdef OSTRAD_BIN
// Runs the built ostrad binary.
inline ProcessResult run_ostrad(const ProcessOptions& options) { return run_process(OSTRAD_BIN, options); }
#endif

// ---- a long-running child -------------------------------------------------------------------------

// Where a child serves: the test peers print "LISTEN <host>:<port>" once they listen.
struct ListenAddress {
    std::string host;
    std::uint16_t port = 0;

    std::string host_port() const { return host + ":" + std::to_string(port); }
};

// The address in a line "LISTEN <host>:<port>" (IPv6 hosts in brackets); nullopt for any other line.
std::optional<ListenAddress> parse_listen_line(std::string_view line);

// One complete line of a child's standard output and when it arrived.
struct OutputLine {
    std::string text;  // without its newline
    std::chrono::steady_clock::time_point at;
};

class BackgroundProcess {
public:
    // Starts `program` (options.timeout is not used). Throws std::system_error when the child
    // cannot be started.
    BackgroundProcess(const std::filesystem::path& program, const ProcessOptions& options);
    // Kills the child (SIGKILL) if it still runs, reaps it and stops the reader.
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    pid_t pid() const noexcept { return pid_; }
    // Taken just before the child was started.
    std::chrono::steady_clock::time_point started() const noexcept { return started_; }

    // Everything written so far.
    std::string out() const;
    std::string err() const;

    // Waits until `ready(out)` holds for the standard output collected so far, or the child has
    // ended and closed its output, or the timeout passes. Returns whether it held.
    bool wait_for_out(const std::function<bool(const std::string&)>& ready, std::chrono::milliseconds timeout);
    // Waits until standard output holds `needle` at least `count` times.
    bool wait_for_count(std::string_view needle, std::size_t count, std::chrono::milliseconds timeout);
    // Waits for the first complete line of standard output that contains `needle` (or in which
    // `pattern` is found); nullopt when none came before the end or the timeout.
    std::optional<OutputLine> wait_for_line(std::string_view needle, std::chrono::milliseconds timeout);
    std::optional<OutputLine> wait_for_line(const std::regex& pattern, std::chrono::milliseconds timeout);

    // The address the child serves on, from its first "LISTEN <host>:<port>" line; waits for it
    // up to `timeout` the first time and remembers it. Throws std::runtime_error, with the
    // child's output, when no such line came.
    const ListenAddress& listen_address(std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // Sends `sig` to the child; nothing once it has been reaped (the signal goes through a pidfd,
    // so it can never reach another process that got the same pid).
    void signal(int sig);
    // Writes to the child's standard input (the open pipe; see ProcessOptions::stdin_text).
    // Returns false when it cannot (closed, or the child has closed its end).
    bool write_stdin(std::string_view text);
    void close_stdin();

    // Waits for the child's end: its result (output included), or nullopt on timeout.
    std::optional<ProcessResult> wait_exit(std::chrono::milliseconds timeout);
    // Closes standard input and waits for the child's end; kills it (SIGKILL, timed_out set) when
    // it has not ended by then.
    ProcessResult finish(std::chrono::milliseconds timeout = std::chrono::seconds(30));

private:
    void reader();
    std::optional<OutputLine> wait_for_line_where(const std::function<bool(std::string_view)>& match,
                                                  std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int pidfd_ = -1;
    int stdin_fd_ = -1;  // the open pipe, written by the caller
    int feed_fd_ = -1;   // the pipe for options.stdin_text, written by the reader
    std::string feed_;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::optional<TempDir> temp_home_;
    std::chrono::steady_clock::time_point started_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_;
    std::vector<std::chrono::steady_clock::time_point> out_line_at_;  // arrival of each '\n' in out_
    std::string err_;
    bool ended_ = false;  // the child was reaped and its output closed
    ProcessResult result_;
    std::optional<ListenAddress> listen_;
    std::thread thread_;
};

// ---- probes ---------------------------------------------------------------------------------------

// How often `needle` occurs in `text`.
std::size_t count_of(std::string_view text, std::string_view needle);

// The open descriptors of a live process (entries of /proc/<pid>/fd).
std::size_t open_fd_count(pid_t pid);
// The live (not yet ended) child processes of `pid`.
std::vector<pid_t> child_pids(pid_t pid);
// The live processes (zombies left out) whose working directory is `dir`: a workspace's processes,
// wherever their parent is.
std::vector<pid_t> processes_in(const std::filesystem::path& dir);
// Waits until exactly `count` processes are in `dir` (a killed process takes a moment to end, a
// started one to appear) and returns them, or what is there when the timeout passes.
std::vector<pid_t> wait_for_processes_in(const std::filesystem::path& dir, std::size_t count,
                                         std::chrono::milliseconds timeout);

}  // namespace ostrad::test
