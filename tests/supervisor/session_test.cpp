// run_session: the choice of path, the relay path's early ends, and the dev path against the
// in-process mock relay.
#include "supervisor/supervisor_support.hpp"

#include "supervisor/shutdown.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace ostrad::test {
namespace {

TEST(Session, PathChoice) {
    struct Case {
        bool dev;
        const char* url;
        bool dev_path;
    };
    const Case cases[] = {
        {false, "mock://", true},          {false, "mock://relay", true}, {true, "wss://relay.example", true},
        {false, "Mock://relay", false},    {false, "mock:/relay", false}, {false, "", false},
        {false, "wss://relay.example", false},
    };
    for (const auto& c : cases) {
        Config config;
        config.dev = c.dev;
        config.relay_url = c.url;
        // Streaming the URL names the failing row, since several rows share the same flags.
        EXPECT_EQ(config.uses_dev_relay(), c.dev_path) << c.url;
    }
}

// The URL points at loopback port 1, but with no daemon id the session returns a config error
// before it touches the network.
TEST(Session, RelayPathWithoutDaemonIdIsAConfigError) {
    LogCapture logs;
    ContextFixture fx(std::make_shared<FakeBackend>());
    fx.ctx->config.relay_url = "ws://127.0.0.1:1";
    auto result = run(run_session(*fx.ctx));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(),
              "config error: no enrolled daemon id; run `ostrad enroll` before connecting to a relay");
    // The empty log and the empty audit log show that the id check comes before any connect
    // attempt or audit record.
    EXPECT_EQ(logs.text(), "");
    EXPECT_TRUE(fx.audit().empty());
}

TEST(Session, RefusedRelayUrlEndsAsTunnelDown) {
    LogCapture logs;
    ContextFixture fx(std::make_shared<FakeBackend>());
    fx.ctx->config.relay_url = "Mock://relay";
    // A daemon id is set so that the config check passes and the failure comes from the connect
    // itself.
    fx.ctx->config.daemon_id = wsproto::DaemonId(wsproto::Uuid::new_v4());
    auto result = run(run_session(*fx.ctx));
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, SessionEnd::TunnelDown);
    EXPECT_EQ(logs.count("WARN ostrad::supervisor: relay session handshake failed error=\"connect failed: "), 1u)
        << logs.text();
    EXPECT_TRUE(fx.audit().empty());
}

// Runs one dev session until the audit log holds `beats` heartbeat records, then asks for a
// shutdown and returns the session's result.
expected<SessionEnd, DaemonError> dev_session_until(ContextFixture& fx, std::size_t beats) {
    auto result = run([&]() -> asio::awaitable<expected<SessionEnd, DaemonError>> {
        auto ex = co_await asio::this_coro::executor;
        // The spawned task fills this shared slot when run_session returns. The slot stays empty
        // until then.
        auto out = std::make_shared<std::optional<expected<SessionEnd, DaemonError>>>();
        // The coroutine lambda takes the context and the slot as parameters, not captures, so they
        // live in the coroutine frame. Captures of a temporary lambda would dangle once the lambda
        // object is destroyed after the call.
        TaskHandle session = spawn_task(ex,
                                        [](SupervisorContext& c, decltype(out) o) -> asio::awaitable<void> {
                                            o->emplace(co_await run_session(c));
                                        }(*fx.ctx, out),
                                        "session");
        asio::steady_timer poll(ex);
        // The loop also stops when the session has ended on its own or after 30 s, so a session
        // that never beats fails the caller's checks instead of hanging.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            std::size_t n = 0;
            // Each poll rereads the whole audit log, so beats from earlier sessions on the same
            // fixture count too.
            for (const auto& r : fx.audit()) n += r["action"] == "heartbeat.send" ? 1 : 0;
            if (n >= beats || session.finished() || std::chrono::steady_clock::now() > deadline) break;
            poll.expires_after(std::chrono::milliseconds(10));
            co_await poll.async_wait(asio::use_awaitable);
        }
        // Shutdown is triggered only after the count is reached. The latch is cleared after the
        // session has seen it, so a later session on this fixture starts clear.
        trigger_shutdown_for_test();
        co_await session.wait();
        reset_shutdown_for_test();
        co_return std::move(**out);
    }());
    return result;
}

TEST(Session, DevPathHeartbeatsAuditAndShutdown) {
    LogCapture logs;
    ContextFixture fx(std::make_shared<FakeBackend>());
    fx.ctx->config.dev = true;
    // This overrides the fixture's 3600 s interval, so a second heartbeat arrives within the test.
    fx.ctx->config.heartbeat_interval_secs = 1;
    const auto t0 = unix_now_secs();
    auto result = dev_session_until(fx, 2);
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(*result, SessionEnd::Shutdown);

    const auto records = fx.audit();
    // At least one tunnel.auth and two heartbeats; more beats may land before the shutdown is
    // seen.
    ASSERT_GE(records.size(), 3u);
    EXPECT_EQ(records[0]["action"], "tunnel.auth");
    EXPECT_EQ(records[0]["detail"]["transport"], "dev");
    // The daemon id comes from the auth record, and every heartbeat must carry the same one.
    const std::string daemon = records[0]["detail"]["daemon"];
    for (std::size_t i = 1; i < records.size(); ++i) {
        const auto& r = records[i];
        EXPECT_EQ(r["action"], "heartbeat.send");
        EXPECT_TRUE(r["workspace"].is_null());
        std::vector<std::string> keys;
        // nlohmann::json objects iterate in key order, so the expected list is sorted and pins the
        // exact set of detail keys.
        for (auto it = r["detail"].begin(); it != r["detail"].end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"daemon", "metrics", "org", "status", "tier", "ts", "version"}));
        EXPECT_EQ(r["detail"]["daemon"], daemon);
        EXPECT_EQ(r["detail"]["org"], "unenrolled");
        EXPECT_EQ(r["detail"]["status"], nlohmann::json({{"state", "online"}}));
        EXPECT_EQ(r["detail"]["tier"], "process");
        EXPECT_EQ(r["detail"]["version"], "0.1.0");
        EXPECT_EQ(r["detail"]["ts"], r["ts"]);
        EXPECT_EQ(r["detail"]["metrics"]["running_workspaces"], 0);
        EXPECT_EQ(r["detail"]["metrics"]["cpu_pct"], 0.0);
    }
    // The first heartbeat goes out at once, the next one a second later.
    EXPECT_LE(records[1]["ts"].get<std::int64_t>() - t0, 1);
    // Timestamps are whole seconds, so only their order is asserted here.
    EXPECT_GE(records[2]["ts"].get<std::int64_t>() - records[1]["ts"].get<std::int64_t>(), 0);
    EXPECT_TRUE(logs.has("INFO ostrad::supervisor: tunnel up (in-process dev relay) daemon=" + daemon + "\n"));
    EXPECT_TRUE(logs.has("DEBUG ostrad::supervisor: heartbeat daemon=" + daemon + " ts="));
    // The log spells the tier `Process`, while the audit detail holds `process`.
    EXPECT_TRUE(logs.has(" tier=Process\n"));
    // The mock relay recorded them: the reader saw every heartbeat of the registered daemon.
    EXPECT_TRUE(logs.has("DEBUG ostrad::dev_relay: dev relay: heartbeat recorded daemon=" + daemon));
    // No `heartbeat ignored` line means the mock relay accepted every beat as coming from its
    // registered daemon.
    EXPECT_FALSE(logs.has("heartbeat ignored"));
}

TEST(Session, EveryDevSessionHasItsOwnDaemonId) {
    ContextFixture fx(std::make_shared<FakeBackend>());
    fx.ctx->config.dev = true;
    fx.ctx->config.org = *wsproto::OrgId::make("acme");
    // The audit log is shared, so the threshold of 2 includes the first session's beat.
    ASSERT_TRUE(dev_session_until(fx, 1));
    ASSERT_TRUE(dev_session_until(fx, 2));
    std::vector<std::string> ids;
    for (const auto& r : fx.audit()) {
        if (r["action"] == "tunnel.auth") ids.push_back(r["detail"]["daemon"]);
        if (r["action"] == "heartbeat.send") {
            EXPECT_EQ(r["detail"]["org"], "acme");
        }
    }
    // There is exactly one tunnel.auth per session, each with a freshly made daemon id.
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_NE(ids[0], ids[1]);
}

// Dropping a session where it stands (the run command's shutdown race) must not hang on any of
// its waits, on either path.
TEST(Session, DroppedSessionEndsPromptly) {
    for (const bool dev : {true, false}) {
        SCOPED_TRACE(dev ? "dev path" : "relay path, silent relay");
        ContextFixture fx(std::make_shared<FakeBackend>());
        fx.ctx->config.dev = dev;
        // The id lets the relay path get past the config check and into connect and handshake.
        fx.ctx->config.daemon_id = wsproto::DaemonId(wsproto::Uuid::new_v4());
        run([&]() -> asio::awaitable<void> {
            using namespace boost::asio::experimental::awaitable_operators;
            auto ex = co_await asio::this_coro::executor;
            // A relay that takes the connection and never says a word.
            asio::ip::tcp::acceptor silent(ex, {asio::ip::address_v4::loopback(), 0});
            // On the dev path this URL is ignored, because `dev` alone chooses that path.
            fx.ctx->config.relay_url = "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
            asio::steady_timer t(ex, std::chrono::milliseconds(100));
            // The `||` operator cancels whichever operand is still pending when the other
            // completes. So the co_await returning at all shows that the cancelled session ended.
            auto race = run_session(*fx.ctx) || t.async_wait(asio::use_awaitable);
            auto which = co_await std::move(race);
            // Index 1 means the 100 ms timer won. Index 0 would mean the session ended on its own
            // before being dropped.
            EXPECT_EQ(which.index(), 1u);
        }());
    }
}

}  // namespace
}  // namespace ostrad::test
