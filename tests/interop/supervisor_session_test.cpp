// One whole relay session against a Go relay (gorilla WebSocket, hashicorp yamux): the relay
// verifies the daemon's proof, asks for a workspace, probes health and fetches a page from the
// workspace's real HTTP server (the default server command) through an "http" data stream, closes
// the workspace and ends the session.
#include "ostrad/supervisor.hpp"
#include "sandbox/process_backend.hpp"
#include "common/log.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace asio = boost::asio;
using namespace ostrad;

// The Go peer as a child process: stdin kept open (closing it ends the peer), stdout read by line.
class Peer {
public:
    explicit Peer(std::vector<std::string> args) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<char*> argv;
        std::string bin = SUPERVISOR_PEER_BIN;
        argv.push_back(bin.data());
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), environ) != 0) std::abort();
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        out_ = fdopen(out[0], "r");
        const std::string first = line();
        EXPECT_EQ(first.rfind("LISTEN ", 0), 0u) << first;
        addr_ = first.substr(7);
    }
    ~Peer() { finish(); }

    const std::string& addr() const { return addr_; }

    // Ends the peer and returns every line it printed after LISTEN.
    std::string finish() {
        if (pid_ > 0) {
            close(stdin_);
            for (std::string l = line(); !l.empty(); l = line()) output_ += l + "\n";
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
            fclose(out_);
        }
        return output_;
    }

private:
    std::string line() {
        char buf[65536];
        if (fgets(buf, sizeof buf, out_) == nullptr) return {};
        std::string s(buf);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    FILE* out_ = nullptr;
    std::string addr_, output_;
};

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

TEST(SupervisorSession, RelayPathServesAWorkspaceEndToEnd) {
    char tmpl[] = "/tmp/ostrad-e2e-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(tmpl);
    std::FILE* log_file = std::tmpfile();
    log::init_logging_for_test("debug", false, fileno(log_file));

    const std::string workspace = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
    Peer peer({"-workspace", workspace});

    Config config;
    config.relay_url = "ws://" + peer.addr();
    config.daemon_id = wsproto::DaemonId(wsproto::Uuid::new_v4());
    config.data_dir = dir / "data";
    config.audit_log_path = dir / "audit.log";
    config.max_workspaces = 2;
    config.per_ws_cpus = 1;
    config.per_ws_mem_bytes = 1 << 30;
    config.heartbeat_interval_secs = 3600;
    std::filesystem::create_directories(config.data_dir);
    SupervisorContext ctx{config, sandbox::new_process_backend(), std::move(*Identity::generate()),
                          std::move(*AuditLog::open(config.audit_log_path))};

    asio::io_context io;
    std::optional<expected<SessionEnd, DaemonError>> result;
    asio::co_spawn(io, run_session(ctx), [&](std::exception_ptr e, expected<SessionEnd, DaemonError> r) {
        if (!e) result.emplace(std::move(r));
        io.stop();
    });
    std::thread second([&] { io.run(); });
    io.run();
    second.join();

    const std::string out = peer.finish();
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(*result) << result->error().to_string();
    EXPECT_EQ(**result, SessionEnd::TunnelDown);

    EXPECT_NE(out.find("VERIFIED\n"), std::string::npos) << out;
    const auto heartbeat = nlohmann::json::parse(find_line(out, "HEARTBEAT "));
    EXPECT_EQ(heartbeat["daemon"], config.daemon_id->to_string());
    EXPECT_EQ(heartbeat["status"], nlohmann::json({{"state", "online"}}));
    EXPECT_EQ(heartbeat["tier"], "process");
    const auto opened = nlohmann::json::parse(find_line(out, "OPENED "));
    EXPECT_EQ(opened["op"], "workspace_opened");
    EXPECT_EQ(opened["workspace"], workspace);
    EXPECT_EQ(opened["ok"], true) << out;
    const auto health = nlohmann::json::parse(find_line(out, "HEALTH "));
    EXPECT_EQ(health["ok"], true);
    EXPECT_EQ(health["version"], "0.1.0");
    EXPECT_EQ(find_line(out, "HTTP "), "HTTP/1.0 200 OK") << out;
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

    std::string logs;
    char buf[4096];
    for (off_t off = 0;;) {
        ssize_t n = ::pread(fileno(log_file), buf, sizeof buf, off);
        if (n <= 0) break;
        logs.append(buf, static_cast<std::size_t>(n));
        off += n;
    }
    EXPECT_NE(logs.find("INFO ostrad::supervisor: tunnel up (M1 session handshake) daemon=" +
                        config.daemon_id->to_string() + " org=Some(OrgId(\"org-e2e\")) relay=ws://" + peer.addr()),
              std::string::npos)
        << logs;
    EXPECT_NE(logs.find("INFO ostrad::supervisor: relay closed the control stream"), std::string::npos) << logs;
    log::init_logging_for_test("off", false, 2);
    std::fclose(log_file);
    std::filesystem::remove_all(dir);
}

}  // namespace
