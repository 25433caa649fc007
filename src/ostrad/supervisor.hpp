// The supervisor's relay session: authentication, the control loop that opens and closes
// workspaces on the relay's request, heartbeats, and the data streams that reach a workspace's
// local server. One `run_session` call is one session; nothing of it outlives the call.
//
// Cancellation: `run_session` may be dropped at any suspension point (the run command races it
// against a shutdown signal). Every wait in here honours Asio's per-operation cancellation, and
// the tasks that a session spawns own what they use through shared pointers, so dropping the
// session leaves nothing dangling.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/async.hpp"
#include "common/byte_stream.hpp"
#include "common/errors.hpp"
#include "common/expected.hpp"
#include "common/identity.hpp"
#include "ostrad/audit.hpp"
#include "ostrad/config.hpp"
#include "sandbox/backend.hpp"
#include "tunnel/tunnel_error.hpp"
#include "wsproto/control.hpp"
#include "wsproto/frame.hpp"
#include "wsproto/ids.hpp"

namespace ostrad::tunnel {
class MuxStream;
class StreamMux;
}  // namespace ostrad::tunnel

namespace ostrad {

// What the run command lends to every session; built once per run, never changed by a session.
struct SupervisorContext {
    Config config;
    std::shared_ptr<sandbox::SandboxBackend> backend;
    Identity identity;
    AuditLog audit_log;
};

// The normal end of a session.
enum class SessionEnd { Shutdown, TunnelDown };

// "Shutdown" / "TunnelDown".
std::string_view session_end_name(SessionEnd end) noexcept;

// The shell command that every workspace runs.
inline constexpr std::string_view DEFAULT_SERVER_COMMAND =
    "exec python3 -m http.server \"${PORT:-8080}\" --bind 127.0.0.1 2>/dev/null || exec sleep 86400";

struct WorkspaceEntry {
    sandbox::SandboxHandle handle;
    std::uint16_t port = 0;
};

// The open workspaces of one session, behind an async mutex; shared by the control loop, the
// data-stream acceptor and its handlers. The lock is only ever held for a lookup, an insertion,
// a removal or a take-all, never across I/O.
class WorkspaceTable {
public:
    using Map = std::unordered_map<wsproto::Uuid, WorkspaceEntry>;

    class Locked {
    public:
        Map& operator*() const noexcept { return *map_; }
        Map* operator->() const noexcept { return map_; }

    private:
        friend class WorkspaceTable;
        Locked(AsyncMutex::Guard g, Map* m) : guard_(std::move(g)), map_(m) {}
        AsyncMutex::Guard guard_;
        Map* map_;
    };

    boost::asio::awaitable<Locked> lock();

private:
    AsyncMutex mutex_;
    Map map_;
};

// ---- heartbeats, acknowledgements, audit records ---------------------------------------------

// Whole seconds since the Unix epoch; 0 before it; capped at the largest signed 64-bit value.
std::int64_t unix_now_secs();
// The same rule for a given clock reading (exposed for tests).
std::int64_t unix_secs_of(std::chrono::system_clock::time_point now);

// The write half of the control stream behind an async mutex. Every writer holds the lock for
// exactly one whole frame, so heartbeats and acknowledgements never interleave.
class ControlWriter {
public:
    explicit ControlWriter(ByteStreamPtr write_half) : half_(std::move(write_half)) {}

    // Locks (waiting for another writer), writes the frame, unlocks.
    boost::asio::awaitable<expected<void, tunnel::TunnelError>> write(const wsproto::MuxFrame& frame);

private:
    AsyncMutex mutex_;
    ByteStreamPtr half_;
};

struct HeartbeatInputs {
    wsproto::DaemonId daemon;
    wsproto::OrgId org;
    wsproto::IsolationTier tier = wsproto::IsolationTier::Process;
    std::string version;
    std::chrono::seconds interval{15};
};

// The configured heartbeat interval as a timer period, capped at about a century: an interval so
// long that adding it to a clock reading could overflow is as good as "never again".
std::chrono::seconds heartbeat_period(std::uint64_t interval_secs);

// The heartbeat of a session: daemon, org, Online, tier, version, ts, all-zero metrics.
wsproto::Heartbeat build_heartbeat(const HeartbeatInputs& in, std::int64_t ts);

// The configured org, or "unenrolled" when there is none.
wsproto::OrgId org_or_unenrolled(const Config& config);

// Writes a heartbeat at once and then every interval (missed ticks are sent one after another
// until the schedule has caught up). Ends by itself only after a failure: an encoding failure
// ends just this task; a write failure also sets `write_failed`, which ends the session.
// `first_done`, when given, is set once the first heartbeat's write has ended (or failed).
boost::asio::awaitable<void> heartbeat_task(std::shared_ptr<ControlWriter> writer, HeartbeatInputs inputs,
                                            AsyncEvent write_failed,
                                            std::optional<AsyncEvent> first_done = std::nullopt);

// Encodes and writes one WorkspaceOpened; failures are logged, never returned.
boost::asio::awaitable<void> send_workspace_opened(wsproto::Uuid workspace, bool ok,
                                                   std::optional<std::string> reason,
                                                   std::shared_ptr<ControlWriter> writer);

// Appends a "workspace.open"/"workspace.close" record with detail {"reason": text or null}.
void audit_workspace(AuditLog& log, std::string_view action, const wsproto::Uuid& workspace, bool ok,
                     const std::optional<std::string>& reason);
// Appends the "tunnel.auth" record of a session with detail {"daemon", "transport"}.
void audit_tunnel_auth(AuditLog& log, const wsproto::DaemonId& daemon, std::string_view transport);

// ---- control loop ------------------------------------------------------------------------------

// The state that the handlers of one control loop share.
struct ControlState {
    SupervisorContext& ctx;
    std::shared_ptr<WorkspaceTable> table;
    std::shared_ptr<ControlWriter> writer;
};

// Owns the control stream until the session ends; starts the heartbeat task; ends with Shutdown
// or TunnelDown after stopping every workspace of the session. Never fails.
boost::asio::awaitable<SessionEnd> run_control_loop(SupervisorContext& ctx, tunnel::MuxStream control,
                                                    std::shared_ptr<WorkspaceTable> table,
                                                    wsproto::DaemonId daemon);

// The same loop over any pair of stream halves (the loop's own tests use this form).
boost::asio::awaitable<SessionEnd> run_control_loop_halves(SupervisorContext& ctx, ByteStreamPtr read_half,
                                                           ByteStreamPtr write_half,
                                                           std::shared_ptr<WorkspaceTable> table,
                                                           wsproto::DaemonId daemon);

// Decodes one received frame's payload and acts on it; fails only when it does not decode
// (DaemonError::other "decode relay control message").
boost::asio::awaitable<expected<void, DaemonError>> handle_control_message(ControlState& st,
                                                                           const wsproto::MuxFrame& frame);
boost::asio::awaitable<void> handle_open_workspace(ControlState& st, wsproto::Uuid workspace,
                                                   std::optional<std::string> image,
                                                   std::optional<wsproto::WorkspacePolicy> policy);
boost::asio::awaitable<void> handle_close_workspace(ControlState& st, wsproto::Uuid workspace);
// Takes every entry out of the table, then stops and destroys each one in turn.
boost::asio::awaitable<void> stop_all_workspaces(sandbox::SandboxBackend& backend, WorkspaceTable& table);

// A port on 127.0.0.1 that was free a moment ago (bound, listened on, closed).
expected<std::uint16_t, OsError> pick_free_port();

// The sandbox spec of one workspace, or the failure text that goes into the answer.
expected<sandbox::SandboxSpec, std::string> assemble_workspace_spec(
    const SupervisorContext& ctx, const wsproto::Uuid& workspace, const std::optional<std::string>& image,
    const std::optional<wsproto::WorkspacePolicy>& policy, std::uint16_t port);

// ---- data streams ------------------------------------------------------------------------------

// Accepts every inbound stream of `mux` and serves each in a detached task of its own, until the
// connection has closed. `mux` is usually an aliasing pointer into the session's RelaySession,
// so the acceptor keeps the session's connection alive while it runs.
boost::asio::awaitable<void> accept_data_streams(std::shared_ptr<tunnel::StreamMux> mux, std::string version,
                                                 std::shared_ptr<WorkspaceTable> table, std::int64_t started);

// Serves one data stream: a health reply, a two-way byte proxy to a workspace's loopback port,
// or a close frame. Logs its own failures.
boost::asio::awaitable<void> handle_data_stream(tunnel::MuxStream stream, std::string version,
                                                std::shared_ptr<WorkspaceTable> table, std::int64_t started);

// The proxy between one data stream (stream number `n` in its frames) and a connected TCP socket
// of the caller's choosing; exposed for the throughput benchmark.
boost::asio::awaitable<expected<void, DaemonError>> proxy_data_stream(tunnel::MuxStream stream, std::uint32_t n,
                                                                      std::uint16_t port);

// ---- the session -------------------------------------------------------------------------------

// One relay session from the first connection attempt to its end (the relay path, or the dev
// path against the in-process mock relay).
boost::asio::awaitable<expected<SessionEnd, DaemonError>> run_session(SupervisorContext& ctx);

// True when the session takes the dev path: `dev` set, or a relay_url starting with "mock://".
bool uses_dev_relay(const Config& config) noexcept;

}  // namespace ostrad
