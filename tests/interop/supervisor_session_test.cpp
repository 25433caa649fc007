// One whole relay session against the Go relay peer (gorilla WebSocket, hashicorp yamux) in its
// session script: the relay verifies the daemon's proof, asks for a workspace, probes health and
// fetches a 1 MiB file from the workspace's real HTTP server (the default server command) through
// an "http" data stream, closes the workspace and ends the session. The relay refuses any
// WebSocket message longer than one multiplexer frame (12 + 16384 bytes), as a relay that caps
// message size would.
#include "supervisor/session.hpp"
#include "sandbox/process_backend.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/run_on_runtime.hpp"
#include "support/sha256.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace ostrad;

// The text after `prefix` on the last line of `text` that starts with it; empty when none does.
std::string find_line(const std::string& text, const std::string& prefix) {
    std::size_t at = text.rfind("\n" + prefix);
    if (at == std::string::npos) {
        if (text.rfind(prefix, 0) != 0) return {};
        at = 0;
    } else {
        ++at;
    }
    const std::size_t end = text.find('\n', at);
    return text.substr(at + prefix.size(), end - at - prefix.size());
}

// The first control message with this op among the peer's "MESSAGE <json>" lines; null when none.
nlohmann::json first_message(const std::string& text, const std::string& op) {
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);) {
        if (l.rfind("MESSAGE ", 0) != 0) continue;
        auto message = nlohmann::json::parse(l.substr(8));
        if (message["op"] == op) return message;
    }
    return nullptr;
}

// A configuration for a session against the relay at `relay` (host:port), its files under `dir`.
Config relay_config(const std::filesystem::path& dir, const std::string& relay) {
    Config config;
    config.relay_url = "ws://" + relay;
    config.daemon_id = wsproto::DaemonId(wsproto::Uuid::new_v4());
    config.data_dir = dir / "data";
    config.audit_log_path = dir / "audit.log";
    return config;
}

TEST(SupervisorSession, RelayPathServesAWorkspaceEndToEnd) {
    const ostrad::testing::TempDir temp;
    const std::filesystem::path& dir = temp.path();
    ostrad::test::LogCapture logs;

    const std::string workspace = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
    // The file the relay fetches, in the workspace's directory (where its server serves from).
    std::string reply(1 << 20, '\0');
    for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = char((i * 7 + i / 251) % 256);
    const std::filesystem::path work_dir = dir / "data" / "workspaces" / workspace;
    std::filesystem::create_directories(work_dir);
    std::ofstream(work_dir / "reply.bin", std::ios::binary) << reply;
    ostrad::test::BackgroundProcess peer(RELAY_PEER_BIN, {"-script", "session", "-workspace", workspace, "-org",
                                                          "org-e2e", "-fetch", "/reply.bin", "-max-message", "16396"});
    const std::string relay = peer.listen_address().host_port();

    Config config = relay_config(dir, relay);
    config.max_workspaces = 2;
    config.per_ws_cpus = 1;
    config.per_ws_mem_bytes = 1 << 30;
    config.heartbeat_interval_secs = 3600;
    std::filesystem::create_directories(config.data_dir);
    SupervisorContext ctx{config, sandbox::new_process_backend(), std::move(*Identity::generate()),
                          std::move(*AuditLog::open(config.audit_log_path))};

    const auto result = ostrad::test::run_on_runtime(run_session(ctx));

    const std::string out = peer.finish().out;
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(*result, SessionEnd::TunnelDown);

    EXPECT_NE(out.find("VERIFIED\n"), std::string::npos) << out;
    const auto heartbeat = first_message(out, "heartbeat");
    EXPECT_EQ(heartbeat["daemon"], config.daemon_id->to_string());
    EXPECT_EQ(heartbeat["status"], nlohmann::json({{"state", "online"}}));
    EXPECT_EQ(heartbeat["tier"], "process");
    const auto opened = first_message(out, "workspace_opened");
    EXPECT_EQ(opened["op"], "workspace_opened");
    EXPECT_EQ(opened["workspace"], workspace);
    EXPECT_EQ(opened["ok"], true) << out;
    const auto health = nlohmann::json::parse(find_line(out, "HEALTH "));
    EXPECT_EQ(health["ok"], true);
    EXPECT_EQ(health["version"], "0.1.0");
    EXPECT_EQ(find_line(out, "HTTP "), "HTTP/1.0 200 OK") << out;
    EXPECT_EQ(find_line(out, "BODY "), "1048576 " + ostrad::test::sha256_hex(reply));
    EXPECT_EQ(out.find("MESSAGE-TOO-LONG"), std::string::npos) << out;
    EXPECT_NE(out.find("\nDONE\n"), std::string::npos) << out;

    std::vector<nlohmann::json> records;
    std::ifstream in(config.audit_log_path);
    for (std::string l; std::getline(in, l);) records.push_back(nlohmann::json::parse(l));
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0]["action"], "tunnel.auth");
    EXPECT_EQ(records[0]["detail"]["transport"], "wss");
    EXPECT_EQ(records[1]["action"], "workspace.open");
    EXPECT_EQ(records[1]["ok"], true);
    EXPECT_EQ(records[2]["action"], "workspace.close");

    EXPECT_TRUE(logs.has("INFO ostrad::supervisor: tunnel up (M1 session handshake) daemon=" +
                         config.daemon_id->to_string() + " org=Some(OrgId(\"org-e2e\")) relay=ws://" + relay))
        << logs.text();
    EXPECT_TRUE(logs.has("INFO ostrad::supervisor: relay closed the control stream")) << logs.text();
}

}  // namespace

namespace {

// A relay that breaks the WebSocket rules (a text message that is not UTF-8) after the first
// heartbeat: the daemon answers with close code 1007, and the line that ends the session names
// the violation.
TEST(SupervisorSession, AFramingViolationEndsTheSessionWithItsReasonLogged) {
    const ostrad::testing::TempDir temp;
    const std::filesystem::path& dir = temp.path();
    ostrad::test::LogCapture logs;
    ostrad::test::BackgroundProcess peer(RELAY_PEER_BIN, {"-script", "bad-text"});
    const std::string relay = peer.listen_address().host_port();

    Config config = relay_config(dir, relay);
    config.heartbeat_interval_secs = 3600;
    std::filesystem::create_directories(config.data_dir);
    SupervisorContext ctx{config, sandbox::new_process_backend(), std::move(*Identity::generate()),
                          std::move(*AuditLog::open(config.audit_log_path))};

    const auto result = ostrad::test::run_on_runtime(run_session(ctx));
    // The session may end before the peer has read the close frame that follows the violation.
    const bool close_seen = peer.wait_for_line("CLOSE-RECEIVED", std::chrono::seconds(10)).has_value();

    const std::string out = peer.finish().out;
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(*result, SessionEnd::TunnelDown);
    EXPECT_NE(out.find("BAD-TEXT-SENT\n"), std::string::npos) << out;
    EXPECT_TRUE(close_seen) << out;
    EXPECT_NE(out.find("CLOSE-RECEIVED 1007\n"), std::string::npos) << out;
    EXPECT_TRUE(logs.has("WARN ostrad::supervisor: control stream read error; treating tunnel as down "
                         "error=\"io error: The WebSocket frame payload was not valid utf8\""))
        << logs.text();
}

}  // namespace
