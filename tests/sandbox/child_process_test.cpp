#include "sandbox/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

#include "common/platform.hpp"
#include "sandbox/support.hpp"
#include "support/log_capture.hpp"

namespace ostrad::sandbox {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_all;
using test::TempDir;

ChildCommand command(std::vector<std::string> argv, std::vector<std::string> envp,
                     const std::filesystem::path& dir) {
    ChildCommand c;
    c.argv = std::move(argv);
    c.envp = std::move(envp);
    c.work_dir = dir;
    return c;
}

// Spawns, collects standard output, waits; returns {exit code, output}.
std::pair<int, std::string> run_to_end(const ChildCommand& cmd, WaitMethod method) {
    auto child = ChildProcess::spawn(cmd, method);
    if (!child) return {-1, "spawn failed: " + std::to_string(child.error())};
    auto out = (*child)->take_stdout();
    std::string text = out ? read_all(out.get()) : std::string();
    auto status = test::run((*child)->wait());
    if (!status) return {-1, "wait failed: " + std::to_string(status.error())};
    return {exit_code_of(*status), text};
}

class ChildProcessTest : public ::testing::TestWithParam<WaitMethod> {
protected:
    void SetUp() override {
        if (GetParam() == WaitMethod::ExitWatch && !platform::exit_watch_supported()) GTEST_SKIP() << "no exit watch";
    }
    TempDir dir_;
};

INSTANTIATE_TEST_SUITE_P(Waits, ChildProcessTest,
                         ::testing::Values(WaitMethod::ExitWatch, WaitMethod::Poll),
                         [](const auto& info) {
                             return info.param == WaitMethod::ExitWatch ? std::string("ExitWatch")
                                                                    : std::string("Poll");
                         });

TEST_P(ChildProcessTest, UsesTheRequestedWait) {
    auto child = ChildProcess::spawn(command({"/bin/true"}, {}, dir_.path()), GetParam());
    ASSERT_TRUE(child);
    EXPECT_EQ((*child)->uses_exit_watch(), GetParam() == WaitMethod::ExitWatch);
    auto status = test::run((*child)->wait());
    ASSERT_TRUE(status);
    EXPECT_EQ(exit_code_of(*status), 0);
}

TEST_P(ChildProcessTest, EnvironmentIsExactlyTheGivenOne) {
    ::setenv("OSTRAD_LEAK_CHECK", "daemon-secret", 1);
    auto [code, out] = run_to_end(
        command({"/usr/bin/env"}, {"A=1", "B=two words", "PORT=8080"}, dir_.path()), GetParam());
    ::unsetenv("OSTRAD_LEAK_CHECK");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, "A=1\nB=two words\nPORT=8080\n");

    auto [code2, out2] = run_to_end(command({"/usr/bin/env"}, {}, dir_.path()), GetParam());
    EXPECT_EQ(code2, 0);
    EXPECT_EQ(out2, "");
}

TEST_P(ChildProcessTest, OnlyStandardDescriptorsAreInherited) {
    // Descriptors a careless library might leave without close-on-exec, including one that
    // lands on a high number.
    int leaked[2];
    ASSERT_EQ(::pipe(leaked), 0);
    int high = ::dup2(leaked[0], 77);
    ASSERT_EQ(high, 77);
    auto [code, out] = run_to_end(
        command({test::self_exe()}, {"OSTRAD_SANDBOX_TEST_HELPER=fds"}, dir_.path()), GetParam());
    ::close(leaked[0]);
    ::close(leaked[1]);
    ::close(high);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, "0 1 2\n");
}

TEST_P(ChildProcessTest, HoldsNoLockOfTheDaemon) {
    // A pid-file style lock on a descriptor without close-on-exec: if the child inherited it, the
    // lock would outlive the parent's descriptor.
    auto lock_path = dir_.path() / "ostrad.pid";
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    auto child = ChildProcess::spawn(command({"/bin/sleep", "30"}, {}, dir_.path()), GetParam());
    ASSERT_TRUE(child);
    ::close(fd);
    int again = ::open(lock_path.c_str(), O_RDWR);
    ASSERT_GE(again, 0);
    EXPECT_EQ(::flock(again, LOCK_EX | LOCK_NB), 0) << "the child holds the lock";
    ::close(again);
    EXPECT_TRUE(test::running((*child)->pid()));
}

TEST_P(ChildProcessTest, SignalsAreDefaultAndUnblocked) {
    // The daemon ignores SIGPIPE (done for this program in helper.cpp) and may block signals on
    // the spawning thread.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGTERM);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
    struct sigaction ign {}, old_usr2{};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGUSR2, &ign, &old_usr2);
    auto [code, out] = run_to_end(
        command({test::self_exe()}, {"OSTRAD_SANDBOX_TEST_HELPER=signals"}, dir_.path()),
        GetParam());
    ::sigaction(SIGUSR2, &old_usr2, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    EXPECT_EQ(code, 0);
    unsigned long long blocked = ~0ULL, ignored = ~0ULL;
    ASSERT_EQ(std::sscanf(out.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2) << out;
    EXPECT_EQ(blocked, 0u);
    // Signals 1-31 are all at their default action. (glibc's posix_spawn leaves its own two
    // internal real-time signals ignored; the child's C library installs its handlers for them.)
    EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << out;
}

TEST_P(ChildProcessTest, RunsInTheGivenDirectory) {
    auto [code, out] = run_to_end(
        command({test::self_exe()}, {"OSTRAD_SANDBOX_TEST_HELPER=cwd"}, dir_.path()), GetParam());
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, dir_.path().string() + "\n");
}

TEST_P(ChildProcessTest, ExitCodes) {
    struct Case {
        const char* script;
        int code;
    };
    for (auto c : {Case{"exit 0", 0}, Case{"exit 7", 7}, Case{"exit 255", 255},
                   Case{"kill -KILL $$", 137}, Case{"kill -TERM $$", 137}, Case{"kill -SEGV $$", 137}}) {
        SCOPED_TRACE(c.script);
        auto [code, out] = run_to_end(command({"/bin/sh", "-c", c.script}, {}, dir_.path()), GetParam());
        EXPECT_EQ(code, c.code);
    }
}

TEST_P(ChildProcessTest, ReleaseKillsAndReaps) {
    auto child = ChildProcess::spawn(command({"/bin/sleep", "30"}, {}, dir_.path()), GetParam());
    ASSERT_TRUE(child);
    pid_t pid = (*child)->pid();
    auto early = (*child)->try_wait();
    ASSERT_TRUE(early);
    EXPECT_FALSE(early->has_value());
    EXPECT_TRUE(test::running(pid));
    child->reset();
    EXPECT_TRUE(test::gone(pid));
}

// The command runs in a group of its own, led by its guardian, which the signals that a command
// may send its own group do not end; kill reaches what the command left in the group even after
// the command itself has been reaped.
TEST_P(ChildProcessTest, KillReachesTheGroupAfterTheCommandWasReaped) {
    auto child = ChildProcess::spawn(
        command({"/bin/sh", "-c", "trap '' TERM HUP INT; kill -TERM 0; kill -HUP 0; kill -INT 0; sleep 300 & echo $!"},
                {}, dir_.path()),
        GetParam());
    ASSERT_TRUE(child);
    const pid_t pid = (*child)->pid();
    const auto group = (*child)->group();
    auto out = (*child)->take_stdout();
    std::string line;
    for (char ch = 0; ::read(out.get(), &ch, 1) == 1 && ch != '\n';) line += ch;
    const pid_t background = std::stoi(line);
    EXPECT_EQ(::getpgid(pid), group->id());
    EXPECT_EQ(::getpgid(background), group->id());
    EXPECT_EQ(::getpgid(group->guardian_pid()), group->id());
    EXPECT_NE(group->id(), ::getpgrp());
    auto status = test::run((*child)->wait());
    ASSERT_TRUE(status);
    EXPECT_EQ(exit_code_of(*status), 0);
    EXPECT_TRUE((*child)->reaped());
    EXPECT_TRUE(test::running(group->guardian_pid())) << "the guardian ended by its group's signals";
    EXPECT_TRUE(test::running(background));
    auto members = platform::groups_with_members({group->id()});
    ASSERT_TRUE(members);
    EXPECT_EQ(*members, std::vector<pid_t>{group->id()});
    EXPECT_EQ((*child)->kill(), 0);
    EXPECT_TRUE(test::stops_running(background));
    EXPECT_TRUE(test::stops_running(group->guardian_pid()));
    members = platform::groups_with_members({group->id()});
    ASSERT_TRUE(members);
    EXPECT_EQ(*members, std::vector<pid_t>{});
}

// A guardian holds its own end of its lifeline as its standard input and nothing else: neither the
// daemon's end of any lifeline (its own or another group's; it would then never see its own
// close) nor anything of the daemon. And no process can take a second hold of that end by a path,
// as a process of the group could with a pipe (and keep the group alive past the daemon's end).
TEST_P(ChildProcessTest, AGuardianHoldsOnlyItsLifeline) {
    // And a descriptor that a careless library left without close-on-exec.
    int leaked[2];
    ASSERT_EQ(::pipe(leaked), 0);
    auto first = ChildProcess::spawn(command({"/bin/sleep", "300"}, {}, dir_.path()), GetParam());
    auto second = ChildProcess::spawn(command({"/bin/sleep", "300"}, {}, dir_.path()), GetParam());
    ::close(leaked[0]);
    ::close(leaked[1]);
    ASSERT_TRUE(first && second);
    // The shell's loader opens its libraries for a moment after the spawn: what it holds once it
    // waits on its input is what counts. (A leaked descriptor would stay.)
    auto open_fds = [](pid_t pid) {
        std::map<std::string, std::string> open;
        std::error_code ec;
        for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "fd", ec), end; !ec && it != end;
             it.increment(ec)) {
            std::error_code link_ec;
            auto target = fs::read_symlink(it->path(), link_ec);
            if (!link_ec) open[it->path().filename()] = target.string();
        }
        return open;
    };
    for (const auto* child : {&*first, &*second}) {
        const pid_t guardian = (*child)->group()->guardian_pid();
        auto open = open_fds(guardian);
        for (auto deadline = std::chrono::steady_clock::now() + 2s;
             open.size() != 3 && std::chrono::steady_clock::now() < deadline; open = open_fds(guardian)) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(open.size(), 3u) << ::testing::PrintToString(open);
        EXPECT_TRUE(open["0"].starts_with("socket:")) << open["0"];
        EXPECT_EQ(open["1"], "/dev/null");
        EXPECT_EQ(open["2"], "/dev/null");
        const auto lifeline = "/proc/" + std::to_string(guardian) + "/fd/0";
        for (int flags : {O_WRONLY, O_RDONLY, O_RDWR}) {
            const int fd = ::open(lifeline.c_str(), flags | O_CLOEXEC);
            EXPECT_EQ(fd, -1) << "opened again with flags " << flags;
            EXPECT_EQ(errno, ENXIO);
            if (fd >= 0) ::close(fd);
        }
    }
}

// Whatever signal a command sends its own group, by any number but SIGKILL's and SIGSTOP's, real-
// time ones included, its guardian lives on (and so guards the group), and nothing is logged.
TEST_P(ChildProcessTest, NoSignalThatACommandSendsItsGroupEndsTheGuardian) {
    ostrad::test::LogCapture log("warn");
    std::string numbers;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) numbers += " " + std::to_string(sig);
    }
    // The command ignores them all itself (glibc's own two, which no shell can trap, come ignored
    // from posix_spawn), sends each to its group, and says so once it is through.
    auto child = ChildProcess::spawn(
        command({"/bin/sh", "-c", "trap ''" + numbers + "; for n in" + numbers + "; do kill -s $n 0; done; echo sent; exec sleep 300"},
                {}, dir_.path()),
        GetParam());
    ASSERT_TRUE(child);
    auto out = (*child)->take_stdout();
    std::string line;
    for (char ch = 0; ::read(out.get(), &ch, 1) == 1 && ch != '\n';) line += ch;
    ASSERT_EQ(line, "sent");
    const pid_t guardian = (*child)->group()->guardian_pid();
    // A signal's default action takes effect when it is delivered: a moment for the last ones.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(test::running(guardian)) << "the guardian ended by a signal of its group";
    EXPECT_TRUE(test::running((*child)->pid()));
    EXPECT_EQ(log.text(), "");
}

// A guardian that ends while its group is held (here: killed on purpose by a process of the
// group) takes the group with it at once, and one WARN line names the command's workspace.
TEST_P(ChildProcessTest, AGuardianThatEndsTakesItsGroupAtOnce) {
    ostrad::test::LogCapture log("warn");
    auto cmd = command({"/bin/sh", "-c", "(trap '' TERM; exec sleep 300) & echo $!; exec sleep 300"}, {}, dir_.path());
    cmd.workspace = "3c9e1f0a-5b6d-4e7f-8a9b-0c1d2e3f4a5b";
    auto child = ChildProcess::spawn(cmd, GetParam());
    ASSERT_TRUE(child);
    auto out = (*child)->take_stdout();
    std::string line;
    for (char ch = 0; ::read(out.get(), &ch, 1) == 1 && ch != '\n';) line += ch;
    const pid_t background = std::stoi(line);
    const pid_t guardian = (*child)->group()->guardian_pid();
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(guardian, SIGKILL), 0);
    ASSERT_TRUE(test::stops_running((*child)->pid()));
    EXPECT_TRUE(test::stops_running(background));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    auto status = test::run((*child)->wait());
    ASSERT_TRUE(status);
    EXPECT_EQ(exit_code_of(*status), 137);
    // The log line is written just after the kill.
    for (auto deadline = t0 + 2s; log.text().empty() && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(1ms);
    }
    const auto text = log.text();
    EXPECT_EQ(log.count(" WARN "), 1u) << text;
    EXPECT_EQ(log.count("WARN ostrad::sandbox: workspace guardian ended; its process group was killed "
                        "workspace=3c9e1f0a-5b6d-4e7f-8a9b-0c1d2e3f4a5b guardian=" +
                        std::to_string(guardian) + " cause=\"signal KILL\""),
              1u)
        << text;
    // Killed by its owner, a group's guardian is no loss.
    auto other = ChildProcess::spawn(command({"/bin/sleep", "300"}, {}, dir_.path()), GetParam());
    ASSERT_TRUE(other);
    EXPECT_EQ((*other)->kill(), 0);
    (void)test::run((*other)->wait());
    EXPECT_TRUE(test::stops_running((*other)->group()->guardian_pid()));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(log.count(" WARN "), 1u) << log.text();
}

// A guardian that is stopped (a command stops its group, or the guardian itself) is continued at
// once: else it could not act on its lifeline when the daemon ends, where nobody else continues
// it (a subreaper in the daemon's session).
TEST_P(ChildProcessTest, AStoppedGuardianIsContinuedAtOnce) {
    auto child = ChildProcess::spawn(command({"/bin/sh", "-c", "kill -s STOP 0; exec sleep 300"}, {}, dir_.path()),
                                     GetParam());
    ASSERT_TRUE(child);
    const pid_t guardian = (*child)->group()->guardian_pid();
    // The command stopped itself with its group, and stays so; its guardian does not.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (test::state_of((*child)->pid()) != 'T' && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(test::state_of((*child)->pid()), 'T');
    deadline = std::chrono::steady_clock::now() + 1s;
    while (test::state_of(guardian) == 'T' && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_NE(test::state_of(guardian), 'T');
    EXPECT_TRUE(test::running(guardian));

    // Stopped by pid, over and over: each stop is undone, and the kernel tells this process (the
    // guardian's parent) when.
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(::kill(guardian, SIGSTOP), 0);
        siginfo_t info{};
        deadline = std::chrono::steady_clock::now() + 1s;
        while (std::chrono::steady_clock::now() < deadline) {
            info = siginfo_t{};
            ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(guardian), &info, WCONTINUED | WNOHANG), 0);
            if (info.si_pid == guardian) break;
            std::this_thread::sleep_for(100us);
        }
        ASSERT_EQ(info.si_pid, guardian) << "stop " << i << " was not undone";
        EXPECT_EQ(info.si_code, CLD_CONTINUED);
    }
    EXPECT_TRUE(test::running(guardian));
}

TEST_P(ChildProcessTest, ReleasingAnEndedChildReapsIt) {
    auto child = ChildProcess::spawn(command({"/bin/true"}, {}, dir_.path()), GetParam());
    ASSERT_TRUE(child);
    pid_t pid = (*child)->pid();
    // Wait until it is a zombie without reaping it.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    child->reset();
    EXPECT_TRUE(test::gone(pid));
}

TEST_P(ChildProcessTest, WaitHonoursCancellation) {
    using namespace asio::experimental::awaitable_operators;
    auto child = ChildProcess::spawn(command({"/bin/sleep", "30"}, {}, dir_.path()), GetParam());
    ASSERT_TRUE(child);
    auto& c = **child;
    auto outcome = test::run([&]() -> asio::awaitable<int> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
        auto race = c.wait() || timer.async_wait(asio::use_awaitable);
        auto r = co_await std::move(race);
        co_return static_cast<int>(r.index());
    }());
    EXPECT_EQ(outcome, 1);  // the timer won and the wait gave up
    EXPECT_FALSE(c.reaped());
    EXPECT_EQ(c.kill(), 0);
    auto status = test::run(c.wait());
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGKILL);
    // Once reaped, kill is a no-op: the pid may already name another process.
    EXPECT_EQ(c.kill(), 0);
}

TEST_P(ChildProcessTest, WaitsOnManyThreads) {
    // Several children waited for at once on a multi-threaded runtime.
    std::vector<std::unique_ptr<ChildProcess>> kids;
    for (int i = 0; i < 8; ++i) {
        auto c = ChildProcess::spawn(
            command({"/bin/sh", "-c", "exit " + std::to_string(i)}, {}, dir_.path()), GetParam());
        ASSERT_TRUE(c);
        kids.push_back(std::move(*c));
    }
    auto codes = test::run(
        [&]() -> asio::awaitable<std::vector<int>> {
            std::vector<int> out;
            for (auto& k : kids) {
                auto s = co_await k->wait();
                out.push_back(s ? exit_code_of(*s) : -1);
            }
            co_return out;
        }(),
        3);
    EXPECT_EQ(codes, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST_P(ChildProcessTest, PipesForAllThreeStreams) {
    auto cmd = command({"/bin/sh", "-c", "read line; echo \"out:$line\"; echo err >&2"}, {}, dir_.path());
    cmd.stdin_mode = StdioMode::Pipe;
    auto child = ChildProcess::spawn(cmd, GetParam());
    ASSERT_TRUE(child);
    {
        auto in = (*child)->take_stdin();
        ASSERT_TRUE(in);
        ASSERT_EQ(::write(in.get(), "hi\n", 3), 3);
    }
    auto out = (*child)->take_stdout();
    auto err = (*child)->take_stderr();
    EXPECT_EQ(read_all(out.get()), "out:hi\n");
    EXPECT_EQ(read_all(err.get()), "err\n");
    auto status = test::run((*child)->wait());
    ASSERT_TRUE(status);
    EXPECT_EQ(exit_code_of(*status), 0);
}

TEST_P(ChildProcessTest, SpawnFailuresReportTheErrno) {
    auto missing_prog = ChildProcess::spawn(command({"/nonexistent/prog"}, {}, dir_.path()), GetParam());
    ASSERT_FALSE(missing_prog);
    EXPECT_EQ(missing_prog.error(), ENOENT);
    auto not_in_path = ChildProcess::spawn(command({"ostrad-no-such-program"}, {}, dir_.path()), GetParam());
    ASSERT_FALSE(not_in_path);
    EXPECT_EQ(not_in_path.error(), ENOENT);
    auto missing_dir = ChildProcess::spawn(command({"/bin/true"}, {}, dir_.path() / "nope"), GetParam());
    ASSERT_FALSE(missing_dir);
    EXPECT_EQ(missing_dir.error(), ENOENT);
    using namespace std::string_literals;
    auto nul_arg = ChildProcess::spawn(command({"/bin/echo", "a\0b"s}, {}, dir_.path()), GetParam());
    ASSERT_FALSE(nul_arg);
    EXPECT_EQ(nul_arg.error(), EINVAL);
    auto nul_env = ChildProcess::spawn(command({"/bin/true"}, {"A=x\0y"s}, dir_.path()), GetParam());
    ASSERT_FALSE(nul_env);
    EXPECT_EQ(nul_env.error(), EINVAL);
    auto empty = ChildProcess::spawn(command({}, {}, dir_.path()), GetParam());
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), EINVAL);
}

TEST(ExitCodeOf, MapsWaitStatuses) {
    EXPECT_EQ(exit_code_of(0), 0);
    EXPECT_EQ(exit_code_of(3 << 8), 3);
    EXPECT_EQ(exit_code_of(SIGKILL), 137);
    EXPECT_EQ(exit_code_of(SIGTERM), 137);
}

}  // namespace
}  // namespace ostrad::sandbox
