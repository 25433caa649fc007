// The dev path of a session: the in-process mock relay over a pipe, heartbeats only.
#include "supervisor/detail/session_paths.hpp"

#include "supervisor/audit_records.hpp"
#include "supervisor/dev_relay.hpp"
#include "supervisor/heartbeat.hpp"
#include "supervisor/shutdown.hpp"
#include "supervisor/unix_time.hpp"

#include "common/log.hpp"
#include "tunnel/dev_handshake.hpp"
#include "tunnel/frames.hpp"
#include "tunnel/mux.hpp"
#include "tunnel/pipe.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

namespace ostrad {
namespace {

constexpr std::string_view kTarget = "ostrad::supervisor";
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// What the mock relay's task left behind for the session.
struct MockRelayOutcome {
    // Stays empty when the task threw or was cancelled before mock_relay_accept finished;
    // otherwise it holds the accepted connection or the accept's error.
    std::optional<expected<tunnel::MockRelayConnection, tunnel::TunnelError>> result;
    std::string failure;  // the text of an exception that ended the task
};

// Runs the mock relay's accept on the relay end of the pipe as a task of its own and leaves the
// outcome in the shared object, which outlives the task. An exception is kept as text in `failure`
// instead of leaving the task.
asio::awaitable<void> run_mock_relay(tunnel::MockRelay relay, ByteStreamPtr end,
                                     std::shared_ptr<MockRelayOutcome> out) {
    try {
        auto accepting = tunnel::mock_relay_accept(std::move(relay), std::move(end));
        out->result.emplace(co_await std::move(accepting));
    } catch (const std::exception& e) {
        out->failure = e.what();
    }
}

// A 32-byte nonce built from two random v4 UUIDs: the first fills bytes 0 to 15 and the second
// fills bytes 16 to 31.
std::array<std::uint8_t, 32> fresh_nonce() {
    std::array<std::uint8_t, 32> nonce{};
    const auto a = wsproto::Uuid::new_v4().bytes();
    const auto b = wsproto::Uuid::new_v4().bytes();
    std::copy(a.begin(), a.end(), nonce.begin());
    std::copy(b.begin(), b.end(), nonce.begin() + 16);
    return nonce;
}

}  // namespace

asio::awaitable<expected<SessionEnd, DaemonError>> run_dev_session(SupervisorContext& ctx) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    const wsproto::DaemonId daemon(wsproto::Uuid::new_v4());
    const auto nonce = fresh_nonce();

    auto [daemon_end, relay_end] = tunnel::duplex_pipe(ex, 65536);

    // The mock relay gets this identity's public key, the nonce and the daemon id, and checks the
    // client handshake against them.
    tunnel::MockRelay relay;
    relay.expected_pubkey = ctx.identity.public_key();
    relay.nonce.assign(nonce.begin(), nonce.end());
    relay.daemon = daemon;
    auto outcome = std::make_shared<MockRelayOutcome>();
    // The relay end must already be served while the client handshake below runs on the daemon
    // end.
    TaskHandle relay_task = spawn_task(ex, run_mock_relay(std::move(relay), std::move(relay_end), outcome), "mock relay");

    auto handshake_failed = [&](const tunnel::TunnelError& err) {
        // The mock relay ends by itself once our end of the pipe is gone.
        relay_task.detach();
        // A cancellation yields the cancelled error. The reconnect loop stops on that error
        // instead of logging it and retrying.
        if (is_cancellation(err)) return unexpected(cancelled_daemon_error());  // dropped: no failure
        return unexpected(DaemonError::other("dev relay handshake", {err.to_string()}));
    };

    if (auto shook = co_await tunnel::dev_handshake_client(*daemon_end, ctx.identity); !shook) {
        co_return handshake_failed(shook.error());
    }
    // The mux runs over the daemon end in client mode. Its first opened stream is the control
    // stream that the heartbeats below are written to.
    tunnel::StreamMux mux = tunnel::start_mux(std::move(daemon_end), tunnel::MuxMode::Client);
    auto control = co_await mux.open_stream();
    if (!control) co_return handshake_failed(control.error());
    {
        const std::uint8_t priming = tunnel::STREAM_PRIMING_BYTE;
        boost::system::error_code ec;
        co_await control->write_all(asio::buffer(&priming, 1), ec);
        if (ec) co_return handshake_failed(tunnel::IoError::from_error_code(ec));
    }

    // The relay task has ended here, with one of three outcomes: no result (the exception's text,
    // or "task cancelled" when none was recorded), an accept error, or the accepted connection.
    co_await relay_task.wait();
    if (!outcome->result) {
        const std::string text = outcome->failure.empty() ? std::string("task cancelled") : outcome->failure;
        co_return unexpected(DaemonError::other(
            "dev relay handshake", {tunnel::TunnelError::mux("server task panicked: " + text).to_string()}));
    }
    if (!*outcome->result) {
        co_return unexpected(DaemonError::other("dev relay handshake", {outcome->result->error().to_string()}));
    }
    tunnel::MockRelayConnection accepted = std::move(**outcome->result);
    outcome.reset();

    const wsproto::IsolationTier tier = wsproto::isolation_tier_from_backend(ctx.backend->tier());
    const wsproto::OrgId org = org_or_unenrolled(ctx.config);
    // This state is shared with the reader task. last_heartbeat starts at 0, and org is
    // "unenrolled" when the config has none.
    auto state = std::make_shared<DevRelayState>();
    state->org = org.as_str();
    state->key_fingerprint = key_fingerprint(ctx.identity);
    state->relay_label = "dev-local";
    state->version = std::string(DAEMON_VERSION);
    state->daemon = daemon;
    state->last_heartbeat = 0;
    state->mode = ctx.config.mode;
    state->tier = tier;

    // The reader gets the relay's side of the control stream, and the accepted mux is destroyed at
    // the end of the block that follows.
    TaskHandle reader = spawn_task(
        ex, dev_relay_reader(std::make_unique<tunnel::MuxStream>(std::move(accepted.control)), state, daemon),
        "dev relay reader");
    { tunnel::StreamMux released = std::move(accepted.mux); }

    audit_tunnel_auth(ctx.audit_log, daemon, "dev");
    OSTRAD_INFO(kTarget, "tunnel up (in-process dev relay)", {"daemon", daemon.to_string()});

    // The heartbeat loop: the first tick at once, then every interval; overdue ticks fire one
    // after another until the schedule has caught up. This loop is the control stream's only
    // writer, so it writes without a lock.
    const HeartbeatInputs inputs{
        .daemon = daemon,
        .org = org,
        .tier = tier,
        .version = std::string(DAEMON_VERSION),
        .interval = heartbeat_period(ctx.config.heartbeat_interval_secs),
    };
    asio::steady_timer timer(ex);
    // The schedule starts now, so the first expiry is already due and the first heartbeat goes out
    // at once.
    auto next = asio::steady_timer::clock_type::now();
    for (;;) {
        timer.expires_at(next);
        // A fresh shutdown signal is raced against each wait. Index 0 means the signal won, so the
        // reader is aborted and the session ends with Shutdown.
        auto tick = shutdown_signal() || timer.async_wait(asio::use_awaitable);
        auto event = co_await std::move(tick);
        if (event.index() == 0) {
            reader.abort();
            co_return SessionEnd::Shutdown;
        }
        // This is advanced before the write so that ticks stay on start + k * interval. For
        // example, with 15 seconds and a first write that stalls for 40, the ticks due at 15 and
        // 30 are both overdue and fire back to back.
        next += inputs.interval;

        const wsproto::Heartbeat hb = build_heartbeat(inputs, unix_now_secs());
        std::optional<DaemonError> failed;
        auto frame = wsproto::encode_control(hb);
        if (!frame) {
            // An encoding failure ends the session the same way a failed write does: a warning,
            // then TunnelDown.
            failed = frame.error();
        } else if (auto written = co_await tunnel::write_frame(*control, *frame); !written) {
            if (is_cancellation(written.error())) {
                // Dropped in the middle of the write (the run command's shutdown race).
                reader.abort();
                // Shutdown rather than TunnelDown, so the reconnect loop stops instead of
                // reconnecting.
                co_return SessionEnd::Shutdown;
            }
            failed = DaemonError::other("send heartbeat on control stream", {written.error().to_string()});
        }
        if (failed) {
            OSTRAD_WARN(kTarget, "heartbeat send failed; treating tunnel as down", {"error", failed->to_string()});
            reader.abort();
            co_return SessionEnd::TunnelDown;
        }

        // Only a successful write is audited; a failed heartbeat is only logged.
        audit_heartbeat_send(ctx.audit_log, hb);
        OSTRAD_DEBUG(kTarget, "heartbeat", {"daemon", daemon.to_string()}, {"ts", hb.ts},
                     {"tier", wsproto::isolation_tier_name(tier)});
    }
}

}  // namespace ostrad
