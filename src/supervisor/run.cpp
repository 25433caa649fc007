#include "supervisor/run.hpp"

#include <cerrno>
#include <charconv>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "common/cancellation.hpp"
#include "common/log.hpp"
#include "common/memory.hpp"
#include "supervisor/session.hpp"
#include "supervisor/shutdown.hpp"
#include "host/update.hpp"
#include "sandbox/process_backend.hpp"
#include "wsproto/control.hpp"

namespace ostrad {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kCommandsTarget = "ostrad::commands";
constexpr std::string_view kSupervisorTarget = "ostrad::supervisor";

DaemonError last_io_error() { return DaemonError::io(OsError::last()); }

void close_fd(int fd) noexcept {
    if (fd >= 0) ::close(fd);
}

}  // namespace

// ---- single-instance lock ----------------------------------------------------------------------

expected<void, DaemonError> write_pid(int fd) {
    while (::ftruncate(fd, 0) != 0) {
        if (errno != EINTR) return unexpected(last_io_error());
    }
    if (::lseek(fd, 0, SEEK_SET) < 0) return unexpected(last_io_error());

    char text[24];
    auto [end, ec] = std::to_chars(text, text + sizeof text - 1, static_cast<long long>(::getpid()));
    if (ec != std::errc{}) return unexpected(DaemonError::io(OsError::from_errno(static_cast<int>(ec))));
    *end++ = '\n';
    const char* p = text;
    while (p < end) {
        const ssize_t n = ::write(fd, p, static_cast<std::size_t>(end - p));
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(last_io_error());
        }
        p += n;
    }
    return {};
}

expected<PidFileLock, DaemonError> PidFileLock::acquire(const std::filesystem::path& data_dir) {
    auto path = data_dir / PID_FILE_NAME;
    // Never truncated here: while another instance holds the lock, its pid must stay readable.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) return unexpected(last_io_error());
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EINTR) continue;
        close_fd(fd);
        if (err == EWOULDBLOCK) return unexpected(DaemonError::already_running());
        return unexpected(DaemonError::io_errno(err));
    }
    PidFileLock lock(fd, std::move(path));
    if (auto w = write_pid(lock.fd_); !w) return unexpected(std::move(w).error());  // lock released
    OSTRAD_INFO(kCommandsTarget, "single-instance lock acquired", {"pidfile", lock.path_});
    return lock;
}

PidFileLock& PidFileLock::operator=(PidFileLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

void PidFileLock::release() noexcept {
    if (fd_ < 0) return;
    ::flock(fd_, LOCK_UN);
    close_fd(fd_);
    fd_ = -1;
}

// ---- what the sessions borrow ------------------------------------------------------------------

expected<Identity, DaemonError> load_or_generate_identity(const std::filesystem::path& identity_path) {
    struct stat st {};
    if (::stat(identity_path.c_str(), &st) != 0) {
        // Whatever the reason (no file, an unsearchable directory, ...), the dev path must still
        // work without enrollment: use a key that exists for this run only.
        OSTRAD_WARN(kSupervisorTarget,
                    "no identity key on disk; generating an ephemeral dev identity (run `ostrad enroll` to persist a "
                    "real one)",
                    {"path", identity_path});
        auto generated = Identity::generate();
        if (!generated) return unexpected(generate_identity_context(generated.error()));
        return std::move(*generated);
    }
    auto loaded = Identity::load(identity_path);
    if (!loaded) return unexpected(load_identity_context(loaded.error()));
    return std::move(*loaded);
}

std::optional<TaskHandle> start_auto_update(const Config& config, const asio::any_io_executor& ex,
                                            std::shared_ptr<update::SwapGuard> swap_guard) {
    if (!config.auto_update) {
        OSTRAD_INFO(kSupervisorTarget, "auto-update disabled (config.auto_update = false)");
        return std::nullopt;
    }
    if (config.uses_dev_relay()) {
        OSTRAD_INFO(kSupervisorTarget, "auto-update skipped in dev (mock/--dev relay)");
        return std::nullopt;
    }
    OSTRAD_INFO(kSupervisorTarget, "auto-update enabled; periodic self-update task started",
                {"manifest", config.update_manifest_url}, {"interval_secs", config.update_check_interval_secs});
    auto task = update::auto_update_task(config.update_manifest_url, config.update_check_interval_secs,
                                         std::move(swap_guard));
    return spawn_task(ex, std::move(task), "auto-update");
}

DaemonError audit_open_error(const LogError& err) { return DaemonError::other("open audit log: " + err.to_string()); }

expected<void, DaemonError> apply_run_overrides(Config& config, const console::RunArgs& args) {
    if (args.relay_url) config.relay_url = *args.relay_url;
    if (args.dev) config.dev = true;
    if (args.relay_url || args.dev) return config.validate();
    return {};
}

// ---- the reconnect loop ------------------------------------------------------------------------

std::chrono::seconds next_reconnect_delay(std::chrono::seconds current) noexcept {
    return current >= MAX_RECONNECT_DELAY / 2 ? MAX_RECONNECT_DELAY : current * 2;
}

asio::awaitable<void> wait_reconnect_delay(std::chrono::seconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
}

namespace {

// One pass's session with anything it throws turned into a failed session. The race below only
// cancels the other side when one side completes without an exception, so a session that threw
// would otherwise park the loop until a signal; a failure must be retried instead. (When the
// signal wins, the session's cancellation lands here too, and the value is ignored.)
asio::awaitable<expected<SessionEnd, DaemonError>> guarded_session(const SessionRunner& session) {
    try {
        auto pass = session();
        co_return co_await std::move(pass);
    } catch (const boost::system::system_error& e) {
        if (is_cancellation(e.code())) co_return unexpected(cancelled_daemon_error());
        co_return unexpected(DaemonError::other(e.what()));
    } catch (const std::exception& e) {
        co_return unexpected(DaemonError::other(e.what()));
    }
}

}  // namespace

asio::awaitable<void> reconnect_loop(SessionRunner session, ReconnectWait wait) {
    using namespace asio::experimental::awaitable_operators;
    auto delay = INITIAL_RECONNECT_DELAY;
    for (;;) {
        // Named first: g++ 12 may destroy temporaries of a co_await expression twice.
        auto stop = shutdown_signal();
        auto pass = guarded_session(session);
        auto race = std::move(stop) || std::move(pass);
        auto outcome = co_await std::move(race);
        if (outcome.index() == 0) co_return;  // the session is dropped where it stands
        auto& ended = std::get<1>(outcome);
        const auto backoff_secs = static_cast<long long>(delay.count());
        if (ended) {
            if (*ended == SessionEnd::Shutdown) co_return;
            OSTRAD_WARN(kSupervisorTarget, "tunnel down; reconnecting", {"backoff_secs", backoff_secs});
        } else if (is_cancellation(ended.error())) {
            co_return;  // the session was dropped where it stood, which only a shutdown does
        } else {
            OSTRAD_ERROR(kSupervisorTarget, "session error; retrying", {"error", ended.error().to_string()},
                         {"backoff_secs", backoff_secs});
        }

        auto stop_waiting = shutdown_signal();
        auto pause = wait(delay);
        auto wait_race = std::move(stop_waiting) || std::move(pause);
        auto waited = co_await std::move(wait_race);
        if (waited.index() == 0) co_return;
        // What the last session allocated and freed (streams, buffers, workspaces) goes back to
        // the system before the next one starts.
        return_free_memory();
        delay = next_reconnect_delay(delay);
    }
}

// ---- run_supervisor ----------------------------------------------------------------------------

asio::awaitable<expected<void, DaemonError>> run_supervisor_with(Config config, SupervisorHooks hooks) {
    if (auto v = config.validate(); !v) co_return unexpected(std::move(v).error());

    auto identity = load_or_generate_identity(config.identity_path);
    if (!identity) co_return unexpected(std::move(identity).error());

    sandbox::ProcessBackend::force_process_backend();
    std::shared_ptr<sandbox::SandboxBackend> backend = sandbox::new_process_backend();

    auto audit_log = AuditLog::open(config.audit_log_path);
    if (!audit_log) co_return unexpected(audit_open_error(audit_log.error()));  // identity wiped, backend released

    OSTRAD_INFO(kSupervisorTarget, "supervisor initialized",
                {"tier", wsproto::isolation_tier_name(wsproto::isolation_tier_from_backend(backend->tier()))},
                {"relay", config.relay_url}, {"mode", isolation_mode_name(config.mode)});

    const auto swap_guard = std::make_shared<update::SwapGuard>();
    auto auto_update = start_auto_update(config, co_await asio::this_coro::executor, swap_guard);

    SupervisorContext ctx{std::move(config), std::move(backend), std::move(*identity), std::move(*audit_log)};

    SessionRunner session;
    if (hooks.session) {
        session = [&ctx, run = std::move(hooks.session)] { return run(ctx); };
    } else {
        session = [&ctx] { return run_session(ctx); };
    }
    ReconnectWait wait = hooks.wait ? std::move(hooks.wait) : ReconnectWait(&wait_reconnect_delay);
    auto reconnecting = reconnect_loop(std::move(session), std::move(wait));
    co_await std::move(reconnecting);

    // The shutdown sequence.
    if (auto_update) {
        auto_update->abort();  // not awaited: it stops at its next suspension point
        auto_update.reset();
        // A swap may be running on its own thread, which the process's exit cuts short wherever
        // it is: its temporary file goes now, and no rename happens any more, so the executable
        // stays whole and nothing is left beside it. This waits at most for one rename.
        swap_guard->abandon();
    }
    OSTRAD_INFO(kSupervisorTarget, "supervisor shut down cleanly");
    // The backend goes first so that every workspace process still attached to it has ended
    // before the caller lets go of the pid-file lock; the identity's seed is wiped and the audit
    // log closed as the context goes.
    ctx.backend.reset();
    co_return expected<void, DaemonError>{};
}

// ---- the command -------------------------------------------------------------------------------

namespace {

struct LockedConfig {
    Config config;
    PidFileLock lock;
};

// Steps up to the single-instance lock: load, overrides, data directory, lock.
expected<LockedConfig, DaemonError> load_and_lock(const std::filesystem::path& config_path,
                                                 const console::RunArgs& args) {
    auto config = Config::load(config_path);
    if (!config) return unexpected(std::move(config).error());
    if (auto o = apply_run_overrides(*config, args); !o) return unexpected(std::move(o).error());

    std::error_code ec;
    std::filesystem::create_directories(config->data_dir, ec);
    if (ec) return unexpected(DaemonError::io_errno(ec.value()));

    auto lock = PidFileLock::acquire(config->data_dir);
    if (!lock) return unexpected(std::move(lock).error());
    return LockedConfig{std::move(*config), std::move(*lock)};
}

}  // namespace

asio::awaitable<console::CommandResult> run_supervisor(std::filesystem::path config_path, console::RunArgs args) {
    // Listening from the very start: a signal that arrives during start-up must not kill the
    // process by its default action, and must still stop it once the loop runs.
    install_shutdown_listener();

    auto locked = load_and_lock(config_path, args);
    if (!locked) co_return unexpected(std::move(locked).error());
    // The lock outlives everything run_supervisor_with holds: it is released last, on every path.
    auto serving = run_supervisor_with(std::move(locked->config));
    auto served = co_await std::move(serving);
    if (!served) co_return unexpected(std::move(served).error());
    co_return console::CommandOutput::printed();
}

}  // namespace ostrad
