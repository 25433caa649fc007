// The heartbeat task of a relay session, the acknowledgement of an open request, and the
// session's audit records.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/async.hpp"
#include "host/audit.hpp"
#include "host/config.hpp"
#include "supervisor/control_writer.hpp"
#include "wsproto/control.hpp"
#include "wsproto/ids.hpp"

namespace ostrad {

// Whole seconds since the Unix epoch; 0 before it; capped at the largest signed 64-bit value.
std::int64_t unix_now_secs();
// The same rule for a given clock reading (exposed for tests).
std::int64_t unix_secs_of(std::chrono::system_clock::time_point now);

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

}  // namespace ostrad
