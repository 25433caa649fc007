// The audit log: one compact JSON object per line for every security-relevant action of a relay
// session, each line on stable storage before the append returns. Secrets in a record's free-form
// `detail` are redacted on the way out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/errors.hpp"
#include "common/expected.hpp"
#include "wsproto/ids.hpp"

namespace ostrad {

// What replaces every redacted value, whatever its type was.
inline constexpr std::string_view AUDIT_REDACTED = "[REDACTED]";
// The actions written in this edition.
inline constexpr std::string_view AUDIT_TUNNEL_AUTH = "tunnel.auth";
inline constexpr std::string_view AUDIT_WORKSPACE_OPEN = "workspace.open";
inline constexpr std::string_view AUDIT_WORKSPACE_CLOSE = "workspace.close";
inline constexpr std::string_view AUDIT_HEARTBEAT_SEND = "heartbeat.send";

// Deeper nesting than this in `detail` is cut off and replaced by the marker.
inline constexpr std::size_t AUDIT_MAX_DEPTH = 128;

struct AuditRecord {
    std::int64_t ts = 0;                         // seconds since the Unix epoch (0 before it)
    std::string action;                          // "tunnel.auth", "workspace.open", ...
    std::optional<wsproto::Uuid> workspace;      // absent for session-level actions
    bool ok = true;
    nlohmann::json detail;                       // free-form context, redacted when written
};

// The open audit file: append-only, close-on-exec, owned (closed on destruction).
class AuditLog {
public:
    // Opens `path` for appending, creating it with mode 0666 before the umask. The directory is
    // not created.
    static expected<AuditLog, LogError> open(const std::filesystem::path& path);

    AuditLog(AuditLog&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    AuditLog& operator=(AuditLog&& other) noexcept;
    AuditLog(const AuditLog&) = delete;
    AuditLog& operator=(const AuditLog&) = delete;
    ~AuditLog();

    int fd() const noexcept { return fd_; }

private:
    explicit AuditLog(int fd) noexcept : fd_(fd) {}
    int fd_ = -1;
};

// Redacts `value` in place: values under keys naming a token, key, secret, password or
// authorization; strings that start with the short token prefix or "Bearer "; anything nested
// at `depth` >= AUDIT_MAX_DEPTH.
void redact_detail(nlohmann::json& value, std::size_t depth);

// The record's line (with its final line feed): keys in the fixed order, `detail` redacted with
// its object keys in byte order, invalid UTF-8 replaced by U+FFFD.
expected<std::string, LogError> audit_line(const AuditRecord& record);

// Appends the record's line and forces it to stable storage before returning. Blocks the caller
// for the write and the flush.
expected<void, LogError> append_audit_record(AuditLog& file, const AuditRecord& record);

}  // namespace ostrad
