/*
 * Builds the supervisor's audit records and appends each one to the audit log as soon as it is
 * made. A failed append only logs a WARN with the error and returns, so the caller never sees it
 * and the audited action goes on. Workspace and tunnel records are stamped with the current unix
 * time in seconds. The heartbeat record carries the heartbeat's own time, so the record and the
 * wire message agree.
 */
#include "supervisor/audit_records.hpp"

#include "common/log.hpp"
#include "supervisor/unix_time.hpp"

#include <exception>

namespace ostrad {
namespace {

constexpr std::string_view kTarget = "ostrad::supervisor";

// Every record passes through here. The append's error is turned into a log line and dropped, so
// no audit helper has a failure to report.
void append_or_warn(AuditLog& log, const AuditRecord& record) {
    auto appended = append_audit_record(log, record);
    if (!appended) {
        OSTRAD_WARN(kTarget, "audit record failed", {"error", appended.error().to_string()});
    }
}

// The heartbeat.send audit detail: the heartbeat's seven wire keys, without "op".
nlohmann::json heartbeat_detail(const wsproto::Heartbeat& hb) {
    nlohmann::json metrics = {
        {"cpu_pct", hb.metrics.cpu_pct},
        {"mem_used_bytes", hb.metrics.mem_used_bytes},
        {"mem_total_bytes", hb.metrics.mem_total_bytes},
        {"disk_free_bytes", hb.metrics.disk_free_bytes},
        {"running_workspaces", hb.metrics.running_workspaces},
    };
    return nlohmann::json{
        {"daemon", hb.daemon.to_string()},
        {"org", hb.org.as_str()},
        {"status", wsproto::daemon_status_tree(hb.status)},
        {"tier", std::string(wsproto::isolation_tier_wire_name(hb.tier))},
        {"version", hb.version},
        {"ts", hb.ts},
        {"metrics", std::move(metrics)},
    };
}

}  // namespace

void audit_workspace(AuditLog& log, std::string_view action, const wsproto::Uuid& workspace, bool ok,
                     const std::optional<std::string>& reason) {
    AuditRecord record;
    record.ts = unix_now_secs();
    record.action = std::string(action);
    record.workspace = workspace;
    record.ok = ok;
    record.detail = nlohmann::json::object();
    // The "reason" key is always present. It holds null when no reason is given, so readers see
    // the same shape for successes and failures.
    record.detail["reason"] = reason ? nlohmann::json(*reason) : nlohmann::json(nullptr);
    append_or_warn(log, record);
}

void audit_tunnel_auth(AuditLog& log, const wsproto::DaemonId& daemon, std::string_view transport) {
    AuditRecord record;
    record.ts = unix_now_secs();
    record.action = std::string(AUDIT_TUNNEL_AUTH);
    record.ok = true;
    record.detail = nlohmann::json::object();
    record.detail["daemon"] = daemon.to_string();
    record.detail["transport"] = std::string(transport);
    append_or_warn(log, record);
}

void audit_heartbeat_send(AuditLog& log, const wsproto::Heartbeat& hb) {
    AuditRecord record;
    // The heartbeat's ts is used rather than the clock. A record written a moment later still
    // shows the time the relay was sent.
    record.ts = hb.ts;
    record.action = std::string(AUDIT_HEARTBEAT_SEND);
    record.ok = true;
    // If building the detail throws a std::exception, a minimal detail with the time and a
    // "serialize": "failed" marker takes its place. The heartbeat is still recorded.
    try {
        record.detail = heartbeat_detail(hb);
    } catch (const std::exception&) {
        record.detail = nlohmann::json{{"ts", hb.ts}, {"serialize", "failed"}};
    }
    append_or_warn(log, record);
}

}  // namespace ostrad
