// The audit records of a relay session. Each is appended at once; a record that cannot be
// written is logged ("audit record failed") and the audited action stands.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/audit.hpp"
#include "wsproto/control.hpp"
#include "wsproto/ids.hpp"

namespace ostrad {

// Appends a "workspace.open"/"workspace.close" record with detail {"reason": text or null}.
void audit_workspace(AuditLog& log, std::string_view action, const wsproto::Uuid& workspace, bool ok,
                     const std::optional<std::string>& reason);

// Appends the "tunnel.auth" record of a session with detail {"daemon", "transport"}.
void audit_tunnel_auth(AuditLog& log, const wsproto::DaemonId& daemon, std::string_view transport);

// Appends the "heartbeat.send" record of a heartbeat that the dev path sent: the heartbeat's own
// time, and as detail its seven wire keys without "op".
void audit_heartbeat_send(AuditLog& log, const wsproto::Heartbeat& hb);

}  // namespace ostrad
