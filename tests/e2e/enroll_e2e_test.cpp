// `ostrad enroll` as an operator runs it, against a control plane on loopback.
#include "common/identity.hpp"
#include "e2e/config_file.hpp"
#include "support/child_process.hpp"
#include "support/http_test_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace ostrad::test {
namespace {

namespace fs = std::filesystem;

using ostrad::testing::read_file;

// Writes the test configuration into `dir` with the control-plane URL as its extra line; the tests
// call it again to point the same config at another server.
void write_config(const fs::path& dir, const std::string& control_plane_url) {
    write_test_config(dir, "control_plane_url = \"" + control_plane_url + "\"\n");
}

// Each test gets a fresh temporary directory with a generated identity key at identity.pem, so
// enrollment has a key to use; config_ is the path of config.toml in that directory, which SetUp
// does not create.
class EnrollE2e : public ::testing::Test {
protected:
    void SetUp() override {
        auto id = Identity::generate();
        ASSERT_TRUE(id);
        ASSERT_TRUE(id->save(dir_.path() / "identity.pem"));
        config_ = (dir_.path() / "config.toml").string();
    }
    TempDir dir_;
    std::string config_;
};

// The canned reply links the daemon. The test checks the exact summary, that the config now begins
// with the org and daemon id, and that the token appears nowhere. The service line reads skipped
// because the child environment sets DAEMON_NO_SERVICE=1.
TEST_F(EnrollE2e, TokenEnrollmentWritesTheAssignment) {
    HttpTestServer server;
    server.route("/api/byoi/enroll/token",
                 CannedReply{.body = R"({"status":"linked","daemon_id":"11111111-2222-4333-8444-555555555555",)"
                                     R"("org_id":"org_acme","cert_pem":""})"});
    write_config(dir_.path(), server.url("/"));
    const auto r = run_ostrad({"--config", config_, "enroll", "--token", "cv_enroll_e2e"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "enrolled (token path, burned on use):\n"
                     "  daemon:   11111111-2222-4333-8444-555555555555\n"
                     "  owner:    org org_acme\n"
                     "  wrote:    " + config_ + "\n"
                     "  service:  skipped (DAEMON_NO_SERVICE) - supervise `ostrad run` yourself\n");
    const std::string text = read_file(config_);
    EXPECT_TRUE(text.starts_with("org = \"org_acme\"\ndaemon_id = \"11111111-2222-4333-8444-555555555555\"\n"))
        << text;
    // The token text must not be echoed in either output stream.
    EXPECT_EQ(r.out.find("cv_enroll_e2e"), std::string::npos);
    EXPECT_EQ(r.err.find("cv_enroll_e2e"), std::string::npos);
}

// Four refusals run in sequence against one directory: a burned token (401), a missing --token, an
// unreachable control plane and a missing config. Each must exit 1 with its own message.
TEST_F(EnrollE2e, Refusals) {
    HttpTestServer server;
    server.route("/api/byoi/enroll/token",
                 CannedReply{.status = 401, .body = R"({"code":"token_burned"})"});
    write_config(dir_.path(), server.url(""));
    // A snapshot of the config as write_config leaves it, so the test can later show that the
    // failed attempts wrote nothing into it.
    const std::string before = read_file(config_);

    const auto spent = run_ostrad({"--config", config_, "enroll", "--token", "cv_enroll_old"});
    EXPECT_EQ(spent.exit_status, 1);
    EXPECT_EQ(spent.out, "");
    EXPECT_EQ(spent.err, "ostrad: enrollment failed: that token is expired or already used.\n"
                         "  mint a fresh single-use token in your Corvane dashboard, then retry.\n");

    const auto missing = run_ostrad({"--config", config_, "enroll"});
    EXPECT_EQ(missing.exit_status, 1);
    EXPECT_EQ(missing.err, "ostrad: device-link enrollment is not yet available; enroll with a single-use "
                           "token: `ostrad enroll --token cv_enroll_...`\n");

    // Port 1 on loopback serves as an address where the connection is expected to fail; that
    // failure must be reported as leaving the token unspent.
    write_config(dir_.path(), "http://127.0.0.1:1");
    const auto down = run_ostrad({"--config", config_, "enroll", "--token", "cv_enroll_new"});
    EXPECT_EQ(down.exit_status, 1);
    EXPECT_TRUE(down.err.starts_with("ostrad: enrollment failed: couldn't reach the control plane (")) << down.err;
    EXPECT_NE(down.err.find("  the token is NOT spent \u2014 check connectivity/firewall to the control-plane "
                            "host, then retry:\n    ostrad enroll --token cv_enroll_...\n"),
              std::string::npos)
        << down.err;
    // The unreachable attempt must leave no daemon_id. Rewriting the config with the first
    // server's URL must then reproduce the snapshot byte for byte, which shows neither failure
    // altered the file.
    EXPECT_EQ(read_file(config_).find("daemon_id"), std::string::npos);
    write_config(dir_.path(), server.url(""));
    EXPECT_EQ(read_file(config_), before);

    // With the config removed, enroll exits 1, names the missing path and points at `ostrad
    // setup`.
    fs::remove(config_);
    const auto no_config = run_ostrad({"--config", config_, "enroll", "--token", "cv_enroll_new"});
    EXPECT_EQ(no_config.exit_status, 1);
    EXPECT_EQ(no_config.err, "ostrad: no config at " + config_ + "; run `ostrad setup` first\n");
}

// ESC, BEL and line feeds sent by the control plane reach the terminal escaped, in the enroll
// summary, in `status` and in a refusal; the configuration keeps the exact text.
TEST_F(EnrollE2e, ControlPlaneTextIsEscapedOnTheTerminal) {
    // True when a string still holds a raw ESC or BEL byte; at the end, every captured stream is
    // checked with it.
    const auto raw = [](const std::string& text) {
        return text.find('\x1b') != std::string::npos || text.find('\a') != std::string::npos;
    };
    HttpTestServer server;
    server.route("/api/byoi/enroll/token",
                 CannedReply{.body = R"({"status":"linked","daemon_id":"11111111-2222-4333-8444-555555555555",)"
                                     R"("org_id":"acme\u001b[2J\u0007\nx","cert_pem":""})"});
    write_config(dir_.path(), server.url(""));
    const auto enrolled = run_ostrad({"--config", config_, "enroll", "--token", "cv_enroll_e2e"});
    EXPECT_EQ(enrolled.exit_status, 0) << enrolled.err;
    EXPECT_NE(enrolled.out.find("\n  owner:    org acme\\u{1b}[2J\\u{7}\\u{a}x\n"), std::string::npos) << enrolled.out;
    EXPECT_EQ(std::count(enrolled.out.begin(), enrolled.out.end(), '\n'), 5) << enrolled.out;
    EXPECT_TRUE(read_file(config_).starts_with("org = \"acme\\u001B[2J\\u0007\\nx\"\n")) << read_file(config_);

    // status reads the org back from the config and must escape it the same way as enroll did.
    const auto status = run_ostrad({"--config", config_, "status"});
    EXPECT_EQ(status.exit_status, 0) << status.err;
    EXPECT_NE(status.out.find("\n  owner:    org acme\\u{1b}[2J\\u{7}\\u{a}x\n"), std::string::npos) << status.out;

    // A 500 reply whose body is full of control bytes exercises the refusal path: the body is
    // quoted in the error message with the same escaping.
    server.route("/api/byoi/enroll/token", CannedReply{.status = 500, .body = "\x1b[31mdenied\a\nnext\x1b]0;t\a"});
    write_config(dir_.path(), server.url(""));
    const auto refused = run_ostrad({"--config", config_, "enroll", "--token", "cv_enroll_e2e2"});
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.err, "ostrad: enrollment failed: the control plane rejected it (http 500: "
                           "\\u{1b}[31mdenied\\u{7}\\u{a}next\\u{1b}]0;t\\u{7}).\n"
                           "  mint a fresh token in the dashboard; if this daemon was revoked, run `ostrad setup` "
                           "to generate a new identity first.\n");
    for (const auto* r : {&enrolled, &status, &refused}) {
        EXPECT_FALSE(raw(r->out)) << r->out;
        EXPECT_FALSE(raw(r->err)) << r->err;
    }
}

}  // namespace
}  // namespace ostrad::test
