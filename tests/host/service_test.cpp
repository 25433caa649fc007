/*
 * Exercises the launchd service manager: the exact plist text, how a LaunchdHost derives its plist
 * path, launchctl target and data directory from euid and home, and what install, uninstall and
 * restart run. The FakeLaunchctl fixture writes a shell script named launchctl into a temporary
 * bin directory and puts it first on PATH, so the service under test spawns it instead of the
 * system tool. Tests then read its calls.log to check which verbs ran, in what order and with
 * which arguments, and drop exit-<verb> files beforehand to make chosen verbs fail or die. The
 * last tests check that run_launchctl reaps only its own child and how argument lists are printed
 * in error text.
 */
#include "host/service.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace ostrad;

namespace {

using ostrad::testing::read_file;

// Truncates on open, so a second write to the same path replaces the earlier text; binary mode
// keeps the bytes exactly as given.
void write_text(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// A temporary directory with a recording `launchctl` first on PATH. Each call appends one line
// to calls.log with every argument in <>; a file exit-<first argument> makes that call exit
// with its content as the status ("kill" ends it with SIGKILL instead).
class FakeLaunchctl : public ::testing::Test {
protected:
    // Runs before every fixture test; root_ is already valid here because it is initialised from
    // temp_ at construction.
    void SetUp() override {
        bin_ = root_ / "bin";
        fs::create_directories(bin_);
        // dirname "$0" puts calls.log beside the script whatever the working directory is.
        // Wrapping each argument in <> keeps empty arguments and spaces visible, so a path with a
        // space shows as one group. Only the first argument selects the exit file, and "kill"
        // makes the script send SIGKILL to its own pid, so the caller sees a signal death rather
        // than an exit status.
        const fs::path script = bin_ / "launchctl";
        write_text(script,
                   "#!/bin/sh\n"
                   "dir=$(dirname \"$0\")\n"
                   "{ for a in \"$@\"; do printf '<%s>' \"$a\"; done; echo; } >> \"$dir/calls.log\"\n"
                   "if [ -f \"$dir/exit-$1\" ]; then\n"
                   "  code=$(cat \"$dir/exit-$1\")\n"
                   "  if [ \"$code\" = kill ]; then kill -9 $$; fi\n"
                   "  exit \"$code\"\n"
                   "fi\n"
                   "exit 0\n");
        // Without the owner execute bit the spawn would fail, and every test would see a launch
        // error instead of the script's recorded run.
        fs::permissions(script, fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
        // If PATH was unset, old_path_ stays empty and TearDown sets PATH to an empty string.
        // /usr/bin and /bin are kept after bin_ so the script itself can still find dirname, cat
        // and kill.
        if (const char* p = std::getenv("PATH")) old_path_ = p;
        ::setenv("PATH", (bin_.string() + ":/usr/bin:/bin").c_str(), 1);
    }
    // Also undoes PATH changes made inside a test body, such as the nonexistent directory used in
    // InstallFailures.
    void TearDown() override {
        ::setenv("PATH", old_path_.c_str(), 1);
    }

    // When nothing has run, calls.log does not exist, the stream fails on open and the result is
    // empty; tests rely on this to assert that no launchctl call was made.
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        std::ifstream in(bin_ / "calls.log");
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // The file content is what the script reads: a number becomes its exit status, and "kill"
    // makes it kill itself.
    void fail(const std::string& verb, const std::string& how) { write_text(bin_ / ("exit-" + verb), how); }

    // A non-root host whose home lies under the temp directory, so the per-user plist and data
    // directory are created inside it.
    LaunchdHost user_host() const {
        LaunchdHost h;
        h.euid = 501;
        h.home = (root_ / "home").string();
        return h;
    }
    // euid 0 selects the system rules; the plist directory and data directory are redirected into
    // the temp directory so no real system path is written.
    LaunchdHost root_host() const {
        LaunchdHost h;
        h.euid = 0;
        h.system_plist_dir = root_ / "LaunchDaemons";
        h.data_dir_override = root_ / "rootdata";
        return h;
    }

    // temp_ must stay declared before root_: members initialise in declaration order, so root_
    // reads the path of an already constructed TempDir.
    ostrad::testing::TempDir temp_;
    fs::path root_ = temp_.path();
    fs::path bin_;
    std::string old_path_;
};

}  // namespace

// Compares the whole text, tabs and newlines included. The config path with spaces stays one
// ProgramArguments string between the binary and "run", and both log paths are the given data
// directory plus a fixed file name.
TEST(LaunchdPlist, ByteForByte) {
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n"
        "<dict>\n"
        "\t<key>Label</key>\n"
        "\t<string>io.corvane.ostrad</string>\n"
        "\t<key>ProgramArguments</key>\n"
        "\t<array>\n"
        "\t\t<string>/usr/local/bin/ostrad</string>\n"
        "\t\t<string>--config</string>\n"
        "\t\t<string>/Users/a b/My Config & co.toml</string>\n"
        "\t\t<string>run</string>\n"
        "\t</array>\n"
        "\t<key>RunAtLoad</key>\n"
        "\t<true/>\n"
        "\t<key>KeepAlive</key>\n"
        "\t<true/>\n"
        "\t<key>StandardOutPath</key>\n"
        "\t<string>/Library/Application Support/daemon/data/ostrad.out.log</string>\n"
        "\t<key>StandardErrorPath</key>\n"
        "\t<string>/Library/Application Support/daemon/data/ostrad.err.log</string>\n"
        "</dict>\n"
        "</plist>\n";
    EXPECT_EQ(launchd_plist("/usr/local/bin/ostrad", "/Users/a b/My Config & co.toml",
                            "/Library/Application Support/daemon/data"),
              expected);
}

// The byte 0xFF cannot start a UTF-8 sequence; the expected output has the three-byte UTF-8
// encoding of U+FFFD in its place while the rest of the path is kept.
TEST(LaunchdPlist, InvalidUtf8PathBecomesReplacementCharacter) {
    const std::string text = launchd_plist("/bin/os\xfftrad", "/c.toml", "/d");
    EXPECT_NE(text.find("<string>/bin/os\xEF\xBF\xBDtrad</string>"), std::string::npos);
}

// Root always gets the system plist, system target and system data directory, whatever home is. A
// non-root user with a home gets a LaunchAgents plist and a data directory under that home; an
// empty home counts as none, so no plist path resolves and the data directory falls back to the
// system one. The target is gui/<euid>/label for any non-root euid, with or without a home.
TEST(LaunchdHostPaths, PerUserAndRootRules) {
    struct Case {
        uid_t euid;
        std::optional<std::string> home;
        std::optional<std::string> plist;
        std::string target;
        std::string data_dir;
    };
    const Case cases[] = {
        {0, std::nullopt, "/Library/LaunchDaemons/io.corvane.ostrad.plist", "system/io.corvane.ostrad",
         "/Library/Application Support/daemon/data"},
        {0, "/var/root", "/Library/LaunchDaemons/io.corvane.ostrad.plist", "system/io.corvane.ostrad",
         "/Library/Application Support/daemon/data"},
        {501, "/Users/ann", "/Users/ann/Library/LaunchAgents/io.corvane.ostrad.plist",
         "gui/501/io.corvane.ostrad", "/Users/ann/Library/Application Support/daemon/data"},
        {501, std::string(), std::nullopt, "gui/501/io.corvane.ostrad",
         "/Library/Application Support/daemon/data"},
        {502, std::nullopt, std::nullopt, "gui/502/io.corvane.ostrad",
         "/Library/Application Support/daemon/data"},
    };
    for (const auto& c : cases) {
        LaunchdHost h;
        h.euid = c.euid;
        h.home = c.home;
        // value_or("<unset>") makes a missing home print differently from an empty one, which the
        // table treats alike.
        SCOPED_TRACE(std::to_string(c.euid) + " home=" + c.home.value_or("<unset>"));
        auto plist = h.plist_path();
        // ASSERT rather than EXPECT so that *c.plist is never dereferenced when the case expects
        // no path.
        ASSERT_EQ(plist.has_value(), c.plist.has_value());
        if (plist) {
            EXPECT_EQ(plist->string(), *c.plist);
        }
        EXPECT_EQ(h.service_target(), c.target);
        EXPECT_EQ(h.data_dir().string(), c.data_dir);
    }
}

// render takes its data directory from the host, here the one under the user's home, and produces
// the same text as launchd_plist given that directory.
TEST(LaunchdService, NameAndRenderUseTheDefaultDataDirectory) {
    LaunchdHost h;
    h.euid = 501;
    h.home = "/Users/ann";
    LaunchdService svc(h);
    EXPECT_EQ(svc.name(), "launchd");
    auto text = svc.render("/opt/ostrad", "/etc/ostrad.toml");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, launchd_plist("/opt/ostrad", "/etc/ostrad.toml",
                                   "/Users/ann/Library/Application Support/daemon/data"));
}

// The unload exit status 1 is ignored, so install continues. The expected log shows the order: a
// plain unload of the plist, then load -w; the config path with a space appears as one argument.
// The data directory is created as part of install.
TEST_F(FakeLaunchctl, InstallAsUserWritesPlistAndReloads) {
    LaunchdService svc(user_host());
    fail("unload", "1");  // the job was not loaded yet: ignored
    auto r = svc.install("/opt/ostrad", root_ / "conf dir" / "config.toml");
    ASSERT_TRUE(r) << r.error().to_string();
    const fs::path plist = root_ / "home/Library/LaunchAgents/io.corvane.ostrad.plist";
    EXPECT_EQ(*r, "wrote " + plist.string() + " and ran `launchctl load -w`");
    const fs::path data = root_ / "home/Library/Application Support/daemon/data";
    EXPECT_TRUE(fs::is_directory(data));
    EXPECT_EQ(read_file(plist), launchd_plist("/opt/ostrad", root_ / "conf dir" / "config.toml", data));
    EXPECT_EQ(calls(), (std::vector<std::string>{"<unload><" + plist.string() + ">",
                                                 "<load><-w><" + plist.string() + ">"}));
}

// The 5000-byte file is longer than the new plist, so any leftover tail would show in the
// comparison if the write did not truncate.
TEST_F(FakeLaunchctl, InstallAsRootRewritesAnExistingPlist) {
    LaunchdService svc(root_host());
    const fs::path plist = root_ / "LaunchDaemons" / "io.corvane.ostrad.plist";
    fs::create_directories(plist.parent_path());
    write_text(plist, std::string(5000, 'x'));  // longer than the new text: must be truncated
    auto r = svc.install("/usr/local/bin/ostrad", "/c.toml");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(read_file(plist), launchd_plist("/usr/local/bin/ostrad", "/c.toml", root_ / "rootdata"));
    EXPECT_TRUE(fs::is_directory(root_ / "rootdata"));
}

// The blocks share one fixture, so calls.log grows across them; the empty check only holds in the
// first block, before anything has run.
TEST_F(FakeLaunchctl, InstallFailures) {
    {
        LaunchdHost h = user_host();
        h.home.reset();
        auto r = LaunchdService(h).install("/x", "/y");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), DaemonError::Kind::Other);
        EXPECT_EQ(r.error().to_string(), "no launchd plist path resolved");
        EXPECT_TRUE(calls().empty());
    }
    const fs::path plist = root_ / "home/Library/LaunchAgents/io.corvane.ostrad.plist";
    {
        // Load exiting with status 3 fails install, yet the plist written just before remains on
        // disk.
        fail("load", "3");
        auto r = LaunchdService(user_host()).install("/x", "/y");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(),
                  "launchctl [\"load\", \"-w\", \"" + plist.string() + "\"] exited with exit status: 3");
        EXPECT_TRUE(fs::exists(plist));  // left in place
    }
    {
        ::setenv("PATH", (root_ / "nowhere").c_str(), 1);
        // With launchctl absent from PATH, the reported failure names the load call and the spawn
        // error; the failed unload attempt before it does not stop install.
        auto r = LaunchdService(user_host()).install("/x", "/y");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(),
                  "failed to run launchctl [\"load\", \"-w\", \"" + plist.string() +
                      "\"]: No such file or directory (os error 2)");
    }
    {
        // The folder of the job definition cannot be created: a file stands in its way.
        LaunchdHost h = user_host();
        h.home = (root_ / "blocked").string();
        fs::create_directories(root_ / "blocked/Library");
        // A regular file at the LaunchAgents path makes directory creation fail, which is reported
        // as an Io error before launchctl is ever run.
        write_text(root_ / "blocked/Library/LaunchAgents", "");
        auto r = LaunchdService(h).install("/x", "/y");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), DaemonError::Kind::Io);
    }
}

// Without a plist file, or with an empty home, uninstall reports that nothing is installed and
// runs no launchctl command.
TEST_F(FakeLaunchctl, UninstallMissingRunsNothing) {
    auto r = LaunchdService(user_host()).uninstall();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "no launchd plist installed");
    LaunchdHost nohome = user_host();
    nohome.home = "";
    EXPECT_EQ(*LaunchdService(nohome).uninstall(), "no launchd plist installed");
    EXPECT_TRUE(calls().empty());
}

// Uninstall calls unload with -w, unlike the plain unload at the start of install, and its failure
// is ignored as well; the plist file is deleted afterwards.
TEST_F(FakeLaunchctl, UninstallUnloadsAndRemoves) {
    LaunchdService svc(user_host());
    ASSERT_TRUE(svc.install("/x", "/y"));
    fail("unload", "1");  // ignored
    const fs::path plist = root_ / "home/Library/LaunchAgents/io.corvane.ostrad.plist";
    auto r = svc.uninstall();
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, "unloaded + removed " + plist.string());
    EXPECT_FALSE(fs::exists(plist));
    EXPECT_EQ(calls().back(), "<unload><-w><" + plist.string() + ">");
}

// kickstart -k takes the host's service target, so only the gui/<euid> or system prefix differs
// between the two runs.
TEST_F(FakeLaunchctl, RestartTargetsAndFailures) {
    auto user = LaunchdService(user_host()).restart();
    ASSERT_TRUE(user) << user.error().to_string();
    EXPECT_EQ(*user, "ran `launchctl kickstart -k gui/501/io.corvane.ostrad`");
    auto root = LaunchdService(root_host()).restart();
    ASSERT_TRUE(root);
    EXPECT_EQ(*root, "ran `launchctl kickstart -k system/io.corvane.ostrad`");
    EXPECT_EQ(calls(), (std::vector<std::string>{"<kickstart><-k><gui/501/io.corvane.ostrad>",
                                                 "<kickstart><-k><system/io.corvane.ostrad>"}));

    // The script kills itself with SIGKILL, which the error text reports as signal 9 instead of an
    // exit status.
    fail("kickstart", "kill");
    auto killed = LaunchdService(root_host()).restart();
    ASSERT_FALSE(killed);
    EXPECT_EQ(killed.error().to_string(),
              "launchctl [\"kickstart\", \"-k\", \"system/io.corvane.ostrad\"] exited with "
              "signal: 9 (SIGKILL)");
}

// The sibling is only observed with WNOWAIT, leaving it waitable. If run_launchctl waited for any
// child instead of its own pid, it would reap the sibling and the waitpid below would fail.
TEST_F(FakeLaunchctl, WaitsOnlyForItsOwnChild) {
    // A sibling child that ends first must still be there for its own parent to reap.
    const pid_t other = ostrad::test::spawn_child({.program = "/bin/sh", .args = {"-c", "exit 7"}});
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(other), &info, WEXITED | WNOWAIT), 0);

    ASSERT_TRUE(run_launchctl({"list"}));

    int status = 0;
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

// Arguments print as a bracketed, comma-and-space separated list of double-quoted strings with
// inner quotes backslash-escaped; an empty list prints as [].
TEST(LaunchctlArgs, ListForm) {
    EXPECT_EQ(launchctl_args_text({}), "[]");
    EXPECT_EQ(launchctl_args_text({"unload", "/a b/c.plist"}), "[\"unload\", \"/a b/c.plist\"]");
    EXPECT_EQ(launchctl_args_text({"say \"hi\""}), "[\"say \\\"hi\\\"\"]");
}
