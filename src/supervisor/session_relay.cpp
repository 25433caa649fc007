// The relay path of a session: a WebSocket relay, the control loop and the data streams.
#include "supervisor/detail/session_paths.hpp"

#include "supervisor/audit_records.hpp"
#include "supervisor/control_loop.hpp"
#include "supervisor/data_streams.hpp"
#include "supervisor/unix_time.hpp"

#include "common/log.hpp"
#include "tunnel/mux.hpp"
#include "tunnel/relay_client.hpp"

#include <boost/asio/this_coro.hpp>

namespace ostrad {
namespace {

constexpr std::string_view kTarget = "ostrad::supervisor";
namespace asio = boost::asio;

constexpr std::string_view kNoDaemonId = "no enrolled daemon id; run `ostrad enroll` before connecting to a relay";

}  // namespace

asio::awaitable<expected<SessionEnd, DaemonError>> run_relay_session(SupervisorContext& ctx) {
    // Without an enrolled daemon id there is nothing to present to the relay, so this fails as a
    // configuration error before any connection is attempted.
    if (!ctx.config.daemon_id) co_return unexpected(DaemonError::config(std::string(kNoDaemonId)));

    auto connecting = tunnel::connect_relay(ctx.config.relay_url, *ctx.config.daemon_id, ctx.identity);
    auto connected = co_await std::move(connecting);
    if (!connected) {
        // Dropped while connecting (the run command's shutdown race): the relay did not fail.
        if (is_cancellation(connected.error())) co_return SessionEnd::Shutdown;
        OSTRAD_WARN(kTarget, "relay session handshake failed", {"error", connected.error().to_string()});
        co_return SessionEnd::TunnelDown;
    }
    // The session is shared so that the acceptor's aliasing pointer below can keep it alive
    // independently of this coroutine's own reference.
    auto session = std::make_shared<tunnel::RelaySession>(std::move(*connected));
    const wsproto::DaemonId daemon = session->assigned.daemon_id;

    audit_tunnel_auth(ctx.audit_log, daemon, "wss");
    OSTRAD_INFO(kTarget, "tunnel up (M1 session handshake)", {"daemon", daemon.to_string()},
                {"org", log::DebugForm{wsproto::debug_form(std::optional<wsproto::OrgId>(session->assigned.org_id))}},
                {"relay", ctx.config.relay_url});

    // The first stream opened on the multiplexer carries the control loop; data streams are taken
    // by the acceptor separately.
    auto control = co_await session->mux.open_stream();
    if (!control) {
        if (is_cancellation(control.error())) co_return SessionEnd::Shutdown;
        co_return unexpected(DaemonError::other("open control stream", {control.error().to_string()}));
    }

    auto table = std::make_shared<WorkspaceTable>();
    // One start time for the whole session, read once and handed to the acceptor.
    const std::int64_t started = unix_now_secs();
    // The acceptor holds the session through an aliasing pointer to its multiplexer.
    std::shared_ptr<tunnel::StreamMux> mux(session, &session->mux);
    // The acceptor runs as its own task on this coroutine's executor, alongside the control loop
    // awaited below.
    TaskHandle acceptor = spawn_task(co_await asio::this_coro::executor,
                                     accept_data_streams(std::move(mux), std::string(DAEMON_VERSION), table, started),
                                     "data-stream acceptor");

    auto control_loop = run_control_loop(ctx, std::move(*control), std::move(table), daemon);
    // The control loop's result decides how the whole session ends.
    const SessionEnd end = co_await std::move(control_loop);

    // The acceptor is aborted first; resetting `session` then drops only this coroutine's
    // reference, and the session itself lasts until the acceptor's aliasing pointer is released
    // too.
    acceptor.abort();
    session.reset();
    co_return end;
}

}  // namespace ostrad
