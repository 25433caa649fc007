#include "sandbox/process_backend.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "sandbox/support.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace ostrad::sandbox {
namespace {

namespace asio = boost::asio;

using test::run;
using test::TempDir;

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

using ostrad::testing::read_file;

// Blocks until the process has ended, without reaping it.
void await_exit(std::uint32_t pid) {
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, pid, &info, WEXITED | WNOWAIT), 0);
}

class ProcessBackendTest : public ::testing::Test {
protected:
    SandboxSpec spec(std::vector<std::string> argv) {
        SandboxSpec s;
        s.image = "scratch";
        s.argv = std::move(argv);
        s.workspace = wsproto::Uuid::new_v4();
        s.work_dir = dir_.path() / "workspaces" / s.workspace.to_string();
        s.env = {{"PORT", "8080"}};
        s.cpus = 2;
        s.mem_bytes = 4294967296;
        return s;
    }

    SandboxHandle create(const SandboxSpec& s) {
        auto h = run(backend_->create(s));
        EXPECT_TRUE(h);
        return *h;
    }

    SandboxHandle started(std::vector<std::string> argv) {
        auto h = create(spec(std::move(argv)));
        auto r = run(backend_->start(h));
        EXPECT_TRUE(r) << r.error().to_string();
        return h;
    }

    SandboxStatus status(const SandboxHandle& h) {
        auto s = run(backend_->status(h));
        EXPECT_TRUE(s) << s.error().to_string();
        return s ? *s : SandboxStatus{};
    }

    TempDir dir_;
    std::shared_ptr<ProcessBackend> backend_ = new_process_backend();
};

TEST_F(ProcessBackendTest, IdsCountFromOneWhateverTheSpec) {
    auto s1 = spec({"/bin/true"});
    auto s2 = spec({});
    auto h1 = create(s1);
    auto h2 = create(s2);
    EXPECT_EQ(h1.id, "proc-1");
    EXPECT_EQ(h2.id, "proc-2");
    EXPECT_EQ(h1.workspace, s1.workspace);
    EXPECT_EQ(h2.workspace, s2.workspace);
    EXPECT_EQ(backend_->tier(), 0);
    // Nothing runs and nothing is made on disk until start.
    EXPECT_EQ(status(h1).state, SandboxState::Created);
    EXPECT_FALSE(status(h1).pid);
    EXPECT_FALSE(std::filesystem::exists(s1.work_dir));
    // Another backend counts on its own.
    auto other = new_process_backend();
    auto h = run(other->create(s1));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->id, "proc-1");
}

TEST_F(ProcessBackendTest, StartRunsTheCommandInItsNewWorkingDirectory) {
    auto s = spec({"/bin/sh", "-c", "echo \"port=$PORT\" > started"});
    s.work_dir = dir_.path() / "deep" / "er" / "ws";
    auto h = create(s);
    ASSERT_TRUE(run(backend_->start(h)));
    auto st = status(h);
    // The command may already have ended by the time its status is asked for.
    if (st.pid) await_exit(*st.pid);
    st = status(h);
    EXPECT_EQ(st.state, SandboxState::Stopped);
    EXPECT_FALSE(st.pid);
    EXPECT_EQ(read_file(s.work_dir / "started"), "port=8080\n");
}

TEST_F(ProcessBackendTest, StartTwiceSpawnsOneProcess) {
    auto h = started({"/bin/sleep", "30"});
    auto first = status(h);
    ASSERT_EQ(first.state, SandboxState::Running);
    ASSERT_TRUE(first.pid);
    ASSERT_TRUE(run(backend_->start(h)));
    auto second = status(h);
    EXPECT_EQ(second.pid, first.pid);
    EXPECT_TRUE(test::running(*first.pid));
}

TEST_F(ProcessBackendTest, StopKillsAndStartRunsAgain) {
    auto s = spec({"/bin/sh", "-c", "echo run >> runs; exec sleep 30"});
    auto h = create(s);
    ASSERT_TRUE(run(backend_->start(h)));
    auto pid = *status(h).pid;
    ASSERT_TRUE(run(backend_->stop(h)));
    // stop waited for the process and reaped it.
    EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), -1);
    EXPECT_EQ(errno, ESRCH);
    auto st = status(h);
    EXPECT_EQ(st.state, SandboxState::Stopped);
    EXPECT_FALSE(st.pid);
    // A second stop, and a stop of a never-started sandbox, succeed too.
    EXPECT_TRUE(run(backend_->stop(h)));
    EXPECT_TRUE(run(backend_->stop(create(spec({"/bin/true"})))));

    ASSERT_TRUE(run(backend_->start(h)));
    auto again = status(h);
    EXPECT_EQ(again.state, SandboxState::Running);
    ASSERT_TRUE(again.pid);
    EXPECT_NE(*again.pid, pid);
    EXPECT_TRUE(run(backend_->stop(h)));
}

TEST_F(ProcessBackendTest, ChattyCommandNeverBlocks) {
    // Far more output than a pipe holds, on both streams; the command must run to its end.
    auto h = started({"/bin/sh", "-c",
                      "i=0; while [ $i -lt 2000 ]; do "
                      "echo 0123456789012345678901234567890123456789012345678901234567890123456789; "
                      "echo 0123456789012345678901234567890123456789012345678901234567890123456789 >&2; "
                      "i=$((i+1)); done; echo done > finished"});
    auto pid = status(h).pid;
    ASSERT_TRUE(pid);
    await_exit(*pid);
    EXPECT_EQ(status(h).state, SandboxState::Stopped);
}

TEST_F(ProcessBackendTest, DestroyKillsAndForgets) {
    auto h = started({"/bin/sleep", "30"});
    auto pid = *status(h).pid;
    auto s = spec({"/bin/true"});
    ASSERT_TRUE(run(backend_->destroy(h)));
    EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), -1);
    auto st = run(backend_->status(h));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), SandboxError::Kind::NotFound);
    EXPECT_EQ(st.error().to_string(), "sandbox not found: " + h.id);
    // The working directory stays.
    EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "workspaces" / h.workspace.to_string()));
}

TEST_F(ProcessBackendTest, UnknownIdsAreNotFound) {
    SandboxHandle ghost{"proc-99", wsproto::Uuid::new_v4()};
    ExecRequest req{{"/bin/true"}, {}, std::nullopt, std::nullopt};
    const std::string text = "sandbox not found: proc-99";
    auto check = [&](const SandboxError& e) {
        EXPECT_EQ(e.kind(), SandboxError::Kind::NotFound);
        EXPECT_EQ(e.to_string(), text);
    };
    check(run(backend_->start(ghost)).error());
    check(run(backend_->stop(ghost)).error());
    check(run(backend_->freeze(ghost)).error());
    check(run(backend_->destroy(ghost)).error());
    check(run(backend_->exec(ghost, req)).error());
    check(run(backend_->status(ghost)).error());
}

TEST_F(ProcessBackendTest, StartFailures) {
    auto empty = create(spec({}));
    auto r = run(backend_->start(empty));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), SandboxError::Kind::Spawn);
    EXPECT_EQ(r.error().to_string(), "spawn/exec failed: empty command");

    auto missing = create(spec({"/nonexistent/program"}));
    r = run(backend_->start(missing));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "spawn/exec failed: spawn entrypoint: No such file or directory (os error 2)");
    EXPECT_EQ(status(missing).state, SandboxState::Created);

    auto blocked = spec({"/bin/true"});
    std::ofstream(dir_.path() / "file") << "x";
    blocked.work_dir = dir_.path() / "file" / "ws";
    auto h = create(blocked);
    r = run(backend_->start(h));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "spawn/exec failed: create work_dir " + blocked.work_dir.string() +
                                         ": Not a directory (os error 20)");
}

TEST_F(ProcessBackendTest, FreezeIsUnsupported) {
    auto h = started({"/bin/sleep", "30"});
    auto r = run(backend_->freeze(h));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), SandboxError::Kind::Unsupported);
    EXPECT_EQ(r.error().to_string(),
              "operation not supported on this platform/backend: freeze: process backend has no "
              "cgroup freezer (dev backend, PLAN §8.1)");
    EXPECT_EQ(status(h).state, SandboxState::Running);
}

TEST_F(ProcessBackendTest, ExecNeedsARunningSandbox) {
    auto h = create(spec({"/bin/sleep", "30"}));
    ExecRequest req{{"/bin/true"}, {}, std::nullopt, std::nullopt};
    auto r = run(backend_->exec(h, req));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), SandboxError::Kind::Spawn);
    EXPECT_EQ(r.error().to_string(), "spawn/exec failed: exec on non-running sandbox (state Created)");
    ASSERT_TRUE(run(backend_->start(h)));
    ASSERT_TRUE(run(backend_->stop(h)));
    r = run(backend_->exec(h, req));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "spawn/exec failed: exec on non-running sandbox (state Stopped)");
}

TEST_F(ProcessBackendTest, ExecCollectsOutputsAndStatus) {
    auto h = started({"/bin/sleep", "30"});
    struct Case {
        std::vector<std::string> argv;
        EnvMap env;
        int code;
        std::string out, err;
    };
    const Case cases[] = {
        // The environment is exactly the request's, nothing of the daemon's or the sandbox's.
        {{"/usr/bin/env"}, {{"B", "2"}, {"A", "one two"}}, 0, "A=one two\nB=2\n", ""},
        {{"/usr/bin/env"}, {}, 0, "", ""},
        {{"/bin/sh", "-c", "pwd; echo oops >&2; exit 3"}, {}, 3,
         (dir_.path() / "workspaces" / h.workspace.to_string()).string() + "\n", "oops\n"},
        {{"/bin/sh", "-c", "kill -TERM $$"}, {}, 137, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv.back());
        auto r = run(backend_->exec(h, ExecRequest{c.argv, c.env, std::nullopt, std::uint64_t{30}}));
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->exit_code, c.code);
        EXPECT_EQ(text(r->stdout_data), c.out);
        EXPECT_EQ(text(r->stderr_data), c.err);
        EXPECT_FALSE(r->timed_out);
    }
    auto missing = run(backend_->exec(h, ExecRequest{{"/nonexistent"}, {}, std::nullopt, std::nullopt}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "spawn/exec failed: spawn exec: No such file or directory (os error 2)");
    auto empty = run(backend_->exec(h, ExecRequest{}));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().to_string(), "spawn/exec failed: empty command");
}

TEST_F(ProcessBackendTest, ExecMovesLargeStreamsBothWays) {
    // A megabyte in, the same megabyte out on both streams: input is fed while output is read,
    // so neither side can stall on a full pipe.
    auto h = started({"/bin/sleep", "30"});
    Bytes input(1 << 20);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i * 7 + 3);
    ExecRequest req{{"/bin/sh", "-c", "tee /dev/stderr"}, {}, input, std::nullopt};
    auto r = run(backend_->exec(h, req), 3);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_TRUE(r->stdout_data == input) << r->stdout_data.size();
    EXPECT_TRUE(r->stderr_data == input) << r->stderr_data.size();
}

// A command may stop reading its input when it likes: by closing it (the next write fails with
// EPIPE) or by ending. Either way the exec reports what the command did, as when the input was
// read.
TEST_F(ProcessBackendTest, InputThatTheCommandDoesNotReadIsItsOwnBusiness) {
    auto h = started({"/bin/sleep", "30"});
    struct Case {
        std::vector<std::string> argv;
        std::optional<Bytes> input;
        int code;
        std::string out;
    };
    const Case cases[] = {
        {{"/bin/true"}, Bytes(4 << 20, 'x'), 0, ""},
        {{"/bin/sh", "-c", "echo bad input; exit 1"}, Bytes(4 << 20, 'x'), 1, "bad input\n"},
        // Closes its input first, and ends only once the write has failed.
        {{"/bin/sh", "-c", "exec 0<&-; echo bad input; sleep 0.2; exit 1"}, Bytes(4 << 20, 'x'), 1, "bad input\n"},
        {{"/bin/sh", "-c", "head -c 3; exit 2"}, Bytes(4 << 20, 'x'), 2, "xxx"},
        // Empty input is fine: the command just sees end of input.
        {{"/bin/cat"}, Bytes{}, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv.back());
        auto r = run(backend_->exec(h, ExecRequest{c.argv, {}, c.input, std::nullopt}));
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->exit_code, c.code);
        EXPECT_EQ(text(r->stdout_data), c.out);
        EXPECT_EQ(text(r->stderr_data), "");
        EXPECT_FALSE(r->timed_out);
    }
}

TEST_F(ProcessBackendTest, ExecPastItsTimeoutIs137AndTimedOut) {
    auto h = started({"/bin/sleep", "30"});
    ExecRequest req{{"/bin/sh", "-c", "echo partial; echo partial >&2; exec sleep 30"}, {}, Bytes{'x'},
                    std::uint64_t{1}};
    auto t0 = std::chrono::steady_clock::now();
    auto r = run(backend_->exec(h, req), 2);
    auto elapsed = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->exit_code, 137);
    EXPECT_TRUE(r->timed_out);
    EXPECT_TRUE(r->stdout_data.empty());
    EXPECT_TRUE(r->stderr_data.empty());
    EXPECT_GE(elapsed, std::chrono::milliseconds(900));
    EXPECT_LT(elapsed, std::chrono::seconds(10));
}

TEST_F(ProcessBackendTest, ExecWithAHugeTimeoutStillFinishes) {
    auto h = started({"/bin/sleep", "30"});
    auto r = run(backend_->exec(
        h, ExecRequest{{"/bin/echo", "hi"}, {}, std::nullopt, std::numeric_limits<std::uint64_t>::max()}));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(text(r->stdout_data), "hi\n");
    EXPECT_FALSE(r->timed_out);
}

// However many groups a sandbox keeps (execs that left processes behind), an exec returns what it
// would with none, and which of them still hold a process is asked off the runtime's threads: a
// timer on the runtime's one thread keeps its pace meanwhile. A kept group whose processes have
// all ended is let go, its guardian with it; the others stay.
TEST_F(ProcessBackendTest, KeptGroupsChangeNoExecAndHoldNoRuntimeThread) {
    using namespace asio::experimental::awaitable_operators;
    using std::chrono::milliseconds;
    const auto h = started({"/bin/sleep", "300"});
    const ExecRequest req{{"/bin/sh", "-c", "echo \"$A\"; exit 3"}, {{"A", "x"}}, std::nullopt, std::nullopt};
    // The exec's result, and the longest that a 1 ms timer on the runtime's thread was held up.
    auto exec_and_ticks = [&]() -> asio::awaitable<std::pair<std::optional<ExecOutput>, milliseconds>> {
        milliseconds longest{0};
        auto last = std::chrono::steady_clock::now();
        const auto tick = [&] {
            const auto now = std::chrono::steady_clock::now();
            longest = std::max(longest, std::chrono::duration_cast<milliseconds>(now - last));
            last = now;
        };
        auto ticks = [&tick]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            for (;;) {
                timer.expires_after(milliseconds(1));
                co_await timer.async_wait(asio::use_awaitable);
                tick();
            }
        };
        auto race = backend_->exec(h, req) || ticks();
        auto first = co_await std::move(race);
        tick();  // the exec's last stretch, which the timer may not have seen the end of
        std::optional<ExecOutput> out;
        if (auto* r = std::get_if<0>(&first); r && *r) out = std::move(**r);
        co_return std::pair{std::move(out), longest};
    };
    const auto alone = run(exec_and_ticks());
    ASSERT_TRUE(alone.first);

    // Kept groups, each with a live process besides its guardian, and one whose process has ended.
    constexpr int kKept = 200;
    std::vector<std::unique_ptr<ChildProcess>> holders;
    auto keep = [&](std::vector<std::string> argv) {
        ChildCommand cmd;
        cmd.argv = std::move(argv);
        cmd.work_dir = dir_.path();
        cmd.stdout_mode = cmd.stderr_mode = StdioMode::Null;
        auto child = ChildProcess::spawn(cmd);
        ASSERT_TRUE(child);
        auto table = backend_->lock_table();
        ASSERT_TRUE(table);
        (**table)[h.id].exec_groups.push_back((*child)->group());
        holders.push_back(std::move(*child));
    };
    for (int i = 0; i < kKept; ++i) keep({"/bin/sleep", "300"});
    keep({"/bin/true"});
    if (HasFatalFailure()) return;
    const auto ended = holders.back()->group();
    ASSERT_TRUE(run(holders.back()->wait()));

    const auto with_kept = run(exec_and_ticks());
    ASSERT_TRUE(with_kept.first);
    EXPECT_EQ(with_kept.first->exit_code, alone.first->exit_code);
    EXPECT_EQ(with_kept.first->stdout_data, alone.first->stdout_data);
    EXPECT_EQ(with_kept.first->stderr_data, alone.first->stderr_data);
    EXPECT_EQ(text(with_kept.first->stdout_data), "x\n");
    EXPECT_LT(with_kept.second, milliseconds(100)) << "alone: " << alone.second.count() << " ms";
    RecordProperty("ms_runtime_held_alone", static_cast<int>(alone.second.count()));
    RecordProperty("ms_runtime_held_with_kept_groups", static_cast<int>(with_kept.second.count()));
    {
        auto table = backend_->lock_table();
        ASSERT_TRUE(table);
        const auto& groups = (**table)[h.id].exec_groups;
        EXPECT_EQ(groups.size(), static_cast<std::size_t>(kKept));
        EXPECT_EQ(std::find(groups.begin(), groups.end(), ended), groups.end());
    }
    EXPECT_EQ(ended.use_count(), 2);  // here and in its command's holder: the backend let it go
}

TEST_F(ProcessBackendTest, ReleasingTheBackendLeavesNoProcess) {
    std::vector<pid_t> pids;
    for (int i = 0; i < 3; ++i) {
        auto h = started({"/bin/sleep", "30"});
        pids.push_back(static_cast<pid_t>(*status(h).pid));
    }
    for (pid_t p : pids) EXPECT_TRUE(test::running(p));
    backend_.reset();
    for (pid_t p : pids) EXPECT_TRUE(test::gone(p)) << p;
}

// Every way a sandbox's processes end, for a command that leaves two processes that ignore
// SIGTERM in the background (one forked twice, so that it belongs to nobody here): what each
// operation returns, how long it takes, and what still runs in the command's directory after it.
// Exec commands run in a directory of their own below the workspace's.
TEST_F(ProcessBackendTest, EveryEndKillsWhatTheCommandLeftBehind) {
    using std::chrono::milliseconds;
    enum class End { Stop, Destroy, Release, Status, None };
    struct Case {
        const char* name;
        // The sandbox's own command (in the working directory, the guardian beside it), or an
        // exec in the directory "exec" (the sandbox's command then only sleeps).
        bool exec;
        const char* tail;  // what the command does after starting the background processes
        std::size_t running;  // processes in its directory once it is under way
        std::optional<std::uint64_t> timeout_secs;
        bool with_input;  // 4 MiB of input that the command never reads
        // What exec returns, and within which time.
        int code;
        std::string out;
        bool timed_out;
        milliseconds at_least, at_most;
        std::size_t left_by_exec;  // processes still in the directory after exec returned
        End end;                    // then: how the sandbox's processes are ended
    };
    const milliseconds soon{2000};
    const Case cases[] = {
        {"stop", false, "exec sleep 300", 4, {}, false, 0, "", false, {}, {}, 0, End::Stop},
        {"destroy", false, "exec sleep 300", 4, {}, false, 0, "", false, {}, {}, 0, End::Destroy},
        {"release of the backend", false, "exec sleep 300", 4, {}, false, 0, "", false, {}, {}, 0, End::Release},
        // The command itself has ended: its background processes are not its children any more.
        {"stop after the command ended", false, "exit 0", 3, {}, false, 0, "", false, {}, {}, 0, End::Stop},
        {"status after the command ended", false, "exit 0", 3, {}, false, 0, "", false, {}, {}, 0, End::Status},
        {"exec past its timeout", true, "echo hi; exec sleep 300", 3, 1, false, 137, "", true,
         milliseconds(950), soon, 0, End::None},
        {"exec past its timeout while writing its input", true, "exec sleep 300", 3, 1, true, 137, "", true,
         milliseconds(950), soon, 0, End::None},
        // It returns when the command ends, with the command's status and output, though the
        // background processes hold its output open; they stay until the sandbox ends.
        {"exec without timeout, then destroy", true, "echo hi; exit 3", 2, {}, false, 3, "hi\n", false, {}, soon, 2,
         End::Destroy},
        {"exec within its timeout, then stop", true, "echo hi; exit 3", 2, 5, false, 3, "hi\n", false, {}, soon, 2,
         End::Stop},
        {"exec without timeout, then release of the backend", true, "echo hi; exit 0", 2, {}, false, 0, "hi\n",
         false, {}, soon, 2, End::Release},
        // Input that the command does not read: not the exec's failure, and what the command left
        // behind is kept as ever, whether it closed its input (EPIPE) or just ended.
        {"exec that closes its input, then destroy", true, "exec 0<&-; echo bad input; sleep 0.2; exit 1", 2, {},
         true, 1, "bad input\n", false, {}, soon, 2, End::Destroy},
        {"exec that ends without reading its input, then stop", true, "echo bad input; exit 1", 2, 5, true, 1,
         "bad input\n", false, {}, soon, 2, End::Stop},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend_ = new_process_backend();
        const std::string script = std::string(test::kBackground) + "echo > forked; " + c.tail;
        const auto s = spec(c.exec ? std::vector<std::string>{"/bin/sleep", "300"}
                                   : std::vector<std::string>{"/bin/sh", "-c", script});
        const auto dir = c.exec ? s.work_dir / "exec" : s.work_dir;
        const auto h = create(s);
        ASSERT_TRUE(run(backend_->start(h)));
        if (c.exec) {
            std::optional<Bytes> input;
            if (c.with_input) input.emplace(4u << 20, 'x');
            const ExecRequest req{{"/bin/sh", "-c", "mkdir exec && cd exec && { " + script + "; }"}, {}, input,
                                  c.timeout_secs};
            const auto t0 = std::chrono::steady_clock::now();
            auto r = run(backend_->exec(h, req), 2);
            const auto took = std::chrono::steady_clock::now() - t0;
            ASSERT_TRUE(r) << r.error().to_string();
            EXPECT_EQ(r->exit_code, c.code);
            EXPECT_EQ(text(r->stdout_data), c.out);
            EXPECT_EQ(text(r->stderr_data), "");
            EXPECT_EQ(r->timed_out, c.timed_out);
            EXPECT_GE(took, c.at_least);
            EXPECT_LT(took, c.at_most);
            EXPECT_TRUE(std::filesystem::exists(dir / "forked"));
            EXPECT_EQ(ostrad::test::wait_for_processes_in(dir, c.left_by_exec, soon).size(), c.left_by_exec);
            EXPECT_EQ(status(h).state, SandboxState::Running);
        } else {
            ASSERT_TRUE(test::wait_for_file(dir / "forked"));
            const auto before = ostrad::test::wait_for_processes_in(dir, c.running, std::chrono::seconds(10));
            ASSERT_EQ(before.size(), c.running);
            for (pid_t p : before) EXPECT_NE(::getpgid(p), ::getpgrp()) << p;
        }
        const auto t0 = std::chrono::steady_clock::now();
        switch (c.end) {
            case End::Stop: ASSERT_TRUE(run(backend_->stop(h))); break;
            case End::Destroy: ASSERT_TRUE(run(backend_->destroy(h))); break;
            case End::Release: backend_.reset(); break;
            case End::Status: {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (status(h).state != SandboxState::Stopped && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
                EXPECT_EQ(status(h).state, SandboxState::Stopped);
                break;
            }
            case End::None: break;
        }
        EXPECT_LT(std::chrono::steady_clock::now() - t0, soon);
        // Nothing of the sandbox is left: neither in the command's directory nor in the
        // workspace's, where the guardians run.
        EXPECT_EQ(ostrad::test::wait_for_processes_in(dir, 0, soon), std::vector<pid_t>{});
        // After an exec past its timeout the sandbox runs on: its command and that command's
        // guardian, and no other guardian.
        const std::size_t sandbox = c.end == End::None ? 2 : 0;
        EXPECT_EQ(ostrad::test::wait_for_processes_in(s.work_dir, sandbox, soon).size(), sandbox);
    }
}

// A stop or destroy while an exec runs kills the exec's whole group: the exec returns at once
// with the status of its killed command, whether or not it had read its input, and nothing of it
// is left.
TEST_F(ProcessBackendTest, EndingTheSandboxDuringAnExecKillsItsWholeGroup) {
    struct Case {
        const char* name;
        bool destroy;
        std::optional<Bytes> input;  // never read
    };
    const Case cases[] = {
        {"destroy", true, std::nullopt},
        {"stop, with input", false, Bytes(4 << 20, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto h = started({"/bin/sleep", "300"});
        const auto work_dir = dir_.path() / "workspaces" / h.workspace.to_string();
        const ExecRequest req{
            {"/bin/sh", "-c", "mkdir exec && cd exec && { " + std::string(test::kBackground) + "exec sleep 300; }"},
            {},
            c.input,
            std::nullopt};
        std::optional<expected<ExecOutput, SandboxError>> result;
        std::thread exec([&] { result = run(backend_->exec(h, req)); });
        EXPECT_EQ(ostrad::test::wait_for_processes_in(work_dir / "exec", 3, std::chrono::seconds(10)).size(), 3u);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_TRUE(c.destroy ? run(backend_->destroy(h)) : run(backend_->stop(h)));
        exec.join();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
        ASSERT_TRUE(result && *result) << (result ? result->error().to_string() : "no result");
        EXPECT_EQ((*result)->exit_code, 137);
        EXPECT_FALSE((*result)->timed_out);
        EXPECT_EQ(ostrad::test::wait_for_processes_in(work_dir, 0, std::chrono::seconds(2)), std::vector<pid_t>{});
        EXPECT_EQ(ostrad::test::wait_for_processes_in(work_dir / "exec", 0, std::chrono::seconds(2)),
                  std::vector<pid_t>{});
    }
}

// A guardian that ends while its sandbox runs (killed on purpose by a process of its group) takes
// its group with it at once, with one WARN line that names the workspace: the sandbox's command
// ends as if it had exited (status then says Stopped), an exec's command with 137.
TEST_F(ProcessBackendTest, AGuardianThatEndsEndsItsCommandWithItsGroup) {
    for (const bool of_exec : {false, true}) {
        SCOPED_TRACE(of_exec ? "exec" : "sandbox's command");
        ostrad::test::LogCapture log("warn");
        const std::string script = std::string(test::kBackground) + "echo > forked; exec sleep 300";
        const auto h = started(of_exec ? std::vector<std::string>{"/bin/sleep", "300"}
                                       : std::vector<std::string>{"/bin/sh", "-c", script});
        const auto work_dir = dir_.path() / "workspaces" / h.workspace.to_string();
        const auto dir = of_exec ? work_dir / "exec" : work_dir;
        const ExecRequest req{{"/bin/sh", "-c", "mkdir exec && cd exec && { " + script + "; }"}, {}, {}, {}};
        std::optional<expected<ExecOutput, SandboxError>> result;
        std::thread exec;
        if (of_exec) exec = std::thread([&] { result = run(backend_->exec(h, req)); });
        // Should a check below fail before the exec has returned: ends it, then waits for it.
        struct Joined {
            std::function<void()> end;
            ~Joined() { end(); }
        } joined{[&] {
            if (!exec.joinable()) return;
            (void)run(backend_->destroy(h));
            exec.join();
        }};
        ASSERT_TRUE(test::wait_for_file(dir / "forked"));
        // The command and its two background processes (and in the workspace's directory, the
        // guardians).
        const auto members = ostrad::test::wait_for_processes_in(dir, of_exec ? 3 : 4, std::chrono::seconds(10));
        ASSERT_EQ(members.size(), of_exec ? 3u : 4u);
        pid_t guardian = 0;
        for (pid_t p : members) {
            if (!of_exec && ::getpgid(p) == p) guardian = p;
            if (of_exec) guardian = ::getpgid(p);
        }
        ASSERT_GT(guardian, 0);
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(guardian, SIGKILL), 0);
        ASSERT_EQ(ostrad::test::wait_for_processes_in(dir, 0, std::chrono::seconds(1)), std::vector<pid_t>{});
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
        if (of_exec) {
            exec.join();
            ASSERT_TRUE(result && *result) << (result ? result->error().to_string() : "no result");
            EXPECT_EQ((*result)->exit_code, 137);
            EXPECT_EQ(status(h).state, SandboxState::Running);
        } else {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (status(h).state != SandboxState::Stopped && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            EXPECT_EQ(status(h).state, SandboxState::Stopped);
        }
        EXPECT_EQ(log.count(" WARN "), 1u) << log.text();
        EXPECT_EQ(log.count("workspace guardian ended; its process group was killed workspace=" +
                            h.workspace.to_string() + " guardian=" + std::to_string(guardian) + " "),
                  1u)
            << log.text();
        ASSERT_TRUE(run(backend_->destroy(h)));
        EXPECT_EQ(log.count(" WARN "), 1u) << log.text();
    }
}

// The daemon's death, as a crash or SIGKILL would end it, with a workspace whose command and an
// exec of which left processes in the background: within a second nothing of either is left.
// (The test program, started again, is that daemon: helper.cpp.)
TEST(ProcessBackendOwner, ItsDeathEndsEveryProcessOfItsSandboxesWithinASecond) {
    TempDir dir;
    ostrad::test::ProcessOptions options;
    options.env["OSTRAD_SANDBOX_TEST_HELPER"] = "backend";
    options.env["OSTRAD_SANDBOX_TEST_DIR"] = dir.path().string();
    ostrad::test::BackgroundProcess owner(test::self_exe(), options);
    ASSERT_TRUE(owner.wait_for_line("ready", std::chrono::seconds(30))) << owner.out() << owner.err();
    const auto ws = dir.path() / "ws";
    // Two guardians and the command in the workspace's directory, two background processes of
    // the command beside them, and two of the exec in its own directory.
    ASSERT_EQ(ostrad::test::wait_for_processes_in(ws, 5, std::chrono::seconds(10)).size(), 5u);
    ASSERT_EQ(ostrad::test::wait_for_processes_in(ws / "exec", 2, std::chrono::seconds(10)).size(), 2u);

    owner.signal(SIGKILL);
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(owner.wait_exit(std::chrono::seconds(10)));
    // Each guardian kills its own group: the two are looked at against the same second.
    const auto within = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(killed + std::chrono::seconds(1) -
                                                                     std::chrono::steady_clock::now());
    };
    const auto left = ostrad::test::wait_for_processes_in(ws, 0, within());
    const auto left_by_exec = ostrad::test::wait_for_processes_in(ws / "exec", 0, within());
    RecordProperty("ms_until_nothing_was_left",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - killed)
                                        .count()));
    EXPECT_EQ(left, std::vector<pid_t>{});
    EXPECT_EQ(left_by_exec, std::vector<pid_t>{});
}

TEST_F(ProcessBackendTest, APoisonedTableFailsEveryOperation) {
    auto h = create(spec({"/bin/true"}));
    try {
        auto table = backend_->lock_table();
        ASSERT_TRUE(table);
        throw std::runtime_error("holder failed mid-change");
    } catch (const std::runtime_error&) {
    }
    const std::string text = "spawn/exec failed: process table lock poisoned";
    EXPECT_EQ(run(backend_->create(spec({"/bin/true"}))).error().to_string(), text);
    EXPECT_EQ(run(backend_->start(h)).error().to_string(), text);
    EXPECT_EQ(run(backend_->stop(h)).error().to_string(), text);
    EXPECT_EQ(run(backend_->freeze(h)).error().to_string(), text);
    EXPECT_EQ(run(backend_->destroy(h)).error().to_string(), text);
    EXPECT_EQ(run(backend_->status(h)).error().to_string(), text);
    EXPECT_EQ(run(backend_->exec(h, ExecRequest{})).error().to_string(), text);
    EXPECT_FALSE(backend_->lock_table());
    // A guard released normally does not poison.
    auto fresh = new_process_backend();
    { auto table = fresh->lock_table(); ASSERT_TRUE(table); }
    EXPECT_TRUE(fresh->lock_table());
}

TEST(SandboxStateName, Texts) {
    EXPECT_EQ(sandbox_state_name(SandboxState::Created), "Created");
    EXPECT_EQ(sandbox_state_name(SandboxState::Running), "Running");
    EXPECT_EQ(sandbox_state_name(SandboxState::Frozen), "Frozen");
    EXPECT_EQ(sandbox_state_name(SandboxState::Stopped), "Stopped");
    EXPECT_EQ(sandbox_state_name(SandboxState::Gone), "Gone");
    EXPECT_EQ(SandboxError::io(OsError::from_errno(5)).to_string(), "io error: Input/output error (os error 5)");
    EXPECT_EQ(SandboxError::exec_timeout().to_string(), "exec timed out");
}

}  // namespace
}  // namespace ostrad::sandbox
