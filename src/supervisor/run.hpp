// `ostrad run`: the daemon's long-running mode.
//
// The command loads the configuration, applies its two options for this run, takes the
// single-instance lock on the data directory, prepares what every relay session borrows (identity,
// sandbox backend, open audit log), starts the periodic self-update, and then serves the relay one
// session after another, with a growing delay between attempts, until SIGINT or SIGTERM. It then
// shuts down in a fixed order and succeeds.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/async.hpp"
#include "common/errors.hpp"
#include "common/expected.hpp"
#include "common/identity.hpp"
#include "console/args.hpp"
#include "host/config.hpp"
#include "supervisor/context.hpp"

namespace ostrad::update {
class SwapGuard;
}

namespace ostrad {

// The pid file's name inside the data directory.
inline constexpr std::string_view PID_FILE_NAME = "ostrad.pid";

// The reconnect delay: 1 second before the second session, doubled after every wait, at most 30
// seconds, never reset by a long session.
inline constexpr std::chrono::seconds INITIAL_RECONNECT_DELAY{1};
inline constexpr std::chrono::seconds MAX_RECONNECT_DELAY{30};

// The open pid file with an exclusive advisory lock (flock) on it, held for the whole run.
// Releasing it unlocks and then closes the file; the file itself stays on disk with the last pid.
class PidFileLock {
public:
    // Opens (creating, never truncating) "ostrad.pid" in `data_dir`, locks it without waiting,
    // then writes this process's id into it. AlreadyRunning when another open file holds the lock
    // (the file is then left untouched); DaemonError::Io for every other failure.
    static expected<PidFileLock, DaemonError> acquire(const std::filesystem::path& data_dir);

    PidFileLock(PidFileLock&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }
    PidFileLock& operator=(PidFileLock&& other) noexcept;
    PidFileLock(const PidFileLock&) = delete;
    PidFileLock& operator=(const PidFileLock&) = delete;
    ~PidFileLock() { release(); }

    const std::filesystem::path& path() const noexcept { return path_; }
    int fd() const noexcept { return fd_; }

private:
    PidFileLock(int fd, std::filesystem::path path) noexcept : fd_(fd), path_(std::move(path)) {}
    void release() noexcept;

    int fd_ = -1;
    std::filesystem::path path_;
};

// Replaces the content of the open file `fd` with this process's id in decimal and "\n".
expected<void, DaemonError> write_pid(int fd);

// The key at `identity_path`, or, when the file's metadata cannot be read for any reason, a fresh
// key that lives in memory only (logged as a WARN naming the path; nothing is written).
expected<Identity, DaemonError> load_or_generate_identity(const std::filesystem::path& identity_path);

// Starts the periodic self-update task on `ex` unless the configuration turns it off or the run
// uses the dev relay; logs the choice either way. The handle is present only when a task started.
// The task's swaps follow `swap_guard`, which the shutdown sequence abandons.
std::optional<TaskHandle> start_auto_update(const Config& config, const boost::asio::any_io_executor& ex,
                                            std::shared_ptr<update::SwapGuard> swap_guard = nullptr);

// DaemonError::Other "open audit log: {}" around the LogError's text.
DaemonError audit_open_error(const LogError& err);

// The delay after `current`: doubled, capped at MAX_RECONNECT_DELAY.
std::chrono::seconds next_reconnect_delay(std::chrono::seconds current) noexcept;

// Applies the run's --relay-url and --dev to the loaded configuration (never to the file) and
// validates the result when either was given.
expected<void, DaemonError> apply_run_overrides(Config& config, const console::RunArgs& args);

// One session pass, and the wait between two passes. Both are replaceable so that the reconnect
// loop can be driven without a relay and without real delays.
using SessionRunner = std::function<boost::asio::awaitable<expected<SessionEnd, DaemonError>>()>;
using ReconnectWait = std::function<boost::asio::awaitable<void>(std::chrono::seconds)>;

// Waits `delay` on a steady timer of the calling coroutine's executor (cancellable).
boost::asio::awaitable<void> wait_reconnect_delay(std::chrono::seconds delay);

// Serves sessions until a shutdown: each pass races a fresh shutdown_signal() against
// `session()`; a session that ends with TunnelDown or fails is logged and followed, after the
// current delay (itself raced against the signal), by the next pass. Returns when the signal wins
// a race or a session ends with Shutdown.
boost::asio::awaitable<void> reconnect_loop(SessionRunner session, ReconnectWait wait);

// What run_supervisor_with calls for each pass and between passes (run_session and wait_reconnect_delay
// unless replaced).
struct SupervisorHooks {
    std::function<boost::asio::awaitable<expected<SessionEnd, DaemonError>>(SupervisorContext&)> session;
    ReconnectWait wait;
};

// The `run` command: loads and locks the configuration, then run_supervisor_with.
boost::asio::awaitable<console::CommandResult> run_supervisor(std::filesystem::path config, console::RunArgs args);

// Everything from the identity to the end of the shutdown sequence, for a configuration that the
// run command has loaded and locked: validation, identity, backend, audit log, auto-update,
// the reconnect loop, the shutdown sequence. Fails only before the reconnect loop starts.
boost::asio::awaitable<expected<void, DaemonError>> run_supervisor_with(Config config, SupervisorHooks hooks = {});

}  // namespace ostrad
