// The built binary's entry: version, help, usage errors, failed commands and the worker-count
// variable, as a user sees them.
#include "support/child_process.hpp"

#include <gtest/gtest.h>

namespace ostrad::test {
namespace {

// Both spellings of the version flag must print exactly one line on standard output, exit 0 and
// write nothing on standard error.
TEST(Entry, VersionPrintsNameAndVersion) {
    for (const char* flag : {"-V", "--version"}) {
        const auto r = run_ostrad({flag});
        EXPECT_EQ(r.exit_status, 0) << flag;
        EXPECT_EQ(r.out, "ostrad 0.1.0\n") << flag;
        EXPECT_EQ(r.err, "") << flag;
    }
}

TEST(Entry, NoArgumentsPrintsHelpOnStderrWithStatus2) {
    const auto r = run_ostrad({});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    // Only the start of the help is pinned here; the whole text is then tied to what --help
    // prints.
    EXPECT_TRUE(r.err.starts_with("Corvane customer-hosted compute daemon\n\nUsage: ostrad [OPTIONS] <COMMAND>\n"))
        << r.err;
    // The same text that --help prints on standard output.
    const auto help = run_ostrad({"--help"});
    EXPECT_EQ(help.exit_status, 0);
    // The help text must be identical whichever stream carries it, so the two paths cannot drift
    // apart.
    EXPECT_EQ(help.out, r.err);
}

TEST(Entry, UsageErrorsExitWith2OnStderr) {
    // Each case must be refused by argument parsing. `args[0]` labels a failure, so cases that
    // share a first word ("status") are told apart only by the streamed error text.
    const std::vector<std::vector<std::string>> cases = {
        {"status", "--config", "x"},
        {"frobnicate"},
        {"status", "-V"},
        {"run", "--relay-url"},
        {"--config", "x"},
    };
    for (const auto& args : cases) {
        const auto r = run_ostrad(args);
        EXPECT_EQ(r.exit_status, 2) << args[0];
        EXPECT_EQ(r.out, "") << args[0];
        EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
        // Every usage error ends with the same hint after a blank line.
        EXPECT_TRUE(r.err.ends_with("\n\nFor more information, try '--help'.\n")) << r.err;
    }
}

TEST(Entry, HelpRunShowsTheRunOptions) {
    const auto r = run_ostrad({"help", "run"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("Usage: ostrad run [OPTIONS]"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("      --relay-url <RELAY_URL>  Override the relay URL from config."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("      --dev                    Run an in-process relay"), std::string::npos) << r.out;
}

// A command that fails prints "ostrad: " and its error on standard error and exits 1, with
// nothing on standard output. A missing configuration file fails `run` whatever else it does.
TEST(Entry, FailedCommandExitsWith1) {
    TempDir dir;
    const auto missing = (dir.path() / "missing" / "config.toml").string();
    // The first case names the missing file both on the command line and in DAEMON_CONFIG, the
    // second only in DAEMON_CONFIG; both must fail alike.
    for (const auto& args : std::vector<std::vector<std::string>>{{"--config", missing, "run"}, {"run"}}) {
        ProcessOptions opts(args);
        opts.env["DAEMON_CONFIG"] = missing;
        const auto r = run_ostrad(opts);
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with("ostrad: ")) << r.err;
        EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
        // The first newline must be the last character, so the error is a single line.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    }
}

TEST(Entry, WorkerThreadVariable) {
    struct Case { const char* value; bool ok; };
    // Only positive integers pass, with at most one leading plus; zero, a sign alone, spaces,
    // non-digits and a value too large to hold are refused.
    const Case cases[] = {{"1", true}, {"+3", true}, {"0", false}, {"-2", false}, {"abc", false},
                          {"", false}, {"++2", false}, {" 2", false}, {"99999999999999999999999", false}};
    for (const auto& c : cases) {
        // A bad value fails even `-V`, so the variable is checked before the version is printed.
        ProcessOptions opts{"-V"};
        opts.env["OSTRAD_WORKER_THREADS"] = c.value;
        const auto r = run_ostrad(opts);
        if (c.ok) {
            EXPECT_EQ(r.exit_status, 0) << c.value;
            EXPECT_EQ(r.out, "ostrad 0.1.0\n") << c.value;
        } else {
            // Any nonzero status is accepted, but the error must name the variable.
            EXPECT_NE(r.exit_status, 0) << c.value;
            EXPECT_EQ(r.out, "") << c.value;
            EXPECT_NE(r.err.find("OSTRAD_WORKER_THREADS"), std::string::npos) << r.err;
        }
    }
}

}  // namespace
}  // namespace ostrad::test
