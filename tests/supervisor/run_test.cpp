/*
 * Tests the run command of the daemon: the single-instance pid-file lock, loading or generating
 * the identity, audit-log and override errors, the choice to start auto-update, the reconnect loop
 * and the supervisor's start-up and shutdown. LogCapture points logging at an in-memory file and
 * reads lines back without their time stamps, so tests can compare exact lines. The RunCommand
 * fixture clears the process-wide shutdown latch before and after each test, since several tests
 * trigger it. ScriptedSessions feeds reconnect_loop a queue of outcomes, and once the queue is
 * empty it triggers shutdown and parks, so the loop has to end through its signal race. The
 * supervisor tests pass SupervisorHooks for the session and the wait, so no relay is involved.
 */
#include "supervisor/run.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <deque>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/log.hpp"
#include "sandbox/backend.hpp"
#include "supervisor/shutdown.hpp"
#include "support/child_process.hpp"
#include "support/run_await.hpp"
#include "support/temp_dir.hpp"

namespace ostrad {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Log lines written to an in-memory file, read back with their time stamps cut off.
class LogCapture {
public:
    // memfd_create gives an anonymous file that lives only in memory. The logger is pointed at its
    // descriptor with the chosen level filter.
    explicit LogCapture(const char* filter = "debug") : fd_(::memfd_create("log", MFD_CLOEXEC)) {
        log::init_logging_for_test(filter, false, fd_);
    }
    ~LogCapture() {
        // Logging is sent back to fd 2 before the memfd is closed, so no later log call writes to
        // a closed descriptor.
        log::init_logging_for_test("", false, 2);
        ::close(fd_);
    }
    // Every line without its time stamp ("LEVEL target: message fields").
    std::vector<std::string> lines() const {
        // The size comes from seeking to the end. pread from offset 0 then reads everything
        // regardless of the file offset.
        std::string all(static_cast<std::size_t>(::lseek(fd_, 0, SEEK_END)), '\0');
        (void)::pread(fd_, all.data(), all.size(), 0);
        std::vector<std::string> out;
        std::size_t start = 0;
        while (start < all.size()) {
            auto end = all.find('\n', start);
            std::string line = all.substr(start, end - start);
            // cut is the first non-space after the first space, which drops the time stamp and its
            // padding. For example, "<stamp>  WARN t: m" becomes "WARN t: m". Each line is
            // expected to contain a space.
            const auto cut = line.find_first_not_of(' ', line.find(' '));
            out.push_back(line.substr(cut));
            start = end + 1;
        }
        return out;
    }

private:
    int fd_;
};

// Every test starts and ends with the process-wide shutdown latch clear.
class RunCommand : public ::testing::Test {
protected:
    void SetUp() override {
        // The listener is installed before the latch is reset, so a test starts with signals wired
        // and no shutdown pending.
        install_shutdown_listener();
        reset_shutdown_for_test();
    }
    void TearDown() override { reset_shutdown_for_test(); }
};

// ---- pid file ----------------------------------------------------------------------------------

std::string own_pid_line() { return std::to_string(::getpid()) + "\n"; }

TEST_F(RunCommand, PidFileLockWritesThePidAndKeepsOutASecondHolder) {
    TempDir dir;
    const auto pid_path = dir / "ostrad.pid";
    write_file(pid_path, "1234567890123456789\nstale\n");  // longer than a pid: must be cut
    {
        LogCapture logs;
        auto first = PidFileLock::acquire(dir.path());
        ASSERT_TRUE(first) << first.error().to_string();
        EXPECT_EQ(first->path(), pid_path);
        // Content longer than a pid must be truncated, leaving exactly this process's pid and a
        // newline.
        EXPECT_EQ(read_file(pid_path), own_pid_line());
        EXPECT_EQ(logs.lines(), std::vector<std::string>{"INFO ostrad::commands: single-instance lock acquired pidfile=" +
                                                          pid_path.string()});

        // The lock belongs to the open file, so a second open in this process contends like a
        // second daemon would. It must not touch the holder's file.
        write_file(pid_path, "4242\n");
        // The second acquire must fail with AlreadyRunning and leave the "4242" written above as
        // it is.
        auto second = PidFileLock::acquire(dir.path());
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().kind(), DaemonError::Kind::AlreadyRunning);
        EXPECT_EQ(second.error().to_string(), "another instance is already running");
        EXPECT_EQ(read_file(pid_path), "4242\n");
    }
    // Released: the file stays with its content and anyone can lock it again.
    EXPECT_EQ(read_file(pid_path), "4242\n");
    // Once the first lock is destroyed, a plain non-blocking flock on the file succeeds, which
    // shows the lock was released.
    const int fd = ::open(pid_path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
    auto again = PidFileLock::acquire(dir.path());
    ASSERT_TRUE(again);
    // A fresh acquire rewrites the file with this process's pid.
    EXPECT_EQ(read_file(pid_path), own_pid_line());
}

TEST_F(RunCommand, PidFileFailuresAreIoErrors) {
    TempDir dir;
    auto missing = PidFileLock::acquire(dir / "no-such-dir");
    ASSERT_FALSE(missing);
    // The error text carries the OS message and its errno number.
    EXPECT_EQ(missing.error().to_string(), "io error: No such file or directory (os error 2)");

    // A pid file that cannot be truncated (opened read-only) fails write_pid with the OS text.
    write_file(dir / "ro", "x");
    const int ro = ::open((dir / "ro").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ro, 0);
    // write_pid takes a raw descriptor, so its failure can be tested apart from the lock. A
    // read-only descriptor makes it fail with EINVAL.
    auto w = write_pid(ro);
    ::close(ro);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind(), DaemonError::Kind::Io);
    EXPECT_EQ(w.error().to_string(), "io error: Invalid argument (os error 22)");
}

// ---- identity, audit log, overrides ------------------------------------------------------------

TEST_F(RunCommand, MissingKeyFileGivesAnInMemoryKeyAndWritesNothing) {
    TempDir dir;
    const auto key = dir / "keys" / "identity.pem";
    LogCapture logs;
    auto id = load_or_generate_identity(key);
    ASSERT_TRUE(id) << id.error().to_string();
    // Nothing is written, not even the missing keys directory.
    EXPECT_FALSE(std::filesystem::exists(dir / "keys"));
    EXPECT_EQ(logs.lines(),
              std::vector<std::string>{"WARN ostrad::supervisor: no identity key on disk; generating an ephemeral dev "
                                       "identity (run `ostrad enroll` to persist a real one) path=" +
                                       key.string()});
    auto other = load_or_generate_identity(key);
    ASSERT_TRUE(other);
    // A second call yields a different key, so the in-memory identity is neither saved nor reused.
    EXPECT_NE(id->public_key(), other->public_key()) << "a fresh key each time";
}

TEST_F(RunCommand, PresentKeyFileIsLoadedOrRefused) {
    TempDir dir;
    const auto key = dir / "identity.pem";
    auto made = Identity::generate();
    ASSERT_TRUE(made);
    ASSERT_TRUE(made->save(key));
    auto loaded = load_or_generate_identity(key);
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_EQ(loaded->public_key(), made->public_key());

    // The same key file is refused once it is made readable by group and others, with an error
    // prefixed "load identity: ".
    ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
    auto refused = load_or_generate_identity(key);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().to_string().starts_with("load identity: ")) << refused.error().to_string();
}

TEST_F(RunCommand, AuditOpenErrorWrapsTheLogError) {
    TempDir dir;
    auto opened = AuditLog::open(dir / "missing" / "audit.log");
    ASSERT_FALSE(opened);
    // audit_open_error puts "open audit log: " in front of the AuditLog error's own text.
    EXPECT_EQ(audit_open_error(opened.error()).to_string(),
              "open audit log: io error: No such file or directory (os error 2)");
}

// A minimal config that passes validate(). per_ws_mem_bytes is 4 GiB (4 × 1024³).
Config valid_config(const std::filesystem::path& dir) {
    Config c;
    c.relay_url = "wss://relay.example";
    c.data_dir = dir / "data";
    c.identity_path = dir / "identity.pem";
    c.audit_log_path = dir / "audit.log";
    c.max_workspaces = 4;
    c.per_ws_cpus = 2;
    c.per_ws_mem_bytes = 4294967296;
    return c;
}

TEST_F(RunCommand, OverridesApplyForThisRunAndAreValidated) {
    TempDir dir;
    auto c = valid_config(dir.path());
    ASSERT_TRUE(c.validate());

    // Empty RunArgs leave the relay URL and the dev flag as they were.
    ASSERT_TRUE(apply_run_overrides(c, console::RunArgs{}));
    EXPECT_EQ(c.relay_url, "wss://relay.example");
    EXPECT_FALSE(c.dev);

    ASSERT_TRUE(apply_run_overrides(c, console::RunArgs{"mock://x", true}));
    EXPECT_EQ(c.relay_url, "mock://x");
    EXPECT_TRUE(c.dev);

    auto bad = apply_run_overrides(c, console::RunArgs{"http://relay.example", false});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), DaemonError::Kind::Config);
}

// ---- auto-update choice ------------------------------------------------------------------------

TEST_F(RunCommand, AutoUpdateStartsOnlyOutsideDev) {
    struct Case {
        bool auto_update;
        bool dev;
        const char* relay;
        const char* line;  // nullptr: the "enabled" line
    };
    const Case cases[] = {
        {false, true, "mock://dev", "INFO ostrad::supervisor: auto-update disabled (config.auto_update = false)"},
        {true, true, "wss://relay.example", "INFO ostrad::supervisor: auto-update skipped in dev (mock/--dev relay)"},
        {true, false, "mock://", "INFO ostrad::supervisor: auto-update skipped in dev (mock/--dev relay)"},
        {true, false, "MOCK://dev", nullptr},
        {true, false, "mock:/dev", nullptr},
        {true, false, "wss://relay.example", nullptr},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto config = valid_config(dir.path());
        config.auto_update = c.auto_update;
        config.dev = c.dev;
        config.relay_url = c.relay;
        // An hour-long interval keeps the first check far away, so poll() below runs nothing that
        // finishes the task.
        config.update_check_interval_secs = 3600;
        LogCapture logs("info");
        asio::io_context io;
        auto handle = start_auto_update(config, io.get_executor());
        if (c.line) {
            EXPECT_FALSE(handle) << c.relay;
            EXPECT_EQ(logs.lines(), std::vector<std::string>{c.line}) << c.relay;
        } else {
            ASSERT_TRUE(handle) << c.relay;
            EXPECT_EQ(logs.lines(), std::vector<std::string>{
                                        "INFO ostrad::supervisor: auto-update enabled; periodic self-update task "
                                        "started manifest=" + config.update_manifest_url + " interval_secs=3600"});
            // poll() runs only ready handlers and returns, so the task must still be waiting
            // afterwards.
            io.poll();
            EXPECT_FALSE(handle->finished()) << "the first check is one period away";
            handle->abort();
            // After abort, the context runs for up to 5 s so the task can observe its cancellation
            // and finish.
            io.run_for(5s);
            EXPECT_TRUE(handle->finished());
        }
    }
}

// ---- reconnect loop ----------------------------------------------------------------------------

asio::awaitable<void> park_forever() {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(24));
    co_await t.async_wait(asio::use_awaitable);
}

using Outcome = expected<SessionEnd, DaemonError>;

// A scripted session: each pass takes the next outcome; when the script is empty it asks for a
// shutdown and parks, so the loop must end through its signal race.
struct ScriptedSessions {
    std::deque<Outcome> script;
    int passes = 0;
    bool parked_session_unwound = false;

    SessionRunner runner() {
        return [this]() -> asio::awaitable<Outcome> {
            // Counts every call, including the final one that parks.
            ++passes;
            if (!script.empty()) {
                auto next = std::move(script.front());
                script.pop_front();
                co_return next;
            }
            struct Unwound {
                bool& flag;
                // The destructor runs when the coroutine frame is destroyed, so the flag shows the
                // loop dropped the parked session rather than leaving it suspended.
                ~Unwound() { flag = true; }
            } guard{parked_session_unwound};
            // The shutdown is triggered before parking, so the loop has to notice the signal while
            // this session never returns.
            trigger_shutdown_for_test();
            co_await park_forever();
            co_return SessionEnd::TunnelDown;
        };
    }
};

TEST_F(RunCommand, DelaysGrowToThirtySecondsAndAreNeverReset) {
    ScriptedSessions s;
    for (int i = 0; i < 8; ++i) {
        // TunnelDown and an error alternate. Both kinds advance the same backoff, so a TunnelDown
        // after an error does not reset it.
        if (i % 2 == 0) s.script.push_back(SessionEnd::TunnelDown);
        else s.script.push_back(unexpected(DaemonError::config("no enrolled daemon id")));
    }
    std::vector<long long> waited;
    LogCapture logs("info");
    test::run_await(reconnect_loop(s.runner(), [&](std::chrono::seconds d) -> asio::awaitable<void> {
        waited.push_back(d.count());
        co_return;
    }));
    // Delays double from 1 second (1, 2, 4, 8, 16) and then stay capped at 30. There are 8 waits
    // for 8 failed passes.
    EXPECT_EQ(waited, (std::vector<long long>{1, 2, 4, 8, 16, 30, 30, 30}));
    // 9 passes: the 8 scripted outcomes plus the parked one that loses to the signal.
    EXPECT_EQ(s.passes, 9);
    EXPECT_TRUE(s.parked_session_unwound) << "the session that lost the race is dropped";
    const auto lines = logs.lines();
    // One line per failed pass. The parked pass logs nothing.
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0], "WARN ostrad::supervisor: tunnel down; reconnecting backoff_secs=1");
    EXPECT_EQ(lines[1], "ERROR ostrad::supervisor: session error; retrying error=\"config error: no enrolled daemon "
                        "id\" backoff_secs=2");
    EXPECT_EQ(lines[7], "ERROR ostrad::supervisor: session error; retrying error=\"config error: no enrolled daemon "
                        "id\" backoff_secs=30");
}

TEST_F(RunCommand, SessionEndingWithShutdownStopsTheLoopWithoutWaiting) {
    ScriptedSessions s;
    s.script = {SessionEnd::TunnelDown, SessionEnd::Shutdown};
    int waits = 0;
    // The wait hook records the delay and returns at once, so the test takes no real time.
    test::run_await(reconnect_loop(s.runner(), [&](std::chrono::seconds) -> asio::awaitable<void> {
        ++waits;
        co_return;
    }));
    // A session that returns Shutdown ends the loop with no further wait: the one wait follows the
    // earlier TunnelDown.
    EXPECT_EQ(s.passes, 2);
    EXPECT_EQ(waits, 1);
}

TEST_F(RunCommand, SignalDuringTheWaitEndsTheLoopAtOnce) {
    ScriptedSessions s;
    s.script = {SessionEnd::TunnelDown};
    const auto start = std::chrono::steady_clock::now();
    // The real wait: an hour, cut short by the signal.
    test::run_await(reconnect_loop(s.runner(), [](std::chrono::seconds) -> asio::awaitable<void> {
        trigger_shutdown_for_test();
        // The signal is already set when the real one-hour wait starts, so the wait must return at
        // once.
        co_await wait_reconnect_delay(std::chrono::hours(1));
    }));
    EXPECT_EQ(s.passes, 1) << "no session after the signal";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(RunCommand, ASessionThatThrowsIsRetriedLikeAFailedOne) {
    int passes = 0;
    LogCapture logs("info");
    SessionRunner session = [&]() -> asio::awaitable<Outcome> {
        // The exception is treated like a failed session. It is logged with its what() text and
        // retried after a 1 second backoff.
        if (++passes == 1) throw std::runtime_error("boom");
        co_return SessionEnd::Shutdown;
    };
    test::run_await(reconnect_loop(session, [](std::chrono::seconds) -> asio::awaitable<void> { co_return; }));
    EXPECT_EQ(passes, 2);
    EXPECT_EQ(logs.lines(),
              std::vector<std::string>{"ERROR ostrad::supervisor: session error; retrying error=boom backoff_secs=1"});
}

TEST_F(RunCommand, TheRealWaitHonoursItsDelay) {
    const auto start = std::chrono::steady_clock::now();
    test::run_await(wait_reconnect_delay(1s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
}

// ---- start-up and shutdown ---------------------------------------------------------------------

TEST_F(RunCommand, SupervisorStartsServesAndShutsDownInOrder) {
    TempDir dir;
    auto config = valid_config(dir.path());
    config.auto_update = false;
    LogCapture logs("info");
    int sessions = 0;
    bool saw_context = false;
    SupervisorHooks hooks;
    hooks.session = [&](SupervisorContext& ctx) -> asio::awaitable<Outcome> {
        // Checks that the session gets the given config, an open audit log and a tier-0 backend.
        saw_context = ctx.config.relay_url == "wss://relay.example" && ctx.backend && ctx.backend->tier() == 0 &&
                      ctx.audit_log.fd() >= 0;
        // The first pass reports TunnelDown and the second Shutdown, so the loop waits once and
        // then stops.
        co_return Outcome(++sessions == 1 ? SessionEnd::TunnelDown : SessionEnd::Shutdown);
    };
    hooks.wait = [](std::chrono::seconds) -> asio::awaitable<void> { co_return; };
    auto r = test::run_await(run_supervisor_with(config, std::move(hooks)));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(saw_context);
    EXPECT_TRUE(std::filesystem::exists(config.audit_log_path));
    EXPECT_FALSE(std::filesystem::exists(config.identity_path)) << "the in-memory key is never written";
    const auto lines = logs.lines();
    // The five lines come in start-up order: the identity warning, initialization, the auto-update
    // choice, one reconnect and the clean shutdown.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_TRUE(lines[0].starts_with("WARN ostrad::supervisor: no identity key on disk"));
    EXPECT_EQ(lines[1], "INFO ostrad::supervisor: supervisor initialized tier=Process relay=wss://relay.example "
                        "mode=Userspace");
    EXPECT_EQ(lines[2], "INFO ostrad::supervisor: auto-update disabled (config.auto_update = false)");
    EXPECT_EQ(lines[3], "WARN ostrad::supervisor: tunnel down; reconnecting backoff_secs=1");
    EXPECT_EQ(lines[4], "INFO ostrad::supervisor: supervisor shut down cleanly");
}

// A shutdown signal that wins the race against a session drops it where it stands; its workspace,
// whose command started a background child (a plain fork, in the command's group), leaves no
// process behind once the shutdown sequence has released the backend.
TEST_F(RunCommand, ShutdownLeavesNoWorkspaceProcess) {
    TempDir dir;
    auto config = valid_config(dir.path());
    config.auto_update = false;
    const auto work_dir = dir / "data" / "workspaces" / "ws-1";
    LogCapture logs("info");
    SupervisorHooks hooks;
    hooks.session = [&](SupervisorContext& ctx) -> asio::awaitable<Outcome> {
        sandbox::SandboxSpec spec;
        // The shell starts one sleep in the background and replaces itself with another, giving
        // the workspace a child outside the command itself.
        spec.argv = {"/bin/sh", "-c", "sleep 300 & exec sleep 300"};
        spec.work_dir = work_dir;
        auto handle = co_await ctx.backend->create(spec);
        EXPECT_TRUE(handle);
        auto started = co_await ctx.backend->start(*handle);
        EXPECT_TRUE(started);
        // The command, its background child and the guardian of their group.
        EXPECT_EQ(test::wait_for_processes_in(work_dir, 3, 10s).size(), 3u);
        // After triggering shutdown the session parks for an hour, so the supervisor must drop it
        // instead of waiting for it.
        trigger_shutdown_for_test();
        asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await forever.async_wait(asio::use_awaitable);
        co_return SessionEnd::TunnelDown;
    };
    auto r = test::run_await(run_supervisor_with(config, std::move(hooks)));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(logs.lines().back(), "INFO ostrad::supervisor: supervisor shut down cleanly");
    // Within 10 s of the supervisor returning, no process is left for the work directory.
    EXPECT_EQ(test::wait_for_processes_in(work_dir, 0, 10s), std::vector<pid_t>{});
}

TEST_F(RunCommand, StartUpFailuresComeBackBeforeAnySession) {
    TempDir dir;
    struct Case {
        std::function<void(Config&)> change;
        std::string error;
    };
    // One case fails when opening the audit log, in a missing directory. The other fails config
    // validation with max_workspaces = 0.
    const std::vector<Case> cases = {
        {[&](Config& c) { c.audit_log_path = dir / "none" / "audit.log"; },
         "open audit log: io error: No such file or directory (os error 2)"},
        {[](Config& c) { c.max_workspaces = 0; }, "config error: max_workspaces must be > 0"},
    };
    for (const auto& c : cases) {
        auto config = valid_config(dir.path());
        config.auto_update = false;
        c.change(config);
        int sessions = 0;
        SupervisorHooks hooks;
        hooks.session = [&](SupervisorContext&) -> asio::awaitable<Outcome> {
            ++sessions;
            co_return SessionEnd::Shutdown;
        };
        auto r = test::run_await(run_supervisor_with(config, std::move(hooks)));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), c.error);
        // Both failures come back from start-up before any session runs.
        EXPECT_EQ(sessions, 0);
    }
}

}  // namespace
}  // namespace ostrad
