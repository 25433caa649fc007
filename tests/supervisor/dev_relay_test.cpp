// The dev relay's registry row and the reader of the relay's end of the control stream; the
// session's audit helpers and clock.
#include "supervisor/supervisor_support.hpp"

#include "supervisor/audit_records.hpp"
#include "supervisor/dev_relay.hpp"

#include <gtest/gtest.h>

namespace ostrad::test {
namespace {

// Two daemon ids that differ only in the first group. kOther plays an unregistered daemon, and its
// uuid also serves as a workspace id.
const wsproto::DaemonId kDaemon(*wsproto::Uuid::parse("11111111-2222-4333-8444-555555555555"));
const wsproto::DaemonId kOther(*wsproto::Uuid::parse("99999999-2222-4333-8444-555555555555"));

// Each RegistryError alternative formats as one line. CrossOrg puts the daemon's org first and the
// workspace's org second.
TEST(RegistryError, OneLineForms) {
    const std::vector<std::pair<RegistryError, std::string>> cases = {
        {RegistryError(RegistryError::WrongLength{"pubkey", 32, 31}), "field `pubkey` wrong length: want 32 bytes, got 31"},
        {RegistryError(RegistryError::NoRegistryRow{kDaemon}), "no registry row for daemon 11111111-2222-4333-8444-555555555555"},
        {RegistryError(RegistryError::NoOrgMapping{kOther.uuid()}),
         "no org mapping for workspace 99999999-2222-4333-8444-555555555555"},
        {RegistryError(RegistryError::CrossOrg{"a", "b"}), "cross-org refused: daemon org a != workspace org b"},
        {RegistryError(RegistryError::Backend{"down"}), "registry backend error: down"},
    };
    for (const auto& [err, text] : cases) EXPECT_EQ(fmt_registry_error(err), text);
}

TEST(DevRelay, RecordHeartbeatOnlyForTheRegisteredDaemon) {
    DevRelayState state;
    const auto degraded = wsproto::DaemonStatus::degraded("disk");
    // No row at all yet.
    EXPECT_FALSE(record_heartbeat(state, kDaemon, degraded, 7));
    state.daemon = kDaemon;
    // A heartbeat from any daemon other than the registered one is refused with NoRegistryRow
    // naming the sender. The state is left untouched: last_heartbeat keeps its initial 0.
    auto refused = record_heartbeat(state, kOther, degraded, 8);
    ASSERT_FALSE(refused);
    EXPECT_EQ(fmt_registry_error(refused.error()), "no registry row for daemon " + kOther.to_string());
    EXPECT_FALSE(state.last_status.has_value());
    EXPECT_EQ(state.last_heartbeat, 0);
    // Only the registered daemon's heartbeat stores both its status and its timestamp.
    ASSERT_TRUE(record_heartbeat(state, kDaemon, degraded, 9));
    EXPECT_EQ(state.last_status, degraded);
    EXPECT_EQ(state.last_heartbeat, 9);
}

wsproto::Heartbeat heartbeat(const wsproto::DaemonId& id, std::int64_t ts) {
    // Only the daemon id and the timestamp vary. The other fields stay default, which is why the
    // reader test expects a default DaemonStatus after a heartbeat is recorded.
    return wsproto::Heartbeat{id, *wsproto::OrgId::make("acme"), {}, wsproto::IsolationTier::Process, "0.1.0", ts, {}};
}

TEST(DevRelay, ReaderRecordsHeartbeatsAndSkipsEverythingElse) {
    LogCapture logs;
    auto state = std::make_shared<DevRelayState>();
    state->daemon = kDaemon;
    // Starts at 1, so a 0 afterwards is the value read_some actually returned.
    std::size_t peer_read = 1;
    run_until_done([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [daemon_end, relay_end] = tunnel::duplex_pipe(ex, 4096);
        TaskHandle reader = spawn_task(ex, dev_relay_reader(std::move(relay_end), state, kDaemon), "reader");
        // Each frame takes a different path through the reader: a heartbeat from an unregistered
        // daemon, a Data frame it skips unread, an event that is not JSON, a ping that is only
        // logged, and the registered daemon's heartbeat. The reader must carry on after each.
        const std::vector<wsproto::MuxFrame> frames = {
            event_frame(heartbeat(kOther, 5)),
            raw_frame(0, wsproto::FrameKind::Data, "not even looked at"),
            raw_frame(0, wsproto::FrameKind::Event, "{not json"),
            event_frame(wsproto::Ping{3}),
            event_frame(heartbeat(kDaemon, 1700000000)),
        };
        for (const auto& f : frames) EXPECT_TRUE(co_await tunnel::write_frame(*daemon_end, f));
        boost::system::error_code ec;
        // Closing the write side gives the reader its end of stream, which logs "control stream
        // closed" and lets reader.wait() return.
        co_await daemon_end->shutdown_write(ec);
        co_await reader.wait();
        // The reader never wrote anything back.
        std::uint8_t byte;
        // Zero bytes here means the peer reached end of stream with nothing waiting, so the reader
        // wrote no reply to any frame.
        peer_read = co_await daemon_end->read_some(asio::buffer(&byte, 1), ec);
    }());
    EXPECT_EQ(peer_read, 0u);
    const std::string d = "daemon=" + kDaemon.to_string();
    EXPECT_TRUE(logs.has("WARN ostrad::dev_relay: dev relay: heartbeat ignored " + d +
                         " error=\"no registry row for daemon " + kOther.to_string() + "\"\n"));
    EXPECT_TRUE(logs.has("DEBUG ostrad::dev_relay: dev relay: non-event control frame ignored " + d + " kind=Data\n"));
    EXPECT_TRUE(logs.has("WARN ostrad::dev_relay: dev relay: undecodable control message " + d + " error="));
    EXPECT_TRUE(logs.has("DEBUG ostrad::dev_relay: dev relay: control message (no-op in dev M1) " + d + " op=ping\n"));
    EXPECT_TRUE(logs.has("DEBUG ostrad::dev_relay: dev relay: heartbeat recorded " + d + " ts=1700000000\n"));
    EXPECT_TRUE(logs.has("DEBUG ostrad::dev_relay: dev relay: control stream closed " + d + "\n"));
    EXPECT_EQ(state->last_heartbeat, 1700000000);
    EXPECT_EQ(state->last_status, wsproto::DaemonStatus{});
}

TEST(SessionClock, BeforeTheEpochIsZero) {
    using namespace std::chrono;
    // Times before the epoch are clamped to 0. Sub-second parts are cut off: 1500 ms gives 1.
    EXPECT_EQ(unix_secs_of(system_clock::time_point(seconds(-5))), 0);
    EXPECT_EQ(unix_secs_of(system_clock::time_point(milliseconds(1500))), 1);
    // A sanity check that the real clock is read, not a fixed value.
    EXPECT_GT(unix_now_secs(), 1600000000);
}

TEST(SessionAudit, TunnelAuthAndWorkspaceRecords) {
    ContextFixture fx(std::make_shared<FakeBackend>());
    audit_tunnel_auth(fx.ctx->audit_log, kDaemon, "wss");
    audit_workspace(fx.ctx->audit_log, AUDIT_WORKSPACE_OPEN, kOther.uuid(), false, std::string("no way"));
    const auto records = fx.audit();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["action"], "tunnel.auth");
    EXPECT_TRUE(records[0]["workspace"].is_null());
    EXPECT_EQ(records[0]["ok"], true);
    // dump() compares exact text, so this also pins the key order daemon, then transport.
    EXPECT_EQ(records[0]["detail"].dump(), R"({"daemon":")" + kDaemon.to_string() + R"(","transport":"wss"})");
    EXPECT_EQ(records[1]["workspace"], kOther.to_string());
    EXPECT_EQ(records[1]["ok"], false);
    EXPECT_EQ(records[1]["detail"].dump(), R"({"reason":"no way"})");
}

}  // namespace
}  // namespace ostrad::test
