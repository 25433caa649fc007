// The control-stream messages of a relay session and their codec. Each message is one JSON
// object tagged by "op", carried as the payload of one event frame on stream 0.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/errors.hpp"
#include "common/expected.hpp"
#include "common/json.hpp"
#include "wsproto/frame.hpp"
#include "wsproto/ids.hpp"

namespace ostrad::wsproto {

// The daemon's reported state; only Degraded carries a detail.
struct DaemonStatus {
    enum class State : std::uint8_t { Provisioning, Online, Degraded, Untrusted, Offline };

    State state = State::Online;
    std::string detail;  // the reason, for Degraded only (empty otherwise)

    static DaemonStatus degraded(std::string detail) { return {State::Degraded, std::move(detail)}; }

    friend bool operator==(const DaemonStatus& a, const DaemonStatus& b) {
        return a.state == b.state && (a.state != State::Degraded || a.detail == b.detail);
    }
};

// "provisioning", "online", "degraded", "untrusted", "offline".
std::string_view daemon_state_wire_name(DaemonStatus::State state) noexcept;

// The status as a JSON tree equal to its wire object ("state", and "detail" for Degraded).
nlohmann::json daemon_status_tree(const DaemonStatus& status);

enum class IsolationTier : std::uint8_t { MicroVm, Container, Process };

// "micro_vm", "container", "process".
std::string_view isolation_tier_wire_name(IsolationTier tier) noexcept;
// Log form: MicroVm, Container, Process.
std::string_view isolation_tier_name(IsolationTier tier) noexcept;
// The backend's tier number (0 process, 1 container, 2 microVM) as the wire's tier.
IsolationTier isolation_tier_from_backend(std::uint8_t backend_tier) noexcept;

struct ResourceMetrics {
    float cpu_pct = 0.0f;
    std::uint64_t mem_used_bytes = 0;
    std::uint64_t mem_total_bytes = 0;
    std::uint64_t disk_free_bytes = 0;
    std::uint32_t running_workspaces = 0;

    friend bool operator==(const ResourceMetrics&, const ResourceMetrics&) = default;
};

struct Heartbeat {
    DaemonId daemon;
    OrgId org;
    DaemonStatus status;
    IsolationTier tier = IsolationTier::Process;
    std::string version;
    std::int64_t ts = 0;
    ResourceMetrics metrics;

    friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
};

struct MountSpec {
    std::filesystem::path source;
    std::filesystem::path target;
    bool read_only = false;

    friend bool operator==(const MountSpec&, const MountSpec&) = default;
};

struct NetPolicy {
    enum class Kind : std::uint8_t { Deny, RelayOnly, Allowlist };

    Kind kind = Kind::Deny;
    std::vector<std::string> endpoints;  // for Allowlist only

    friend bool operator==(const NetPolicy& a, const NetPolicy& b) {
        return a.kind == b.kind && (a.kind != Kind::Allowlist || a.endpoints == b.endpoints);
    }
};

struct WorkspacePolicy {
    Uuid workspace;
    std::vector<std::filesystem::path> ro_paths;
    std::vector<std::filesystem::path> rw_paths;
    std::vector<MountSpec> mounts;
    std::vector<std::filesystem::path> exec_roots;
    std::string cgroup_id;
    NetPolicy net;

    friend bool operator==(const WorkspacePolicy&, const WorkspacePolicy&) = default;
};

struct OpenWorkspace {
    Uuid workspace;
    std::optional<std::string> image;
    std::optional<WorkspacePolicy> policy;

    friend bool operator==(const OpenWorkspace&, const OpenWorkspace&) = default;
};

struct WorkspaceOpened {
    Uuid workspace;
    bool ok = false;
    std::optional<std::string> reason;

    friend bool operator==(const WorkspaceOpened&, const WorkspaceOpened&) = default;
};

struct CloseWorkspace {
    Uuid workspace;

    friend bool operator==(const CloseWorkspace&, const CloseWorkspace&) = default;
};

struct Ping {
    std::int64_t ts = 0;

    friend bool operator==(const Ping&, const Ping&) = default;
};

// The variants in wire order: "heartbeat", "open_workspace", "workspace_opened",
// "close_workspace", "ping".
using ControlMessage = std::variant<Heartbeat, OpenWorkspace, WorkspaceOpened, CloseWorkspace, Ping>;

// The "op" name of a message.
std::string_view control_op(const ControlMessage& message) noexcept;

// The message as the payload of an event frame on stream 0. Fails only for a file-system path
// that is not valid UTF-8: DaemonError::other("encode control message") with the cause
// "path contains invalid UTF-8 characters".
expected<MuxFrame, DaemonError> encode_control(const ControlMessage& message);

// Decodes a frame's payload (the header is not looked at).
expected<ControlMessage, json::Error> decode_control(std::span<const std::uint8_t> payload);

}  // namespace ostrad::wsproto
