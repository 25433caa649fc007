// A long-running child process for black-box tests (the daemon, a relay peer): started with the
// same controlled environment as run_process, its standard output and error collected by a thread
// of its own while the test waits for lines, sends signals and inspects the child's /proc entry.
// Its standard input stays an open pipe until close_stdin() or the end of the object, so a peer
// that serves "until standard input closes" ends with the test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <sys/types.h>

#include "e2e/run_process.hpp"

namespace ostrad::test {

class BackgroundProcess {
public:
    // Starts `program`; `options.stdin_text` and `options.timeout` are not used. Throws
    // std::system_error when the child cannot be started.
    BackgroundProcess(const std::filesystem::path& program, const ProcessOptions& options);
    // Kills the child (SIGKILL) if it still runs, reaps it and stops the reader.
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    pid_t pid() const noexcept { return pid_; }

    // Everything written so far.
    std::string out() const;
    std::string err() const;

    // Waits until `ready(out)` holds for the standard output collected so far, or the child has
    // ended and closed its output, or the timeout passes. Returns whether it held.
    bool wait_for_out(const std::function<bool(const std::string&)>& ready, std::chrono::milliseconds timeout);
    // Waits until standard output holds `needle` at least `count` times.
    bool wait_for_count(std::string_view needle, std::size_t count, std::chrono::milliseconds timeout);

    void signal(int sig);
    void close_stdin();

    // Waits for the child's end: its result (output included), or nullopt on timeout.
    std::optional<ProcessResult> wait_exit(std::chrono::milliseconds timeout);

private:
    void reader();

    pid_t pid_ = -1;
    int pidfd_ = -1;
    int stdin_fd_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::optional<TempDir> temp_home_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_;
    std::string err_;
    bool ended_ = false;  // the child was reaped and its output closed
    ProcessResult result_;
    std::thread thread_;
};

// How often `needle` occurs in `text`.
std::size_t count_of(std::string_view text, std::string_view needle);

// The open descriptors of a live process (entries of /proc/<pid>/fd).
std::size_t open_fd_count(pid_t pid);
// The live (not yet ended) child processes of `pid`.
std::vector<pid_t> child_pids(pid_t pid);

}  // namespace ostrad::test
