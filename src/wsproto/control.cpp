/*
 * Converts control messages between their JSON wire form and typed ControlMessage values.
 * decode_control runs read_control, which dispatches on the "op" tag to a per-variant record
 * reader. Those readers are built from smaller readers for status, tier, metrics, paths, mounts,
 * net policy and workspace policy. encode_control writes "op", then visits the variant with
 * FieldsWriter into a ByteWriter over the frame payload. The name tables are indexed by enum or
 * variant position, so their order must match the enums and the ControlMessage alternatives.
 */
#include "wsproto/control.hpp"

#include <nlohmann/json.hpp>

#include "common/text.hpp"

namespace ostrad::wsproto {
namespace {

// Position i names ControlMessage alternative i. control_op indexes this with message.index(), and
// read_control's switch maps 0..4 to Heartbeat, OpenWorkspace, WorkspaceOpened, CloseWorkspace and
// Ping, so reordering either side breaks both encoding and decoding.
constexpr std::string_view kOps[] = {"heartbeat", "open_workspace", "workspace_opened", "close_workspace", "ping"};
// Indexed by DaemonStatus::State value in both directions: read_status casts the matched index to
// the enum, and daemon_state_wire_name indexes this table with the enum.
constexpr std::string_view kStates[] = {"provisioning", "online", "degraded", "untrusted", "offline"};
// Wire names by IsolationTier value; for example, "container" matches index 1 and read_tier casts
// that to the tier whose value is 1.
constexpr std::string_view kTiers[] = {"micro_vm", "container", "process"};
// Display names parallel to kTiers, returned by isolation_tier_name; the two tables must keep the
// same order.
constexpr std::string_view kTierNames[] = {"MicroVm", "Container", "Process"};
// Indexed by NetPolicy::Kind both in read_net and in write_policy's "kind" field.
constexpr std::string_view kNetKinds[] = {"deny", "relay_only", "allowlist"};

// The only error detail encode_control reports, since a path that is not valid UTF-8 is the only
// way FieldsWriter returns false.
constexpr std::string_view kInvalidPath = "path contains invalid UTF-8 characters";

// ---- reading ----------------------------------------------------------------------------

bool read_tier(json::Reader& r, IsolationTier& out) {
    std::size_t index = 0;
    if (!r.read_unit_choice(kTiers, index)) return false;
    out = static_cast<IsolationTier>(index);
    return true;
}

bool read_path(json::Reader& r, std::filesystem::path& out) {
    std::string text;
    if (!r.read_string(text)) return false;
    out = std::filesystem::path(std::move(text));
    return true;
}

// Cleared first so a reused vector does not keep earlier entries; on failure it holds the paths
// read before the bad element.
bool read_paths(json::Reader& r, std::vector<std::filesystem::path>& out) {
    out.clear();
    return r.read_array("a sequence", [&out](json::Reader& er) {
        std::filesystem::path p;
        if (!read_path(er, p)) return false;
        out.push_back(std::move(p));
        return true;
    });
}

// A unit variant's value must be JSON null; any other token fails with an invalid-type error
// naming "unit".
bool read_unit_value(json::Reader& r) {
    if (r.consume_null()) return true;
    return r.fail_invalid_type("unit");
}

// Adjacently tagged: {"state": name, "detail": text}, in either order, or [name, detail].
bool read_status(json::Reader& r, DaemonStatus& out) {
    constexpr std::string_view kExpecting = "adjacently tagged enum DaemonStatus";
    std::optional<std::size_t> state;
    // Dereferences state, so it may only run once the state is known. A Degraded state takes a
    // string detail, and every other state requires null.
    auto read_detail = [&](json::Reader& v) {
        if (*state == static_cast<std::size_t>(DaemonStatus::State::Degraded)) return v.read_string(out.detail);
        return read_unit_value(v);
    };
    if (r.peek() == json::Token::Array) {
        std::size_t count = 0;
        const bool ok = r.read_array(kExpecting, [&](json::Reader& e) {
            // Element 0 is the state and element 1 the detail, so the state is always set before
            // read_detail runs. Later elements are skipped but still counted, so the length error
            // below can report them.
            const std::size_t i = count++;
            if (i == 0) {
                std::size_t index = 0;
                if (!e.read_unit_choice(kStates, index)) return false;
                state = index;
                return true;
            }
            if (i == 1) return read_detail(e);
            if (!e.holding()) return e.fail("trailing characters");
            return e.skip();
        });
        if (!ok) return false;
        // For example, ["online"] leaves count at 1 and fails here; an empty array also fails
        // here, before *state is dereferenced.
        if (count < 2) return r.fail("invalid length " + std::to_string(count) + ", expected " + std::string(kExpecting));
        if (count > 2) return r.fail("invalid length " + std::to_string(count) + ", expected 2 elements in sequence");
        out.state = static_cast<DaemonStatus::State>(*state);
        // Non-Degraded states carry no detail, so a detail left over from a reused out is dropped.
        if (out.state != DaemonStatus::State::Degraded) out.detail.clear();
        return true;
    }
    // The object's keys may come in any order, so the detail's raw text is captured and only
    // parsed after the state is known.
    std::optional<json::Span> detail;
    const bool ok = r.read_object(kExpecting, [&](std::string_view key, json::Reader& v) {
        if (key == "state") {
            if (state) return v.fail("duplicate field `state`");
            std::size_t index = 0;
            if (!v.read_unit_choice(kStates, index)) return false;
            state = index;
            return true;
        }
        if (key == "detail") {
            if (detail) return v.fail("duplicate field `detail`");
            detail.emplace();
            return v.capture(*detail);
        }
        // Unknown keys are skipped rather than rejected.
        return v.skip();
    });
    if (!ok) return false;
    if (!state) return r.fail("missing field `state`");
    out.state = static_cast<DaemonStatus::State>(*state);
    out.detail.clear();
    // For example, {"detail":"disk slow","state":"degraded"} captures the detail, sets Degraded,
    // then replays the span through read_detail as a string. {"state":"degraded"} fails below,
    // while {"state":"online","detail":null} succeeds.
    if (detail) return r.read_held(*detail, read_detail);
    if (out.state == DaemonStatus::State::Degraded) return r.fail("missing field `detail`");
    return true;
}

bool read_metrics(json::Reader& r, ResourceMetrics& m) {
    return r.read_record({"struct ResourceMetrics"}, {
        json::field("cpu_pct", m.cpu_pct),
        json::field("mem_used_bytes", m.mem_used_bytes),
        json::field("mem_total_bytes", m.mem_total_bytes),
        json::field("disk_free_bytes", m.disk_free_bytes),
        json::field("running_workspaces", m.running_workspaces),
    });
}

bool read_mount(json::Reader& r, MountSpec& m) {
    return r.read_record({"struct MountSpec"}, {
        json::field_with<read_path>("source", json::Presence::Required, m.source),
        json::field_with<read_path>("target", json::Presence::Required, m.target),
        json::field("read_only", m.read_only),
    });
}

bool read_mounts(json::Reader& r, std::vector<MountSpec>& out) {
    out.clear();
    return r.read_array("a sequence", [&out](json::Reader& er) {
        MountSpec m;
        if (!read_mount(er, m)) return false;
        out.push_back(std::move(m));
        return true;
    });
}

// Internally tagged: the "kind" key selects the variant. Only Allowlist reads an "endpoints"
// field; the other kinds must have no further content. endpoints is cleared for every kind, so it
// is empty unless Allowlist fills it.
bool read_net(json::Reader& r, NetPolicy& out) {
    return r.read_tagged("kind", "internally tagged enum NetPolicy", kNetKinds, [&](std::size_t index, json::Content& c) {
        out.kind = static_cast<NetPolicy::Kind>(index);
        out.endpoints.clear();
        if (out.kind != NetPolicy::Kind::Allowlist) return c.read_unit();
        return c.read_record({"struct variant NetPolicy::Allowlist"}, {json::field("endpoints", out.endpoints)});
    });
}

bool read_policy(json::Reader& r, WorkspacePolicy& p) {
    return r.read_record({"struct WorkspacePolicy"}, {
        json::field("workspace", p.workspace),
        json::field_with<read_paths>("ro_paths", json::Presence::Required, p.ro_paths),
        json::field_with<read_paths>("rw_paths", json::Presence::Required, p.rw_paths),
        json::field_with<read_mounts>("mounts", json::Presence::Required, p.mounts),
        json::field_with<read_paths>("exec_roots", json::Presence::Required, p.exec_roots),
        json::field("cgroup_id", p.cgroup_id),
        json::field_with<read_net>("net", json::Presence::Required, p.net),
    });
}

// A null policy resets out; anything else must be a complete WorkspacePolicy, and out is only
// replaced after the whole policy parses.
bool read_optional_policy(json::Reader& r, std::optional<WorkspacePolicy>& out) {
    if (r.consume_null()) {
        out.reset();
        return true;
    }
    WorkspacePolicy p;
    if (!read_policy(r, p)) return false;
    out = std::move(p);
    return true;
}

bool read_control(json::Reader& r, std::optional<ControlMessage>& out) {
    return r.read_tagged("op", "internally tagged enum ControlMessage", kOps, [&](std::size_t index, json::Content& c) {
        switch (index) {
        case 0: {
            DaemonId daemon;
            std::optional<OrgId> org;
            DaemonStatus status;
            IsolationTier tier = IsolationTier::Process;
            std::string version;
            std::int64_t ts = 0;
            ResourceMetrics metrics;
            const bool ok = c.read_record({"struct Heartbeat"}, {
                json::field("daemon", daemon),
                json::field_with<read_org_id>("org", json::Presence::Required, org),
                json::field_with<read_status>("status", json::Presence::Required, status),
                json::field_with<read_tier>("tier", json::Presence::Required, tier),
                json::field("version", version),
                json::field("ts", ts),
                json::field_with<read_metrics>("metrics", json::Presence::Required, metrics),
            });
            if (!ok) return false;
            out.emplace(Heartbeat{daemon, std::move(*org), std::move(status), tier, std::move(version), ts, metrics});
            return true;
        }
        case 1: {
            OpenWorkspace m;
            // An absent "image" takes its default; "policy" is Defaulted, so it may be missing,
            // and an explicit null is handled by read_optional_policy.
            const bool ok = c.read_record({"struct variant ControlMessage::OpenWorkspace"}, {
                json::field("workspace", m.workspace),
                json::field_or_default("image", m.image),
                json::field_with<read_optional_policy>("policy", json::Presence::Defaulted, m.policy),
            });
            if (!ok) return false;
            out.emplace(std::move(m));
            return true;
        }
        case 2: {
            WorkspaceOpened m;
            const bool ok = c.read_record({"struct variant ControlMessage::WorkspaceOpened"}, {
                json::field("workspace", m.workspace),
                json::field("ok", m.ok),
                json::field_or_default("reason", m.reason),
            });
            if (!ok) return false;
            out.emplace(std::move(m));
            return true;
        }
        case 3: {
            CloseWorkspace m;
            if (!c.read_record({"struct variant ControlMessage::CloseWorkspace"}, {json::field("workspace", m.workspace)})) {
                return false;
            }
            out.emplace(m);
            return true;
        }
        // Only index 4, Ping, is left after cases 0 to 3.
        default: {
            Ping m;
            if (!c.read_record({"struct variant ControlMessage::Ping"}, {json::field("ts", m.ts)})) return false;
            out.emplace(m);
            return true;
        }
        }
    });
}

// ---- writing ----------------------------------------------------------------------------

using W = json::ByteWriter;

// Fails before writing anything for this path when its native bytes are not valid UTF-8, because a
// JSON string cannot carry them.
bool write_path(W& w, const std::filesystem::path& p) {
    const std::string& text = p.native();
    if (!is_valid_utf8(text)) return false;
    w.string(text);
    return true;
}

// The key and the opening bracket are written before any path is checked. On failure the payload
// is left incomplete, but encode_control then returns an error instead of the frame.
bool write_paths(W& w, std::string_view key, const std::vector<std::filesystem::path>& paths) {
    w.key(key);
    w.begin_array();
    for (const auto& p : paths) {
        if (!write_path(w, p)) return false;
    }
    w.end_array();
    return true;
}

// Produces the object form that read_status accepts, with "detail" only for Degraded.
void write_status(W& w, const DaemonStatus& s) {
    w.begin_object();
    w.field("state", daemon_state_wire_name(s.state));
    if (s.state == DaemonStatus::State::Degraded) w.field("detail", s.detail);
    w.end_object();
}

// Mirrors read_policy's fields. Mount paths go through write_path, so a non-UTF-8 source or target
// aborts the whole policy. net is written internally tagged, with "kind" first and endpoints only
// for Allowlist.
bool write_policy(W& w, const WorkspacePolicy& p) {
    w.begin_object();
    w.field("workspace", p.workspace);
    if (!write_paths(w, "ro_paths", p.ro_paths) || !write_paths(w, "rw_paths", p.rw_paths)) return false;
    w.key("mounts");
    w.begin_array();
    for (const auto& m : p.mounts) {
        w.begin_object();
        w.key("source");
        if (!write_path(w, m.source)) return false;
        w.key("target");
        if (!write_path(w, m.target)) return false;
        w.field("read_only", m.read_only);
        w.end_object();
    }
    w.end_array();
    if (!write_paths(w, "exec_roots", p.exec_roots)) return false;
    w.field("cgroup_id", p.cgroup_id);
    w.key("net");
    w.begin_object();
    w.field("kind", kNetKinds[static_cast<std::size_t>(p.net.kind)]);
    if (p.net.kind == NetPolicy::Kind::Allowlist) w.field("endpoints", p.net.endpoints);
    w.end_object();
    w.end_object();
    return true;
}

// Writes only the fields that follow "op"; encode_control opens and closes the enclosing object. A
// false return comes only from a path failure inside write_policy.
struct FieldsWriter {
    W& w;

    bool operator()(const Heartbeat& m) const {
        w.field("daemon", m.daemon);
        w.field("org", m.org);
        w.key("status");
        write_status(w, m.status);
        w.field("tier", isolation_tier_wire_name(m.tier));
        w.field("version", m.version);
        w.field("ts", m.ts);
        w.key("metrics");
        w.begin_object();
        w.field("cpu_pct", m.metrics.cpu_pct);
        w.field("mem_used_bytes", m.metrics.mem_used_bytes);
        w.field("mem_total_bytes", m.metrics.mem_total_bytes);
        w.field("disk_free_bytes", m.metrics.disk_free_bytes);
        w.field("running_workspaces", m.metrics.running_workspaces);
        w.end_object();
        return true;
    }
    // An empty policy is omitted entirely, which read_control accepts because "policy" is
    // Defaulted.
    bool operator()(const OpenWorkspace& m) const {
        w.field("workspace", m.workspace);
        w.field("image", m.image);
        if (m.policy) {
            w.key("policy");
            return write_policy(w, *m.policy);
        }
        return true;
    }
    bool operator()(const WorkspaceOpened& m) const {
        w.field("workspace", m.workspace);
        w.field("ok", m.ok);
        w.field("reason", m.reason);
        return true;
    }
    bool operator()(const CloseWorkspace& m) const {
        w.field("workspace", m.workspace);
        return true;
    }
    bool operator()(const Ping& m) const {
        w.field("ts", m.ts);
        return true;
    }
};

}  // namespace

std::string_view daemon_state_wire_name(DaemonStatus::State state) noexcept {
    return kStates[static_cast<std::size_t>(state)];
}

// Builds the same shape as write_status as a tree. The detail goes through utf8_lossy because
// nlohmann::json's dump rejects invalid UTF-8 by default.
nlohmann::json daemon_status_tree(const DaemonStatus& status) {
    nlohmann::json tree = nlohmann::json::object();
    tree["state"] = std::string(daemon_state_wire_name(status.state));
    if (status.state == DaemonStatus::State::Degraded) tree["detail"] = utf8_lossy(status.detail);
    return tree;
}

std::string_view isolation_tier_wire_name(IsolationTier tier) noexcept {
    return kTiers[static_cast<std::size_t>(tier)];
}

std::string_view isolation_tier_name(IsolationTier tier) noexcept {
    return kTierNames[static_cast<std::size_t>(tier)];
}

// Backend value 0 maps to Process and 1 to Container; every other value, such as 2 or 255, maps to
// MicroVm.
IsolationTier isolation_tier_from_backend(std::uint8_t backend_tier) noexcept {
    switch (backend_tier) {
    case 0: return IsolationTier::Process;
    case 1: return IsolationTier::Container;
    default: return IsolationTier::MicroVm;
    }
}

std::string_view control_op(const ControlMessage& message) noexcept {
    return kOps[message.index()];
}

// Builds an Event frame on stream 0 whose payload is the JSON object. The first key is "op",
// followed by the variant's fields; 128 bytes are reserved up front for the payload.
expected<MuxFrame, DaemonError> encode_control(const ControlMessage& message) {
    MuxFrame frame;
    frame.header = FrameHeader{0, FrameKind::Event};
    frame.payload.reserve(128);
    W w(frame.payload);
    w.begin_object();
    w.field("op", control_op(message));
    // On failure the partly written payload is dropped along with the frame.
    if (!std::visit(FieldsWriter{w}, message)) {
        return unexpected(DaemonError::other("encode control message", {std::string(kInvalidPath)}));
    }
    w.end_object();
    return frame;
}

// finish() rejects input that has content after the message. out is filled in every case where
// read_control returns true, so the dereference below follows a successful read.
expected<ControlMessage, json::Error> decode_control(std::span<const std::uint8_t> payload) {
    json::Reader r(json::as_text(payload));
    std::optional<ControlMessage> out;
    if (!read_control(r, out) || !r.finish()) return unexpected(r.error());
    return std::move(*out);
}

}  // namespace ostrad::wsproto
