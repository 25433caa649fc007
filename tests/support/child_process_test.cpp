// The child-process helpers that every black-box test, interop test and benchmark stands on, with
// /bin/sh as the child.
#include "support/child_process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <system_error>

namespace ostrad::test {
namespace {

using namespace std::chrono_literals;

// Runs `script` through /bin/sh -c, replacing any args the caller set, while the environment,
// standard input, cwd and timeout in `options` still apply.
ProcessResult sh(const std::string& script, ProcessOptions options = {}) {
    options.args = {"-c", script};
    return run_process("/bin/sh", options);
}

TEST(RunProcess, CapturesOutputAndHowTheChildEnded) {
    struct Case {
        const char* script;
        std::string out, err;
        int exit_status, term_signal;
    };
    // The second case kills the shell itself after output with no newline, so the exit status is
    // -1 and the partial output is still captured; the third ends at once only because the
    // standard input given is empty.
    const Case cases[] = {
        {"echo out; echo err >&2; exit 3", "out\n", "err\n", 3, 0},
        {"printf partial; kill -TERM $$", "partial", "", -1, SIGTERM},
        {"cat", "", "", 0, 0},  // no standard input given: an empty one, not one that never ends
    };
    for (const auto& c : cases) {
        const auto r = sh(c.script);
        EXPECT_EQ(r.out, c.out) << c.script;
        EXPECT_EQ(r.err, c.err) << c.script;
        EXPECT_EQ(r.exit_status, c.exit_status) << c.script;
        EXPECT_EQ(r.term_signal, c.term_signal) << c.script;
        EXPECT_FALSE(r.timed_out) << c.script;
    }
}

TEST(RunProcess, StandardInputIsFedWhileTheChildWrites) {
    // The child writes 1 MiB before it reads: neither end may wait for the other.
    ProcessOptions options;
    // One MiB of input is needed so that, if the input were written before the output was read,
    // both pipes would fill and neither side could go on.
    options.stdin_text = std::string(1 << 20, 'x');
    const auto r = sh("head -c 1048576 /dev/zero; wc -c", options);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // The expected size is 1048576 zero bytes from head plus the 8 characters of "1048576\n" from
    // wc.
    ASSERT_EQ(r.out.size(), (1u << 20) + 8) << r.out.substr(1 << 20);
    EXPECT_EQ(r.out.substr(1 << 20), "1048576\n");
}

TEST(RunProcess, CleanEnvironmentWithTheCallersChanges) {
    ProcessOptions options;
    options.env["ADDED"] = "yes";
    options.env["DAEMON_NO_SERVICE"] = std::nullopt;
    options.cwd = "/";
    // The script lists the environment in sorted order, prints the working directory, and checks
    // that HOME exists while the child runs.
    const auto r = sh("env | sort; pwd; test -d \"$HOME\" && echo home-exists", options);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    std::vector<std::string> names;
    std::string home;
    std::istringstream lines(r.out);
    for (std::string l; std::getline(lines, l);) {
        const auto eq = l.find('=');
        if (eq == std::string::npos) continue;
        const std::string name = l.substr(0, eq);
        // The HOME path is kept so that its removal can be checked after run_process has returned.
        if (name == "HOME") home = l.substr(eq + 1);
        // The shell adds its own.
        if (name != "PWD" && name != "SHLVL" && name != "_" && !name.ends_with("SAN_OPTIONS") && name != "TMPDIR")
            names.push_back(name);
    }
    // DAEMON_NO_SERVICE is missing because a nullopt entry removes a base variable, while
    // DAEMON_SKIP_RELAY_CHECK stays from the base; the order comes from `sort`.
    EXPECT_EQ(names, (std::vector<std::string>{"ADDED", "DAEMON_SKIP_RELAY_CHECK", "HOME", "PATH"})) << r.out;
    EXPECT_NE(r.out.find("ADDED=yes\n"), std::string::npos);
    EXPECT_TRUE(r.out.ends_with("\n/\nhome-exists\n")) << r.out;
    EXPECT_FALSE(home.empty());
    EXPECT_FALSE(std::filesystem::exists(home)) << "the temporary HOME is removed afterwards";
}

TEST(RunProcess, TimeoutKillsTheChild) {
    ProcessOptions options;
    options.timeout = 200ms;
    const auto start = std::chrono::steady_clock::now();
    // With exec, sleep takes the shell's place, so the SIGKILL reaches the process that holds the
    // output pipe open.
    const auto r = sh("echo started; exec sleep 30", options);
    // The 10 s bound shows that the child was killed after the 200 ms timeout rather than left to
    // finish its 30 s sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.term_signal, SIGKILL);
    EXPECT_EQ(r.out, "started\n");
    EXPECT_EQ(r.describe(), "ended by signal 9 after the timeout");
}

TEST(RunProcess, ProgramsByPathOrByName) {
    // "sh" has no slash and is found on PATH; the braced list becomes the args through
    // ProcessOptions' initializer_list constructor.
    EXPECT_EQ(run_process("sh", {"-c", "echo found"}).out, "found\n");
    // A program that cannot be started throws instead of giving a result.
    EXPECT_THROW(run_process("/nonexistent/program", {}), std::system_error);
}

TEST(BackgroundProcess, WaitsForLinesAndTalksOnStandardInput) {
    BackgroundProcess child("/bin/sh", {"-c", "echo first; echo >&2 oops; while read l; do echo \"got $l\"; done; "
                                              "echo bye"});
    const auto first = child.wait_for_line("first", 10s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->text, "first");
    EXPECT_GE(first->at, child.started());
    // Both lines go in one write; the read loop answers each one in turn.
    ASSERT_TRUE(child.write_stdin("a\nb\n"));
    const auto b = child.wait_for_line(std::regex("^got [b]$"), 10s);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->text, "got b");
    // A needle that is never printed gives nullopt after 50 ms while the child keeps running.
    EXPECT_FALSE(child.wait_for_line("never printed", 50ms));

    const auto r = child.finish(10s);  // closing standard input ends the loop
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, "first\ngot a\ngot b\nbye\n");
    EXPECT_EQ(r.err, "oops\n");
    // After finish, standard input is closed, so any later write fails.
    EXPECT_FALSE(child.write_stdin("late\n"));
}

TEST(BackgroundProcess, SignalsAndTheEndOfTheObject) {
    pid_t pid = -1;
    {
        BackgroundProcess child("/bin/sh",
                                {"-c", "trap 'echo term; exit 4' TERM; echo ready; while :; do sleep 0.05; done"});
        ASSERT_TRUE(child.wait_for_count("ready\n", 1, 10s));
        // A zero timeout returns nullopt at once while the child still runs.
        EXPECT_FALSE(child.wait_exit(0ms));
        child.signal(SIGTERM);
        const auto r = child.wait_exit(10s);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->exit_status, 4);
        EXPECT_EQ(r->out, "ready\nterm\n");
        // The child has already been reaped here, so this signal must do nothing.
        child.signal(SIGKILL);  // after the end: nothing, and no other process
    }
    {
        BackgroundProcess child("/bin/sh", {"-c", "echo ready; exec sleep 30"});
        ASSERT_TRUE(child.wait_for_count("ready\n", 1, 10s));
        // The pid is saved because the object, and the process it holds, are gone after the block.
        pid = child.pid();
    }
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid))) << "killed and reaped";
}

TEST(BackgroundProcess, ListenAddress) {
    BackgroundProcess peer("/bin/sh", {"-c", "echo starting; echo LISTEN 127.0.0.1:4567; echo LISTEN 127.0.0.1:1; "
                                             "exec cat"});
    // Only the first LISTEN line counts; the later one with port 1 is ignored.
    const ListenAddress& a = peer.listen_address(10s);
    EXPECT_EQ(a.host, "127.0.0.1");
    EXPECT_EQ(a.port, 4567);
    EXPECT_EQ(a.host_port(), "127.0.0.1:4567");
    // The address is remembered, so the second call returns the same object without waiting again.
    EXPECT_EQ(&peer.listen_address(), &a) << "read once";

    BackgroundProcess silent("/bin/sh", {"-c", "echo no address"});
    // This child ends without a LISTEN line, so the wait stops at the end of its output and
    // throws.
    EXPECT_THROW(silent.listen_address(10s), std::runtime_error);

    struct Case {
        const char* line;
        std::optional<std::string> host_port;
    };
    // These cases reject a missing port, an empty host, ports 0 and 65536, trailing characters,
    // and any other prefix.
    const Case cases[] = {
        {"LISTEN 127.0.0.1:8080", "127.0.0.1:8080"},
        {"LISTEN [::1]:65535", "[::1]:65535"},
        {"LISTEN 127.0.0.1", std::nullopt},
        {"LISTEN :80", std::nullopt},
        {"LISTEN host:0", std::nullopt},
        {"LISTEN host:65536", std::nullopt},
        {"LISTEN host:80x", std::nullopt},
        {"listening on 127.0.0.1:80", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = parse_listen_line(c.line);
        EXPECT_EQ(got ? std::optional(got->host_port()) : std::nullopt, c.host_port) << c.line;
    }
}

}  // namespace
}  // namespace ostrad::test
