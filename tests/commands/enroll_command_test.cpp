/*
 * Tests the enroll command end to end against a local HTTP server and a fake service manager. They
 * cover the wording of each failure, and the order of checks: config first, then token, then key
 * permissions, all before any request. A successful link must change only org and daemon_id in the
 * config file and print a summary whose last line reports the service install. A refused
 * enrollment must leave the file byte for byte as it was. FakeService records each install call so
 * tests can check whether, and with which paths, the command asked for one.
 */
#include "commands/enroll_command.hpp"

#include "common/identity.hpp"
#include "enroll/flow.hpp"
#include "commands/commands.hpp"
#include "host/config.hpp"
#include "host/service.hpp"
#include "support/http_test_server.hpp"
#include "support/loopback.hpp"
#include "support/run_await.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace ostrad;
using ostrad::enroll::EnrollError;
using ostrad::test::CannedReply;
using ostrad::test::HttpTestServer;
using ostrad::test::run_await;
using ostrad::test::ScopedEnv;

namespace {

// The daemon id in the canned linked reply, expected back in the rewritten config and in the
// summary.
constexpr std::string_view kUuid = "0b7e4c1a-2f3d-4e5b-8c9d-aabbccddeeff";

using ostrad::testing::read_file;

// The JSON of a successful token enrollment. The `org` becomes org_id; the summary shows
// "user:ann" as "personal (ann)" and "acme" as "org acme".
std::string linked_body(std::string_view org) {
    return R"({"status":"linked","daemon_id":")" + std::string(kUuid) + R"(","org_id":")" +
           std::string(org) + R"(","cert_pem":"-----BEGIN CERTIFICATE-----"})";
}

// Remembers what install was asked and answers with a fixed result.
class FakeService final : public ServiceManager {
public:
    // The result handed back by every install call: either the text for the summary line or a
    // DaemonError built with unexpected().
    explicit FakeService(ServiceText result) : result_(std::move(result)) {}
    std::string_view name() const override { return "fake"; }
    ServiceText render(const fs::path&, const fs::path&) const override { return std::string(); }
    // Records the executable and config paths in call order, then returns the fixed result.
    // `installs` is mutable because this override is const.
    ServiceText install(const fs::path& exe, const fs::path& config) const override {
        installs.emplace_back(exe, config);
        return result_;
    }
    ServiceText uninstall() const override { return std::string(); }
    ServiceText restart() const override { return std::string(); }

    mutable std::vector<std::pair<fs::path, fs::path>> installs;

private:
    ServiceText result_;
};

class EnrollCommand : public ::testing::Test {
protected:
    // Each test gets a freshly generated key saved in its own temporary directory. Its fingerprint
    // is kept to match against the request body. The config directory name contains a space, so
    // paths with spaces are exercised.
    void SetUp() override {
        config_path_ = dir_ / "conf dir" / "config.toml";
        identity_path_ = dir_ / "identity.pem";
        auto id = Identity::generate();
        ASSERT_TRUE(id);
        ASSERT_TRUE(id->save(identity_path_));
        fingerprint_ = key_fingerprint(*id);
    }

    // Writes the config by hand, with a comment line and non-default values, so a test can show
    // that enroll keeps every field but org and daemon_id. Truncation lets a loop rewrite the file
    // for each case.
    void write_config(const std::string& control_plane_url) {
        fs::create_directories(config_path_.parent_path());
        std::ofstream out(config_path_, std::ios::trunc);
        out << "# written by hand\n"
               "mode = \"kernel\"\n"
               "relay_url = \"wss://relay.test\"\n"
               "control_plane_url = \"" << control_plane_url << "\"\n"
               "heartbeat_interval_secs = 7\n"
               "data_dir = \"" << (dir_ / "data").string() << "\"\n"
               "identity_path = \"" << identity_path_.string() << "\"\n"
               "audit_log_path = \"" << (dir_ / "audit.jsonl").string() << "\"\n"
               "max_workspaces = 3\n"
               "per_ws_cpus = 1\n"
               "per_ws_mem_bytes = 1024\n";
    }

    // Drives the enroll coroutine to completion with run_await. The shared_ptr has a no-op
    // deleter, so the command never deletes the fake.
    expected<std::string, DaemonError> run(std::optional<std::string> token,
                                           const ServiceManager& service) {
        // The test outlives the call: the service is borrowed, not owned.
        return run_await(enroll_with_service(config_path_, std::move(token),
                                             std::shared_ptr<const ServiceManager>(&service, [](const ServiceManager*) {})));
    }

    ostrad::testing::TempDir temp_;
    fs::path dir_ = temp_.path();
    fs::path config_path_;
    fs::path identity_path_;
    std::string fingerprint_;
    // Used where no install should happen; its result text is never expected in any output.
    FakeService skipped_service_{std::string("unused")};
};

}  // namespace

TEST(EnrollTexts, FailureMessages) {
    struct Case {
        EnrollError err;
        std::string text;
    };
    const Case cases[] = {
        {EnrollError::unreachable("request to http://x/ failed: refused"),
         "enrollment failed: couldn't reach the control plane (request to http://x/ failed: refused).\n"
         "  the token is NOT spent \u2014 check connectivity/firewall to the control-plane host, then retry:\n"
         "    ostrad enroll --token cv_enroll_..."},
        {EnrollError::rejected("org_suspended: billing"),
         "enrollment failed: the control plane rejected it (org_suspended: billing).\n"
         "  mint a fresh token in the dashboard; if this daemon was revoked, run `ostrad setup` to "
         "generate a new identity first."},
        {EnrollError::token_spent(),
         "enrollment failed: that token is expired or already used.\n"
         "  mint a fresh single-use token in your Corvane dashboard, then retry."},
        {EnrollError::timed_out(),
         "enrollment failed: timed out waiting on the control plane.\n"
         "  the token is NOT spent \u2014 retry, or check the control-plane host is reachable."},
        {EnrollError::unexpected_response("token enroll returned pending"),
         "enrollment failed: unexpected control-plane response (token enroll returned pending).\n"
         "  this usually means a daemon/control-plane version mismatch \u2014 run `ostrad update` and retry."},
        // What the control plane sent is escaped as in log lines.
        {EnrollError::rejected("http 500: \x1b[31mdenied\a\nnext"),
         "enrollment failed: the control plane rejected it (http 500: \\u{1b}[31mdenied\\u{7}\\u{a}next).\n"
         "  mint a fresh token in the dashboard; if this daemon was revoked, run `ostrad setup` to "
         "generate a new identity first."},
        {EnrollError::unexpected_response("decode /p: malformed response: unknown variant `\x1b\r`"),
         "enrollment failed: unexpected control-plane response (decode /p: malformed response: unknown variant "
         "`\\u{1b}\\u{d}`).\n"
         "  this usually means a daemon/control-plane version mismatch \u2014 run `ostrad update` and retry."},
    };
    // Each message must match exactly, including the escaping of control characters taken from the
    // control plane's text.
    for (const auto& c : cases) EXPECT_EQ(enroll_failure_message(c.err), c.text);
    EXPECT_EQ(device_link_unavailable_message(),
              "device-link enrollment is not yet available; enroll with a single-use token: "
              "`ostrad enroll --token cv_enroll_...`");
}

// With neither a config nor a token, the error reported is the missing config, not the missing
// token.
TEST_F(EnrollCommand, ConfigErrorWinsOverMissingToken) {
    auto r = run(std::nullopt, skipped_service_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), DaemonError::Kind::Other);
    EXPECT_EQ(r.error().to_string(),
              "no config at " + config_path_.string() + "; run `ostrad setup` first");
}

// The key file is removed, yet the error is the device-link message, so a missing token is
// reported before any key is read.
TEST_F(EnrollCommand, MissingTokenReadsNoKeyFile) {
    write_config("https://cp.test");
    fs::remove(identity_path_);
    auto r = run(std::nullopt, skipped_service_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), device_link_unavailable_message());
}

// A key file at 0644 is refused before any HTTP request, so the server records none.
TEST_F(EnrollCommand, OpenKeyFileIsRefusedBeforeAnyRequest) {
    HttpTestServer server;
    write_config(server.url(""));
    ::chmod(identity_path_.c_str(), 0644);
    auto r = run("cv_enroll_abc", skipped_service_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "load identity " + identity_path_.string() +
                  ": key file permissions too open (want 0600): 644; run `ostrad setup` first");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(EnrollCommand, LinksWritesConfigAndSummarises) {
    HttpTestServer server;
    server.route(std::string(enroll::TOKEN_ENROLL_PATH),
                 CannedReply{.status = 200, .body = linked_body("user:ann")});
    // server.url("/") with its trailing slash still posts to /api/byoi/enroll/token, as checked
    // below.
    write_config(server.url("/"));  // a trailing "/" posts to the same URL
    const auto before = Config::load(config_path_);
    ASSERT_TRUE(before);
    // DAEMON_NO_SERVICE is set, even though empty, so the install is skipped: the summary says so
    // and FakeService records no call.
    ScopedEnv no_service("DAEMON_NO_SERVICE", "");

    auto r = run("cv_enroll_secret-token", skipped_service_);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, "enrolled (token path, burned on use):\n"
                  "  daemon:   " + std::string(kUuid) + "\n"
                  "  owner:    personal (ann)\n"
                  "  wrote:    " + config_path_.string() + "\n"
                  "  service:  skipped (DAEMON_NO_SERVICE) - supervise `ostrad run` yourself\n");
    EXPECT_TRUE(skipped_service_.installs.empty());

    auto after = Config::load(config_path_);
    ASSERT_TRUE(after) << after.error().to_string();
    ASSERT_TRUE(after->org);
    EXPECT_EQ(after->org->as_str(), "user:ann");
    ASSERT_TRUE(after->daemon_id);
    EXPECT_EQ(after->daemon_id->to_string(), kUuid);
    // The config as it was loaded before enrolling, with only org and daemon_id replaced. Equality
    // shows that every other field, including the hand-written values, survives the rewrite.
    Config expected_config = *before;
    expected_config.org = after->org;
    expected_config.daemon_id = after->daemon_id;
    EXPECT_EQ(*after, expected_config);

    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/api/byoi/enroll/token");
    EXPECT_NE(reqs[0].body.find("\"token\":\"cv_enroll_secret-token\""), std::string::npos);
    EXPECT_NE(reqs[0].body.find("\"fingerprint\":\"" + fingerprint_ + "\""), std::string::npos);
    EXPECT_NE(reqs[0].body.find(R"("facts":{"arch":"x86_64","kernel":"darwin-dev","has_kvm":false,)"
                                R"("has_userns":false,"mode":"kernel"},"daemon_version":"0.1.0"})"),
              std::string::npos);
    // 14 is the length of `"pubkey_b64":"`, so the value starts right after it. The value must be
    // 44 characters ending in '='. That is the base64 of 32 bytes: 10 full 3-byte groups give 40
    // characters, and the 2 leftover bytes give 4 more with one padding '='.
    const auto pk = reqs[0].body.find("\"pubkey_b64\":\"");
    ASSERT_NE(pk, std::string::npos);
    const auto pk_end = reqs[0].body.find('"', pk + 14);
    EXPECT_EQ(pk_end - (pk + 14), 44u);
    EXPECT_EQ(reqs[0].body[pk_end - 1], '=');
}

TEST_F(EnrollCommand, ServiceLine) {
    HttpTestServer server;
    server.route(std::string(enroll::TOKEN_ENROLL_PATH),
                 CannedReply{.status = 200, .body = linked_body("acme")});
    write_config(server.url(""));
    // Here DAEMON_NO_SERVICE is given nullptr, and the cases below show that the install is then
    // attempted.
    ScopedEnv service_on("DAEMON_NO_SERVICE", nullptr);

    // Returns the line before the final line feed. For example, for "a\nb\n": end is 3, and
    // rfind('\n', 2) is 1, so the start is 2 and the length is 3 - 1 - 1 = 1, giving "b". The text
    // must end in a line feed and contain an earlier one.
    auto last_line = [](const std::string& text) {
        const auto end = text.size() - 1;  // the final line feed
        return text.substr(text.rfind('\n', end - 1) + 1, end - text.rfind('\n', end - 1) - 1);
    };
    {
        FakeService ok(std::string("wrote /p.plist and ran `launchctl load -w`"));
        auto r = run("cv_enroll_1", ok);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_NE(r->find("  owner:    org acme\n"), std::string::npos);
        EXPECT_EQ(last_line(*r), "  service:  wrote /p.plist and ran `launchctl load -w`");
        ASSERT_EQ(ok.installs.size(), 1u);
        // The command asks the service manager to install the running executable, with the config
        // path it was given.
        EXPECT_EQ(ok.installs[0].first, fs::read_symlink("/proc/self/exe"));
        EXPECT_EQ(ok.installs[0].second, config_path_);
    }
    {
        // A failed install still leaves the enrollment successful; only the last summary line
        // reports the failure and the fallback.
        FakeService failing(unexpected(DaemonError::io_errno(EACCES)));
        auto r = run("cv_enroll_2", failing);
        ASSERT_TRUE(r);
        EXPECT_EQ(last_line(*r), "  service:  not auto-started (io error: Permission denied (os error 13)) - "
                                 "re-run as root, or supervise with `ostrad run`");
    }
    {
        // What the service manager reports is shown escaped, success or failure.
        FakeService hostile(std::string("wrote /p\x1b]0;t\x07\n.plist\u202e"));
        auto r = run("cv_enroll_4", hostile);
        ASSERT_TRUE(r);
        EXPECT_EQ(last_line(*r), "  service:  wrote /p\\u{1b}]0;t\\u{7}\\u{a}.plist\\u{202e}");
        FakeService failing(unexpected(DaemonError::other("launchctl exited\n\x1b[2J")));
        r = run("cv_enroll_5", failing);
        ASSERT_TRUE(r);
        EXPECT_EQ(last_line(*r), "  service:  not auto-started (launchctl exited\\u{a}\\u{1b}[2J) - "
                                 "re-run as root, or supervise with `ostrad run`");
    }
    {
        // An ordinary user without HOME has nowhere to put the job.
        LaunchdHost host;
        host.euid = 501;
        LaunchdService launchd(host);
        auto r = run("cv_enroll_3", launchd);
        ASSERT_TRUE(r);
        EXPECT_EQ(last_line(*r), "  service:  not auto-started (no launchd plist path resolved) - "
                                 "re-run as root, or supervise with `ostrad run`");
    }
}

TEST_F(EnrollCommand, RefusalsLeaveTheConfigUntouched) {
    HttpTestServer server;
    // Each outcome sits under its own path prefix, so one server serves all cases, each chosen by
    // the base URL written into the config.
    server.route("/spent/api/byoi/enroll/token",
                 CannedReply{.status = 410, .body = R"({"code":"token_burned","message":"used"})"});
    server.route("/down/api/byoi/enroll/token",
                 CannedReply{.status = 500, .headers = {{"Content-Type", "text/plain"}}, .body = "  upstream exploded \n"});
    server.route("/pending/api/byoi/enroll/token",
                 CannedReply{.status = 200, .body = R"({"status":"pending"})"});

    // A port with nothing listening, which gives the "couldn't reach" outcome.
    const std::string closed = "http://127.0.0.1:" + std::to_string(ostrad::test::closed_loopback_port());

    struct Case {
        std::string base;
        std::string message_start;
    };
    const Case cases[] = {
        {server.url("/spent"), enroll_failure_message(EnrollError::token_spent())},
        {server.url("/down"), "enrollment failed: the control plane rejected it (http 500: upstream exploded).\n"},
        {server.url("/pending"),
         "enrollment failed: unexpected control-plane response (token enroll returned pending).\n"},
        {closed, "enrollment failed: couldn't reach the control plane ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        write_config(c.base);
        const std::string before = read_file(config_path_);
        auto r = run("cv_enroll_secret", skipped_service_);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), DaemonError::Kind::Other);
        // rfind with position 0 finds only a match at the start, so this is a starts-with check.
        EXPECT_EQ(r.error().to_string().rfind(c.message_start, 0), 0u) << r.error().to_string();
        // The token itself must never appear in the error text.
        EXPECT_EQ(r.error().to_string().find("cv_enroll_secret"), std::string::npos);
        // A refused enrollment leaves the config file byte for byte as it was written.
        EXPECT_EQ(read_file(config_path_), before);
    }
}
