// `ostrad update` as an operator runs it: a manifest and an artifact served on loopback, a COPY of
// the built executable that gets swapped (never the build output), and a recording `launchctl`
// first on PATH in place of the service manager.
#include "e2e/config_file.hpp"
#include "e2e/file_events.hpp"
#include "support/child_process.hpp"
#include "support/http_test_server.hpp"
#include "support/sha256.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrad::test {
namespace {

namespace fs = std::filesystem;
using ostrad::testing::read_file;
using ostrad::testing::write_file;

// The new release: a tiny program, so that the swapped file can be run.
constexpr std::string_view kNewBinary = "#!/bin/sh\necho \"ostrad 0.2.0 ($*)\"\n";

class UpdateE2e : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_.path() / "bin");
        fs::copy_file(OSTRAD_BIN, exe_);
        original_ = read_file(exe_);
        ASSERT_FALSE(original_.empty());

        fs::create_directories(dir_.path() / "fakebin");
        const fs::path launchctl = dir_.path() / "fakebin" / "launchctl";
        write_file(launchctl, "#!/bin/sh\n"
                              "{ for a in \"$@\"; do printf '<%s>' \"$a\"; done; echo; } >> \"" +
                                  (dir_.path() / "launchctl.log").string() + "\"\n");
        fs::permissions(launchctl, fs::perms::owner_all);

        config_ = write_test_config(dir_.path(), "update_manifest_url = \"" + server_.url("/manifest.json") + "\"\n");
    }

    // Publishes `latest` with the new release for this build's target; `sha256` defaults to the
    // release's true digest.
    void publish(std::string_view latest, std::string sha256 = sha256_hex(kNewBinary)) {
        server_.route("/manifest.json",
                      CannedReply{.body = R"({"schema":1,"latest":")" + std::string(latest) +
                                          R"(","channel":"stable","targets":{"x86_64-apple-darwin":{"url":")" +
                                          server_.url("/releases/ostrad-0.2.0") + R"(","sha256":")" + sha256 +
                                          R"(","size":)" + std::to_string(kNewBinary.size()) + "}}}"});
        server_.route("/releases/ostrad-0.2.0", CannedReply{.body = std::string(kNewBinary)});
    }

    // Publishes 0.2.0 as `release` (its true digest and size), served at "/releases/ostrad".
    void publish_release(const std::string& release) {
        server_.route("/releases/ostrad", CannedReply{.body = release});
        server_.route("/manifest.json",
                      CannedReply{.body = R"({"schema":1,"latest":"0.2.0","targets":{"x86_64-apple-darwin":{"url":")" +
                                          server_.url("/releases/ostrad") + R"(","sha256":")" + sha256_hex(release) +
                                          R"(","size":)" + std::to_string(release.size()) + "}}}"});
    }

    ProcessOptions update_options(std::vector<std::string> flags,
                                  std::map<std::string, std::optional<std::string>> env = {}) const {
        std::vector<std::string> args{"--config", config_.string(), "update"};
        args.insert(args.end(), flags.begin(), flags.end());
        ProcessOptions options(std::move(args));
        options.env = std::move(env);
        options.env["PATH"] = (dir_.path() / "fakebin").string() + ":/usr/bin:/bin";
        options.env["NO_COLOR"] = "1";
        return options;
    }
    ProcessResult update(std::vector<std::string> flags, std::map<std::string, std::optional<std::string>> env = {}) {
        return run_process(exe_, update_options(std::move(flags), std::move(env)));
    }

    std::vector<std::string> requested() const {
        std::vector<std::string> out;
        for (const auto& r : server_.requests()) out.push_back(r.method + " " + r.target);
        return out;
    }
    // Starts `ostrad update` and returns it once its swap's file has appeared beside the executable
    // (nullptr, with a failure recorded, when none appeared within a minute).
    std::unique_ptr<BackgroundProcess> start_update_until_its_file_appears() {
        const int watch = ::inotify_init1(IN_CLOEXEC);
        if (watch < 0 || ::inotify_add_watch(watch, exe_.parent_path().c_str(), IN_CREATE) < 0) {
            ADD_FAILURE() << "inotify: " << std::strerror(errno);
            if (watch >= 0) ::close(watch);
            return nullptr;
        }
        auto updating = std::make_unique<BackgroundProcess>(exe_, update_options({}));
        const bool created = wait_for_created(watch, ".ostrad-", std::chrono::seconds(60));
        ::close(watch);
        if (!created) {
            ADD_FAILURE() << "no swap file appeared; output:\n" << updating->out() << updating->err();
            return nullptr;
        }
        return updating;
    }
    std::string launchctl_calls() const { return read_file(dir_.path() / "launchctl.log"); }
    // What the executable's folder holds: only the executable, no temporary file left behind.
    std::vector<std::string> bin_entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_.path() / "bin")) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    ostrad::testing::TempDir dir_;
    HttpTestServer server_;
    fs::path exe_ = dir_.path() / "bin" / "ostrad";
    fs::path config_;
    std::string original_;
};

TEST_F(UpdateE2e, CheckReportsAndChangesNothing) {
    publish("0.2.0");
    for (const auto& flags : {std::vector<std::string>{"--check"}, std::vector<std::string>{"--check", "--force"}}) {
        const auto r = update(flags);
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.out, "update available: 0.1.0 -> 0.2.0\n  run `ostrad update` to install it\n");
    }
    publish("0.1.0");
    const auto same = update({});
    EXPECT_EQ(same.exit_status, 0) << same.err;
    EXPECT_EQ(same.out, "up to date (running 0.1.0); nothing to do\n");

    EXPECT_EQ(requested(), (std::vector<std::string>{"GET /manifest.json", "GET /manifest.json", "GET /manifest.json"}));
    EXPECT_EQ(read_file(exe_), original_);
    EXPECT_EQ(launchctl_calls(), "");
}

// A loopback manifest is fetched directly, whatever the proxy variables say: a proxy would carry
// the plain http request off the host.
TEST_F(UpdateE2e, CheckNeverSendsALoopbackRequestToAProxy) {
    publish("0.2.0");
    HttpTestServer proxy;
    const std::string via = proxy.url("");
    const auto r = update({"--check"}, {{"http_proxy", via}, {"HTTP_PROXY", via}, {"all_proxy", via},
                                        {"ALL_PROXY", via}, {"https_proxy", via}, {"HTTPS_PROXY", via}});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "update available: 0.1.0 -> 0.2.0\n  run `ostrad update` to install it\n");
    EXPECT_EQ(requested(), std::vector<std::string>{"GET /manifest.json"});
    EXPECT_EQ(proxy.requests().size(), 0u);
}

// A manifest that announces more than the cap is refused as its headers arrive: a server that
// then sends nothing does not hold the command.
TEST_F(UpdateE2e, OversizedManifestIsRefusedAtOnceEvenWhenTheServerStalls) {
    server_.route("/manifest.json", CannedReply{.announced_length = 300000, .stall = true});
    const auto r = update({"--check"});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "ostrad: update check failed: manifest: manifest is 300000 bytes, over the 262144-byte cap\n");
    EXPECT_EQ(read_file(exe_), original_);
}

TEST_F(UpdateE2e, InstallsTheVerifiedReleaseAndRestartsTheJob) {
    publish("0.2.0");
    const auto r = update({});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // The swap's log line comes first on the same standard output, then the report.
    const std::string log_line = " INFO ostrad::update: self-update: verified + swapped binary, restarting service "
                                 "from=0.1.0 to=0.2.0 exe=" + exe_.string() + "\n";
    const std::string report = "updated 0.1.0 -> 0.2.0\n"
                               "  binary verified (sha256 over TLS) + swapped; service restart issued\n";
    EXPECT_TRUE(r.out.ends_with(log_line + report)) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << r.out;
    EXPECT_EQ(requested(), (std::vector<std::string>{"GET /manifest.json", "GET /releases/ostrad-0.2.0"}));

    EXPECT_EQ(read_file(exe_), kNewBinary);
    struct stat st {};
    ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(bin_entries(), std::vector<std::string>{"ostrad"});
    // The swapped file is the program that runs from now on.
    EXPECT_EQ(run_process(exe_, {"--version"}).out, "ostrad 0.2.0 (--version)\n");

    const std::string target = ::geteuid() == 0 ? "system/io.corvane.ostrad"
                                                : "gui/" + std::to_string(::geteuid()) + "/io.corvane.ostrad";
    EXPECT_EQ(launchctl_calls(), "<kickstart><-k><" + target + ">\n");
}

TEST_F(UpdateE2e, BadDigestLeavesTheExecutableUntouched) {
    const std::string wrong = sha256_hex("another release");
    publish("0.2.0", wrong);
    const auto r = update({});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ostrad: update failed: integrity check failed: sha256 " + sha256_hex(kNewBinary) +
                         " != manifest sha256 " + wrong + "\n");
    EXPECT_EQ(read_file(exe_), original_);
    EXPECT_EQ(bin_entries(), std::vector<std::string>{"ostrad"});
    EXPECT_EQ(launchctl_calls(), "");
}

// What the update server writes reaches the terminal with its control characters escaped, as in
// log lines: no ESC or BEL, and no second line forged with a line feed, in the report of
// `--check`, in the report of an install, in its log line, or in the integrity error.
TEST_F(UpdateE2e, ControlCharactersFromTheManifestNeverReachTheTerminal) {
    // JSON escapes, as the manifest carries them: a terminal title, a bell and a forged line; a
    // right-to-left override that shows "X\u202egnp.exe" as "Xexe.png", the isolates, a zero-width
    // space and the line and paragraph separators.
    const std::string hostile = R"(\u001b]0;owned\u0007\nostrad: forged X\u202egnp.exe\u2066\u2067\u2068\u2069)"
                                R"(\u200b\u2028\u2029)";
    const std::string shown = R"(\u{1b}]0;owned\u{7}\u{a}ostrad: forged X\u{202e}gnp.exe\u{2066}\u{2067}\u{2068})"
                              R"(\u{2069}\u{200b}\u{2028}\u{2029})";
    // In a log field, between quotes (the line feed as debug_quote writes it).
    const std::string logged = R"("0.2.0-\u{1b}]0;owned\u{7}\nostrad: forged X\u{202e}gnp.exe\u{2066}\u{2067})"
                               R"(\u{2068}\u{2069}\u{200b}\u{2028}\u{2029}")";
    struct Case {
        const char* name;
        std::vector<std::string> flags;
        std::string latest;
        std::optional<std::string> sha256;  // the true digest when unset
        int status;
        std::string out;  // the whole report, or the end of the output with the log line
        std::string err;
    };
    const Case cases[] = {
        {"--check with a newer latest", {"--check"}, "0.2.0-" + hostile, std::nullopt, 0,
         "update available: 0.1.0 -> 0.2.0-" + shown + "\n  run `ostrad update` to install it\n", ""},
        {"an install of a hostile latest", {"--force"}, "0.2.0-" + hostile, std::nullopt, 0,
         "to=" + logged + " exe=" + exe_.string() + "\nupdated 0.1.0 -> 0.2.0-" + shown +
             "\n  binary verified (sha256 over TLS) + swapped; service restart issued\n",
         ""},
        {"a digest that does not match", {}, "0.2.0", hostile, 1, "",
         "ostrad: update failed: integrity check failed: sha256 " + sha256_hex(kNewBinary) + " != manifest sha256 " +
             shown + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ostrad::testing::replace_file(OSTRAD_BIN, exe_);
        if (c.sha256) publish(c.latest, *c.sha256);
        else publish(c.latest);
        const auto r = update(c.flags);
        EXPECT_EQ(r.exit_status, c.status) << r.err;
        EXPECT_TRUE(r.out.ends_with(c.out)) << r.out;
        EXPECT_EQ(r.err, c.err);
        for (const std::string_view raw : {"\x1b", "\x07", "\u202e", "\u2066", "\u2069", "\u200b", "\u2028", "\u2029"}) {
            EXPECT_EQ(r.out.find(raw), std::string::npos) << r.out;
            EXPECT_EQ(r.err.find(raw), std::string::npos) << r.err;
        }
        EXPECT_EQ(r.out.find("\nostrad: forged"), std::string::npos) << r.out;
    }
}

// The running executable's file is replaced (a package upgrade renames a new file over it) while
// the update downloads: the swap still goes to the path the command was started from, and nothing
// named "ostrad (deleted)" appears beside it. (How the path is found once the file was replaced:
// tests/common/platform_test.cpp.)
TEST_F(UpdateE2e, ReplacedExecutableIsSwappedWhereItWasStarted) {
    publish("0.2.0");
    server_.route("/releases/ostrad-0.2.0", [this](const RecordedRequest&) {
        ostrad::testing::replace_file(OSTRAD_BIN, exe_);
        return CannedReply{.body = std::string(kNewBinary)};
    });
    const auto r = update({});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find(" exe=" + exe_.string() + "\nupdated 0.1.0 -> 0.2.0\n"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(exe_), kNewBinary);
    EXPECT_EQ(bin_entries(), std::vector<std::string>{"ostrad"});
}

// SIGTERM, SIGINT or SIGHUP as soon as the swap's new file appears: the command ends by that signal
// (or has just finished), the executable is whole, the old one or the new one, and nothing is left
// beside it.
TEST_F(UpdateE2e, SignalDuringTheSwapLeavesNothingBeside) {
    // A release large enough that its write takes a while.
    const std::string release = "#!/bin/sh\necho 0.2.0\n" + std::string(32u << 20, '\n');
    publish_release(release);
    int cut_before_the_rename = 0;
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE("signal " + std::to_string(sig));
        ostrad::testing::replace_file(OSTRAD_BIN, exe_);
        const auto updating = start_update_until_its_file_appears();
        ASSERT_TRUE(updating);
        updating->signal(sig);
        const auto ended = updating->wait_exit(std::chrono::seconds(10));
        ASSERT_TRUE(ended) << "no exit after the signal; output:\n" << updating->out();
        EXPECT_TRUE(ended->term_signal == sig || ended->exit_status == 0) << ended->describe() << "\n" << ended->err;
        EXPECT_EQ(bin_entries(), std::vector<std::string>{"ostrad"}) << "left beside the executable";
        const std::string now = read_file(exe_);
        if (now == original_) {
            ++cut_before_the_rename;
        } else {
            EXPECT_TRUE(now == release) << "the executable is neither the old one nor the new one";
        }
    }
    RecordProperty("cut_before_the_rename", cut_before_the_rename);
}

// What killed swaps leave beside the executable goes with the next update, whatever the name it
// was left under (this build's, or the one that earlier builds gave a file until it was locked):
// first a SIGKILL as soon as the swap's file appears, then leftovers of both names planted, the
// other user's among them left alone.
TEST_F(UpdateE2e, TheNextUpdateRemovesWhatKilledSwapsLeftOfThisUserOnly) {
    const std::string release = "#!/bin/sh\necho 0.2.0\n" + std::string(32u << 20, '\n');
    publish_release(release);
    {
        const auto updating = start_update_until_its_file_appears();
        ASSERT_TRUE(updating);
        updating->signal(SIGKILL);
        ASSERT_TRUE(updating->wait_exit(std::chrono::seconds(10)));
    }
    ostrad::testing::replace_file(OSTRAD_BIN, exe_);

    struct Leftover {
        std::string name;
        bool others;  // owned by another user: stays
    };
    std::vector<Leftover> leftovers = {{".ostrad-update-Crash1", false}, {".ostrad-new-Crash2", false}};
    if (::geteuid() == 0) {
        leftovers.push_back({".ostrad-update-Other1", true});
        leftovers.push_back({".ostrad-new-Other2", true});
    }
    std::vector<std::string> kept{"ostrad"};
    for (const auto& l : leftovers) {
        const fs::path path = exe_.parent_path() / l.name;
        write_file(path, "partial");
        if (l.others) {
            ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
            kept.push_back(l.name);
        }
    }
    std::sort(kept.begin(), kept.end());

    const auto r = update({});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(read_file(exe_), release);
    EXPECT_EQ(bin_entries(), kept);
}

}  // namespace
}  // namespace ostrad::test
