// `ostrad run` end to end with relay sessions: the in-process dev relay, and the Go relay peer
// (workspace served through the relay, reconnects after drops, back-off after refusals).
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <regex>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

#include "e2e/daemon_fixture.hpp"

namespace ostrad::test {
namespace {

// ---- the dev relay -----------------------------------------------------------------------------

TEST(RunE2E, DevRunHeartbeatsAndStopsCleanlyOnSigterm) {
    DaemonDir d;
    d.write("wss://relay.example", "auto_update = true\n");
    BackgroundProcess daemon(OSTRAD_BIN, d.run_options({"--dev"}));
    ASSERT_TRUE(daemon.wait_for_count("DEBUG ostrad::supervisor: heartbeat daemon=", 2, 20s)) << daemon.out()
                                                                                               << daemon.err();
    const auto out = daemon.out();
    for (const char* line : {
             "INFO ostrad::commands: single-instance lock acquired pidfile=",
             "WARN ostrad::supervisor: no identity key on disk; generating an ephemeral dev identity",
             "INFO ostrad::supervisor: supervisor initialized tier=Process relay=wss://relay.example mode=Userspace",
             "INFO ostrad::supervisor: auto-update skipped in dev (mock/--dev relay)",
             "INFO ostrad::supervisor: tunnel up (in-process dev relay) daemon=",
         }) {
        EXPECT_EQ(count_of(out, line), 1u) << line << "\n" << out;
    }
    EXPECT_EQ(read_text(d.pid_file), std::to_string(daemon.pid()) + "\n");

    expect_clean_stop(daemon);
    // The pid file stays, unlocked, with the last pid; the in-memory key was never written.
    EXPECT_EQ(read_text(d.pid_file), std::to_string(daemon.pid()) + "\n");
    expect_unlocked(d.pid_file);
    EXPECT_FALSE(fs::exists(d.identity));
    const auto records = d.audit_records();
    ASSERT_GE(records.size(), 3u);
    EXPECT_EQ(records[0]["action"], "tunnel.auth");
    EXPECT_EQ(records[0]["detail"]["transport"], "dev");
    EXPECT_EQ(records[1]["action"], "heartbeat.send");
}

// ---- the Go relay peer -------------------------------------------------------------------------

#ifdef RELAY_PEER_BIN

// The relay peer, listening on loopback; it ends when the test drops it (standard input closes).
struct RelayPeer {
    std::unique_ptr<BackgroundProcess> proc;
    std::string url;

    explicit RelayPeer(std::vector<std::string> flags)
        : proc(std::make_unique<BackgroundProcess>(RELAY_PEER_BIN, ProcessOptions(std::move(flags)))),
          url("ws://" + proc->listen_address().host_port() + "/v1/daemon") {}
};

TEST(RunE2E, EnrolledDaemonServesAWorkspaceThroughTheRelay) {
    // The relay refuses any message longer than one multiplexer frame (12 + 16384 bytes).
    RelayPeer relay({"-script", "workspace", "-workspace", std::string(kWorkspace), "-max-message", "16396"});
    DaemonDir d;
    d.write_enrolled(relay.url);
    BackgroundProcess daemon(OSTRAD_BIN, d.run_options());

    ASSERT_TRUE(relay.proc->wait_for_count("CLOSE-SENT", 1, 90s)) << relay.proc->out() << "\n" << daemon.out();
    ASSERT_TRUE(daemon.wait_for_count("workspace closed on relay request", 1, 20s)) << daemon.out();
    const auto peer = relay.proc->out();
    EXPECT_EQ(count_of(peer, "HELLO " + std::string(kDaemonId)), 1u) << peer;
    EXPECT_EQ(count_of(peer, "VERIFIED\nOUTCOME accepted\n"), 1u) << peer;
    EXPECT_EQ(count_of(peer, "OPENED true"), 1u) << peer;
    EXPECT_EQ(count_of(peer, "HEALTH {\"ok\":true,\"version\":\"0.1.0\",\"uptime_secs\":"), 1u) << peer;
    EXPECT_EQ(count_of(peer, "HTTP HTTP/1.0 200"), 1u) << peer;
    EXPECT_EQ(count_of(peer, "SCRIPT-ERROR"), 0u) << peer;
    EXPECT_EQ(count_of(peer, "MESSAGE-TOO-LONG"), 0u) << peer;
    EXPECT_GE(count_of(peer, "HEARTBEAT"), 1u) << peer;
    EXPECT_EQ(count_of(daemon.out(), "INFO ostrad::supervisor: tunnel up (M1 session handshake) daemon=" +
                                         std::string(kDaemonId) + " org=Some(OrgId(\"org-test\")) relay=" + relay.url),
              1u)
        << daemon.out();
    EXPECT_TRUE(child_pids(daemon.pid()).empty()) << "the closed workspace's process has ended";

    expect_clean_stop(daemon);
    std::vector<std::string> actions;
    for (const auto& r : d.audit_records()) actions.push_back(r["action"]);
    ASSERT_EQ(actions, (std::vector<std::string>{"tunnel.auth", "workspace.open", "workspace.close"}));
    const auto records = d.audit_records();
    EXPECT_EQ(records[0]["detail"]["transport"], "wss");
    EXPECT_EQ(records[0]["detail"]["daemon"], kDaemonId);
    for (int i : {1, 2}) {
        EXPECT_EQ(records[i]["workspace"], kWorkspace);
        EXPECT_EQ(records[i]["ok"], true);
    }
}

TEST(RunE2E, DaemonReconnectsAfterEveryDropWithoutLeaks) {
    RelayPeer relay({"-script", "drop", "-workspace", std::string(kWorkspace)});
    DaemonDir d;
    d.write_enrolled(relay.url);
    BackgroundProcess daemon(OSTRAD_BIN, d.run_options());

    constexpr std::size_t kDrops = 5;
    std::vector<std::size_t> fds;
    std::size_t seen_workspaces = 0;
    for (std::size_t i = 1; i <= kDrops; ++i) {
        // The workspace's process while its session lives (the peer drops 300 ms after the open).
        ASSERT_TRUE(relay.proc->wait_for_count("OPENED true", i, 60s)) << relay.proc->out() << "\n" << daemon.out();
        const auto workspace_pids = child_pids(daemon.pid());
        seen_workspaces += workspace_pids.size();
        // Delays 1, 2, 4, 8 before the reconnects that follow drops 1 to 4.
        ASSERT_TRUE(relay.proc->wait_for_count("DROPPING", i, 60s)) << relay.proc->out() << "\n" << daemon.out();
        ASSERT_TRUE(daemon.wait_for_count("WARN ostrad::supervisor: tunnel down; reconnecting", i, 30s))
            << daemon.out() << daemon.err() << describe_end(daemon);
        // The session stops its workspaces before it reports the tunnel down. (The next session
        // may already have started its own, so only these pids are looked at.)
        const auto after = child_pids(daemon.pid());
        for (pid_t p : workspace_pids) {
            EXPECT_EQ(std::count(after.begin(), after.end(), p), 0) << "workspace process " << p << " after drop " << i;
        }
        if (i == 1) fds.push_back(open_fd_count(daemon.pid()));
    }
    EXPECT_GT(seen_workspaces, 0u) << "no workspace process was ever seen";
    // In the 16-second wait after the last drop the descriptors come back to what the first wait
    // held; a leak of even one per session would keep them above it. (Closing a dropped
    // connection may take a moment.)
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    std::size_t now = open_fd_count(daemon.pid());
    while (now > fds.front() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        now = open_fd_count(daemon.pid());
    }
    fds.push_back(now);
    ASSERT_TRUE(daemon.wait_for_count("tunnel up (M1 session handshake)", kDrops + 1, 30s)) << daemon.out();
    const auto out = daemon.out();
    for (auto secs : {1, 2, 4, 8, 16}) {
        EXPECT_EQ(count_of(out, "tunnel down; reconnecting backoff_secs=" + std::to_string(secs) + "\n"), 1u) << out;
    }
    EXPECT_LE(fds.back(), fds.front()) << "descriptors after the first and the last drop: "
                                       << ::testing::PrintToString(fds);
    expect_clean_stop(daemon);
}

// Seconds since midnight of a log line's time stamp (the lines of one test never cross midnight
// in a way that matters: a negative gap fails loudly).
double stamp_secs(const std::string& line) {
    std::smatch m;
    if (!std::regex_search(line, m, std::regex(R"(T(\d\d):(\d\d):(\d\d\.\d+)Z)"))) return -1;
    return std::stoi(m[1]) * 3600.0 + std::stoi(m[2]) * 60.0 + std::stod(m[3]);
}

TEST(RunE2E, RefusedSessionsBackOffAndSigtermDuringTheWaitStopsAtOnce) {
    struct Case {
        const char* name;
        std::vector<std::string> flags;
        const char* error;  // the start of the handshake failure's text, which is quoted
    };
    const Case cases[] = {
        {"rejected", {"-reject", "daemon revoked"}, "handshake rejected: daemon revoked"},
        {"wrong id", {"-assign-id", "11111111-2222-4333-8444-555555555555"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RelayPeer relay(c.flags);
        DaemonDir d;
        d.write_enrolled(relay.url);
        BackgroundProcess daemon(OSTRAD_BIN, d.run_options());
        ASSERT_TRUE(daemon.wait_for_count("tunnel down; reconnecting backoff_secs=4", 1, 30s)) << daemon.out();

        // SIGTERM in the middle of the 4-second wait: out at once, no further session.
        const auto signalled = std::chrono::steady_clock::now();
        expect_clean_stop(daemon, 3s);
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, 3s);

        const auto out = daemon.out();
        std::vector<std::string> lines;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        std::vector<std::string> failures, downs;
        for (const auto& line : lines) {
            if (line.find("WARN ostrad::supervisor: relay session handshake failed error=") != std::string::npos)
                failures.push_back(line);
            if (line.find("tunnel down; reconnecting backoff_secs=") != std::string::npos) downs.push_back(line);
        }
        ASSERT_EQ(failures.size(), 3u) << out;
        ASSERT_EQ(downs.size(), 3u) << out;
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_NE(downs[i].find("backoff_secs=" + std::to_string(1 << i)), std::string::npos) << downs[i];
            EXPECT_NE(failures[i].find(std::string("error=\"") + c.error), std::string::npos) << failures[i];
        }
        // Each retry waited out its delay.
        for (std::size_t i = 0; i + 1 < 3; ++i) {
            EXPECT_GE(stamp_secs(failures[i + 1]) - stamp_secs(downs[i]), (1 << i) - 0.05) << out;
        }
        EXPECT_EQ(count_of(relay.proc->out(), "HELLO "), 3u) << relay.proc->out();
        EXPECT_TRUE(d.audit_records().empty()) << "a refused handshake writes no audit record";
    }
}

#endif  // RELAY_PEER_BIN

}  // namespace
}  // namespace ostrad::test
