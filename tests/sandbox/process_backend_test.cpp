#include "sandbox/process_backend.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "sandbox/support.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace ostrad::sandbox {
namespace {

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
    EXPECT_TRUE(r->stdout_data == input);
    EXPECT_TRUE(r->stderr_data == input);
}

TEST_F(ProcessBackendTest, ExecInputThatIsNotReadIsAnError) {
    auto h = started({"/bin/sleep", "30"});
    ExecRequest req{{"/bin/true"}, {}, Bytes(4 << 20, 'x'), std::nullopt};
    auto r = run(backend_->exec(h, req));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "spawn/exec failed: write exec stdin: Broken pipe (os error 32)");
    // Empty input is fine: the command just sees end of input.
    auto ok = run(backend_->exec(h, ExecRequest{{"/bin/cat"}, {}, Bytes{}, std::nullopt}));
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_EQ(ok->exit_code, 0);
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

// A command that starts a background child (a plain fork, which stays in the command's group)
// leaves nothing running in its working directory after stop, destroy, the backend's release, or
// a status that finds the command ended; the command leads a process group of its own.
TEST_F(ProcessBackendTest, EveryEndKillsTheCommandsWholeGroup) {
    enum class End { Stop, Destroy, Release, Status };
    struct Case {
        const char* name;
        const char* script;
        std::size_t running;  // processes in the working directory once the script is under way
        End end;
    };
    const Case cases[] = {
        {"stop", "sleep 300 & echo > forked; exec sleep 300", 2, End::Stop},
        {"destroy", "sleep 300 & echo > forked; exec sleep 300", 2, End::Destroy},
        {"release", "sleep 300 & echo > forked; exec sleep 300", 2, End::Release},
        // The command itself has ended; its unreaped pid still names the group.
        {"stop after the command ended", "sleep 300 & echo > forked; exit 0", 1, End::Stop},
        {"status after the command ended", "sleep 300 & echo > forked; exit 0", 1, End::Status},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend_ = new_process_backend();
        const auto s = spec({"/bin/sh", "-c", c.script});
        const auto h = create(s);
        ASSERT_TRUE(run(backend_->start(h)));
        ASSERT_TRUE(test::wait_for_file(s.work_dir / "forked"));
        const auto before = ostrad::test::wait_for_processes_in(s.work_dir, c.running, std::chrono::seconds(10));
        ASSERT_EQ(before.size(), c.running);
        for (pid_t p : before) EXPECT_NE(::getpgid(p), ::getpgrp()) << p;
        if (c.running == 2) {
            const auto leader = static_cast<pid_t>(*status(h).pid);
            EXPECT_EQ(::getpgid(leader), leader);
        }
        switch (c.end) {
            case End::Stop: ASSERT_TRUE(run(backend_->stop(h))); break;
            case End::Destroy: ASSERT_TRUE(run(backend_->destroy(h))); break;
            case End::Release: backend_.reset(); break;
            case End::Status: {
                // The command's working directory goes a moment before it can be waited for.
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (status(h).state != SandboxState::Stopped && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
                EXPECT_EQ(status(h).state, SandboxState::Stopped);
                break;
            }
        }
        EXPECT_EQ(ostrad::test::wait_for_processes_in(s.work_dir, 0, std::chrono::seconds(10)),
                  std::vector<pid_t>{});
    }
}

TEST_F(ProcessBackendTest, ExecPastItsTimeoutKillsTheExecsWholeGroup) {
    auto h = started({"/bin/sleep", "30"});
    const auto dir = dir_.path() / "workspaces" / h.workspace.to_string() / "exec";
    // The background child keeps the output open, so only the time limit ends the exec.
    ExecRequest req{{"/bin/sh", "-c", "mkdir exec && cd exec && { sleep 300 & echo > forked; exec sleep 300; }"},
                    {},
                    std::nullopt,
                    std::uint64_t{1}};
    auto r = run(backend_->exec(h, req), 2);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(r->timed_out);
    EXPECT_TRUE(std::filesystem::exists(dir / "forked"));
    EXPECT_EQ(ostrad::test::wait_for_processes_in(dir, 0, std::chrono::seconds(10)), std::vector<pid_t>{});
    EXPECT_EQ(status(h).state, SandboxState::Running);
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
