/*
 * Tests the control-message codec. encode_control turns each ControlMessage variant into a frame
 * whose payload is JSON text. decode_control parses bytes back into a ControlMessage, or into an
 * error that carries a message and a position. Shared helpers build a fixed heartbeat and a
 * heartbeat JSON text with swappable parts, so each test can compare exact wire text. The tests
 * pin key order, the omission of absent optional fields, null for non-finite floats, rejection of
 * non-UTF-8 paths, round trips, the accepted object and array input forms, and the exact error
 * wording.
 */
#include "wsproto/control.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace ostrad::wsproto {
namespace {

// Fixed UUID texts, used both as parsed values and spliced verbatim into expected JSON, so the
// encoder must print exactly this lowercase hyphenated form.
constexpr std::string_view kWs = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr std::string_view kDaemon = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Dereferences without a check; this is sound only because kWs is a well-formed UUID.
Uuid ws_id() { return *Uuid::parse(kWs); }

// Baseline heartbeat: default status, process tier and zero metrics. Its encoding must equal
// hb_json() with every default, which shows a default DaemonStatus is written as online.
Heartbeat heartbeat() {
    return Heartbeat{DaemonId(*Uuid::parse(kDaemon)), *OrgId::make("acme"), DaemonStatus{}, IsolationTier::Process, "0.1.0", 1700000000, {}};
}

// On encode failure this records a test failure and returns empty text, so the caller's comparison
// fails instead of dereferencing an empty result. Every control frame is checked to carry the
// header {0, Event}.
std::string payload_text(const ControlMessage& m) {
    auto frame = encode_control(m);
    EXPECT_TRUE(frame.has_value());
    if (!frame) return {};
    EXPECT_EQ(frame->header, (FrameHeader{0, FrameKind::Event}));
    return std::string(frame->payload.begin(), frame->payload.end());
}

// The span only views the string's bytes, so the text must outlive the call.
expected<ControlMessage, json::Error> decode(std::string_view text) {
    return decode_control(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Each argument is raw JSON spliced in unchanged, so string values must bring their own quotes.
// This lets a test inject wrong types or invalid values into one field. Keys follow the encoder's
// order: op, daemon, org, status, tier, version, ts, metrics.
std::string hb_json(std::string_view status = R"({"state":"online"})", std::string_view org = R"("acme")",
                    std::string_view metrics = R"({"cpu_pct":0.0,"mem_used_bytes":0,"mem_total_bytes":0,"disk_free_bytes":0,"running_workspaces":0})",
                    std::string_view tier = R"("process")", std::string_view ts = "1700000000") {
    return R"({"op":"heartbeat","daemon":")" + std::string(kDaemon) + R"(","org":)" + std::string(org) +
           R"(,"status":)" + std::string(status) + R"(,"tier":)" + std::string(tier) + R"(,"version":"0.1.0","ts":)" +
           std::string(ts) + R"(,"metrics":)" + std::string(metrics) + "}";
}

TEST(ControlEncode, WireForms) {
    EXPECT_EQ(payload_text(heartbeat()), hb_json());

    auto degraded = heartbeat();
    // The quotes inside the detail must come out escaped as \" in the payload.
    degraded.status = DaemonStatus::degraded("disk \"full\"");
    degraded.metrics.cpu_pct = 12.5f;
    degraded.metrics.running_workspaces = 3;
    EXPECT_EQ(payload_text(degraded),
              hb_json(R"({"state":"degraded","detail":"disk \"full\""})", R"("acme")",
                      R"({"cpu_pct":12.5,"mem_used_bytes":0,"mem_total_bytes":0,"disk_free_bytes":0,"running_workspaces":3})"));

    // These states carry no detail on the wire, so the "ignored" text is dropped and only the
    // state name is written.
    for (auto state : {DaemonStatus::State::Provisioning, DaemonStatus::State::Untrusted, DaemonStatus::State::Offline}) {
        auto hb = heartbeat();
        hb.status = DaemonStatus{state, "ignored"};
        EXPECT_EQ(payload_text(hb), hb_json("{\"state\":\"" + std::string(daemon_state_wire_name(state)) + "\"}"));
    }

    // An absent image and policy are left out entirely rather than written as null.
    EXPECT_EQ(payload_text(OpenWorkspace{ws_id(), std::nullopt, std::nullopt}),
              R"({"op":"open_workspace","workspace":"67e55044-10b1-426f-9247-bb680e5fe0c8"})");
    // A missing reason is also omitted; it appears only when it is set.
    EXPECT_EQ(payload_text(WorkspaceOpened{ws_id(), true, std::nullopt}),
              R"({"op":"workspace_opened","workspace":"67e55044-10b1-426f-9247-bb680e5fe0c8","ok":true})");
    EXPECT_EQ(payload_text(WorkspaceOpened{ws_id(), false, "workspace cap reached"}),
              R"({"op":"workspace_opened","workspace":"67e55044-10b1-426f-9247-bb680e5fe0c8","ok":false,"reason":"workspace cap reached"})");
    EXPECT_EQ(payload_text(CloseWorkspace{ws_id()}),
              R"({"op":"close_workspace","workspace":"67e55044-10b1-426f-9247-bb680e5fe0c8"})");
    // ts is signed, so a negative value is written as is.
    EXPECT_EQ(payload_text(Ping{-5}), R"({"op":"ping","ts":-5})");

    // The duplicate rw path is kept and written twice. An allowlist with no endpoints still writes
    // "endpoints":[].
    WorkspacePolicy policy{ws_id(), {"/ro"}, {"/rw", "/rw"}, {{"/src", "/dst", true}}, {"/bin"}, "ws-1", {NetPolicy::Kind::Allowlist, {}}};
    EXPECT_EQ(payload_text(OpenWorkspace{ws_id(), "alpine:3", policy}),
              R"({"op":"open_workspace","workspace":"67e55044-10b1-426f-9247-bb680e5fe0c8","image":"alpine:3",)"
              R"("policy":{"workspace":"67e55044-10b1-426f-9247-bb680e5fe0c8","ro_paths":["/ro"],"rw_paths":["/rw","/rw"],)"
              R"("mounts":[{"source":"/src","target":"/dst","read_only":true}],"exec_roots":["/bin"],"cgroup_id":"ws-1",)"
              R"("net":{"kind":"allowlist","endpoints":[]}}})");
    // For Deny, the endpoint list is dropped even when it holds entries, so the net object holds
    // only its kind.
    policy.net = NetPolicy{NetPolicy::Kind::Deny, {"dropped"}};
    EXPECT_NE(payload_text(OpenWorkspace{ws_id(), std::nullopt, policy}).find(R"("net":{"kind":"deny"}})"), std::string::npos);
}

// NaN cannot be written as a JSON number, so it becomes null. The decoder then rejects null where
// an f32 is required, so this heartbeat does not round-trip.
TEST(ControlEncode, NonFiniteCpuIsNullAndDoesNotReadBack) {
    auto hb = heartbeat();
    hb.metrics.cpu_pct = std::numeric_limits<float>::quiet_NaN();
    const auto text = payload_text(hb);
    EXPECT_NE(text.find(R"("cpu_pct":null)"), std::string::npos);
    auto back = decode(text);
    ASSERT_FALSE(back.has_value());
    EXPECT_EQ(back.error().message, "invalid type: null, expected f32");
}

TEST(ControlEncode, PathThatIsNotUtf8Fails) {
    // The mount target holds a byte that is not valid UTF-8. to_string gives only the context,
    // while to_string_alt appends the cause.
    WorkspacePolicy policy{ws_id(), {}, {}, {{"/ok", std::string("/bad\xff"), false}}, {}, "c", {}};
    auto frame = encode_control(OpenWorkspace{ws_id(), std::nullopt, policy});
    ASSERT_FALSE(frame.has_value());
    EXPECT_EQ(frame.error().to_string(), "encode control message");
    EXPECT_EQ(frame.error().to_string_alt(), "encode control message: path contains invalid UTF-8 characters");
    // Clearing the mounts isolates the next check, showing that exec_roots paths are validated
    // too.
    policy.mounts.clear();
    policy.exec_roots = {std::string("\xc0\xaf")};
    EXPECT_FALSE(encode_control(OpenWorkspace{ws_id(), std::nullopt, policy}).has_value());
}

TEST(ControlDecode, RoundTripsEveryVariant) {
    auto degraded = heartbeat();
    degraded.status = DaemonStatus::degraded("slow");
    degraded.metrics = {99.5f, 1, 2, 3, 4};
    degraded.tier = IsolationTier::MicroVm;
    WorkspacePolicy policy{ws_id(), {"/a", "/b"}, {}, {{"/s", "/t", false}}, {"/usr/bin"}, "cg", {NetPolicy::Kind::Allowlist, {"relay:443"}}};
    // 99.5 is exact in float, so comparing it after a round trip is sound. The int64 minimum
    // checks that the full signed range survives text.
    const ControlMessage messages[] = {
        heartbeat(),
        degraded,
        OpenWorkspace{ws_id(), std::nullopt, std::nullopt},
        OpenWorkspace{ws_id(), "img", policy},
        WorkspaceOpened{ws_id(), false, "no free local port"},
        CloseWorkspace{ws_id()},
        Ping{std::numeric_limits<std::int64_t>::min()},
    };
    for (const auto& m : messages) {
        const auto text = payload_text(m);
        // Attaches the payload text to any failure inside this iteration.
        SCOPED_TRACE(text);
        auto back = decode(text);
        ASSERT_TRUE(back.has_value()) << back.error().to_string();
        EXPECT_EQ(*back, m);
    }
}

// Decode accepts more than the encoder writes: keys in any order, positional arrays with the tag
// first, null for optional fields, unknown keys ignored, braced UUIDs, and the status as [state,
// detail]. A padded org id is kept untrimmed, the metrics can be a five-number array, and the tier
// can be a one-key map.
TEST(ControlDecode, AcceptedForms) {
    const std::string ws(kWs);
    const struct {
        std::string input;
        ControlMessage expected;
    } cases[] = {
        {R"({"ts":5,"op":"ping"})", Ping{5}},
        {R"(["ping",5])", Ping{5}},
        {R"(["open_workspace",")" + ws + R"("])", OpenWorkspace{ws_id(), std::nullopt, std::nullopt}},
        {R"({"op":"open_workspace","workspace":")" + ws + R"(","image":null,"policy":null})",
         OpenWorkspace{ws_id(), std::nullopt, std::nullopt}},
        {R"(["workspace_opened",")" + ws + R"(",true])", WorkspaceOpened{ws_id(), true, std::nullopt}},
        {R"({"workspace":"{)" + ws + R"(}","op":"close_workspace","unknown":[1,{"x":null}]})", CloseWorkspace{ws_id()}},
        {hb_json(R"({"detail":"slow","state":"degraded"})"),
         [] { auto h = heartbeat(); h.status = DaemonStatus::degraded("slow"); return ControlMessage(h); }()},
        {hb_json(R"(["online",null])"), heartbeat()},
        {hb_json(R"({"state":"online","detail":null,"other":1})"), heartbeat()},
        {hb_json(R"({"state":"online"})", R"(" acme ")"),
         [] { auto h = heartbeat(); h.org = *OrgId::make(" acme "); return ControlMessage(h); }()},
        {hb_json(R"({"state":"online"})", R"("acme")", R"([0,0,0,0,0])", R"({"process":null})"), heartbeat()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto got = decode(c.input);
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        EXPECT_EQ(*got, c.expected);
    }
    // A heartbeat in array form: the tag, then the seven fields.
    const std::string arr = R"(["heartbeat",")" + std::string(kDaemon) +
                            R"(","acme",{"state":"online"},"process","0.1.0",1700000000,[0,0,0,0,0]])";
    auto got = decode(arr);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(*got, ControlMessage(heartbeat()));
    // The policy's network choice, tag last and as an array.
    auto net = decode(R"({"op":"open_workspace","workspace":")" + ws + R"(","policy":{"workspace":")" + ws +
                      R"(","ro_paths":[],"rw_paths":[],"mounts":[["/s","/t",true]],"exec_roots":[],"cgroup_id":"c",)"
                      R"("net":{"endpoints":["e:1"],"kind":"allowlist"}}})");
    ASSERT_TRUE(net.has_value()) << net.error().to_string();
    const auto& p = *std::get<OpenWorkspace>(*net).policy;
    EXPECT_EQ(p.net, (NetPolicy{NetPolicy::Kind::Allowlist, {"e:1"}}));
    EXPECT_EQ(p.mounts, (std::vector<MountSpec>{{"/s", "/t", true}}));
    // A policy in array form is positional. relay_only takes no endpoints, so its array holds only
    // the tag.
    auto relay_only = decode(R"({"op":"open_workspace","workspace":")" + ws + R"(","policy":[")" + ws +
                             R"(",[],[],[],[],"c",["relay_only"]]})");
    ASSERT_TRUE(relay_only.has_value()) << relay_only.error().to_string();
    EXPECT_EQ(std::get<OpenWorkspace>(*relay_only).policy->net.kind, NetPolicy::Kind::RelayOnly);
}

// The org cases show that an empty or all-space org id is rejected, while " acme " is accepted and
// kept as is. Length errors differ by direction: too few elements names the struct and its count,
// and too many names the count in sequence. Counts exclude the tag, so ["ping",1,2] reports length
// 2. For online, a non-null detail is rejected because that state carries no value. 4294967296 is
// 2^32, one past the u32 maximum.
TEST(ControlDecode, Errors) {
    const std::string ws(kWs);
    const std::string metrics_ok = R"({"cpu_pct":0.0,"mem_used_bytes":0,"mem_total_bytes":0,"disk_free_bytes":0,"running_workspaces":0})";
    const struct {
        std::string input;
        std::string message;  // without the position
    } cases[] = {
        {"", "EOF while parsing a value"},
        {R"({"op":"ping","ts":1}x)", "trailing characters"},
        {R"({"ts":1})", "missing field `op`"},
        {R"([])", "missing field `op`"},
        {R"({"op":"ping","op":"ping","ts":1})", "duplicate field `op`"},
        {R"({"op":"pong"})",
         "unknown variant `pong`, expected one of `heartbeat`, `open_workspace`, `workspace_opened`, `close_workspace`, `ping`"},
        {R"({"op":3})", "invalid type: integer `3`, expected variant identifier"},
        {R"("ping")", "invalid type: string \"ping\", expected internally tagged enum ControlMessage"},
        {R"({"op":"ping"})", "missing field `ts`"},
        {R"({"op":"ping","ts":1.5})", "invalid type: floating point `1.5`, expected i64"},
        {R"({"op":"ping","ts":1,"ts":2})", "duplicate field `ts`"},
        {R"(["ping"])", "invalid length 0, expected struct variant ControlMessage::Ping with 1 element"},
        {R"(["ping",1,2])", "invalid length 2, expected 1 element in sequence"},
        {R"(["workspace_opened",")" + ws + R"("])",
         "invalid length 1, expected struct variant ControlMessage::WorkspaceOpened with 3 elements"},
        {R"(["workspace_opened",")" + ws + R"(",true,"r",4])", "invalid length 4, expected 3 elements in sequence"},
        {R"(["open_workspace"])", "invalid length 0, expected struct variant ControlMessage::OpenWorkspace with 3 elements"},
        {R"(["close_workspace"])", "invalid length 0, expected struct variant ControlMessage::CloseWorkspace with 1 element"},
        {R"(["heartbeat",")" + std::string(kDaemon) + R"("])", "invalid length 1, expected struct Heartbeat with 7 elements"},
        {R"({"op":"close_workspace","workspace":"67e55044-10b1-426f-9247"})",
         "UUID parsing failed: invalid length: expected 32, 36, 38 or 45 characters, found 23"},
        {R"({"op":"close_workspace","workspace":7})", "invalid type: integer `7`, expected a formatted UUID string"},
        {hb_json(R"({"state":"online"})", R"("")"), "invalid identifier: empty org id"},
        {hb_json(R"({"state":"online"})", R"(" ")"), "invalid identifier: empty org id"},
        {hb_json(R"({"state":"degraded"})"), "missing field `detail`"},
        {hb_json(R"({"detail":"x"})"), "missing field `state`"},
        {hb_json(R"({"state":"online","state":"online"})"), "duplicate field `state`"},
        {hb_json(R"({"state":"online","detail":"x"})"), "invalid type: string \"x\", expected unit"},
        {hb_json(R"({"state":"sleepy"})"),
         "unknown variant `sleepy`, expected one of `provisioning`, `online`, `degraded`, `untrusted`, `offline`"},
        {hb_json(R"(["online"])"), "invalid length 1, expected adjacently tagged enum DaemonStatus"},
        {hb_json(R"(["online",null,1])"), "invalid length 3, expected 2 elements in sequence"},
        {hb_json(R"(5)"), "invalid type: integer `5`, expected adjacently tagged enum DaemonStatus"},
        {hb_json(R"({"state":"online"})", R"("acme")", metrics_ok, R"("vm")"),
         "unknown variant `vm`, expected one of `micro_vm`, `container`, `process`"},
        {hb_json(R"({"state":"online"})", R"("acme")",
                 R"({"cpu_pct":0,"mem_used_bytes":0,"mem_total_bytes":0,"disk_free_bytes":0,"running_workspaces":4294967296})"),
         "invalid value: integer `4294967296`, expected u32"},
        {hb_json(R"({"state":"online"})", R"("acme")",
                 R"({"cpu_pct":0,"mem_used_bytes":-1,"mem_total_bytes":0,"disk_free_bytes":0,"running_workspaces":0})"),
         "invalid value: integer `-1`, expected u64"},
        {hb_json(R"({"state":"online"})", R"("acme")", R"([0,0,0,0,0,0])"), "invalid length 6, expected 5 elements in sequence"},
        {hb_json(R"({"state":"online"})", R"("acme")", R"([0,0,0,0])"),
         "invalid length 4, expected struct ResourceMetrics with 5 elements"},
        {hb_json(R"({"state":"online"})", R"("acme")", metrics_ok, R"("process")", "1.5"),
         "invalid type: floating point `1.5`, expected i64"},
        {R"({"op":"open_workspace","workspace":")" + ws + R"(","policy":{"workspace":")" + ws +
             R"(","ro_paths":[],"rw_paths":[],"mounts":[],"exec_roots":[],"cgroup_id":"c","net":{"kind":"allowlist"}}})",
         "missing field `endpoints`"},
        {R"({"op":"open_workspace","workspace":")" + ws + R"(","policy":{"workspace":")" + ws +
             R"(","ro_paths":[],"rw_paths":[],"mounts":[],"exec_roots":[],"cgroup_id":"c","net":{"kind":"open"}}})",
         "unknown variant `open`, expected one of `deny`, `relay_only`, `allowlist`"},
        {R"({"op":"open_workspace","workspace":")" + ws + R"(","policy":{"workspace":")" + ws +
             R"(","ro_paths":[],"rw_paths":[],"mounts":[],"exec_roots":[],"cgroup_id":"c","net":{}}})",
         "missing field `kind`"},
        {R"({"op":"open_workspace","workspace":")" + ws + R"(","policy":{"workspace":")" + ws +
             R"(","ro_paths":[],"rw_paths":[],"mounts":[{"source":"/s","target":"/t"}],"exec_roots":[],"cgroup_id":"c","net":{"kind":"deny"}}})",
         "missing field `read_only`"},
        {R"({"op":"open_workspace","workspace":")" + ws + R"(","policy":{"workspace":")" + ws + R"("}})",
         "missing field `ro_paths`"},
        {R"({"op":"open_workspace","workspace":")" + ws + R"(","policy":5})",
         "invalid type: integer `5`, expected struct WorkspacePolicy"},
    };
    // Only the message is compared here, so these cases do not depend on where the parser stops.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto got = decode(c.input);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message, c.message);
    }
}

// ts cannot be typed until op is known, and op comes last here. The error is therefore held and
// reported at the closing brace, column 22 of this 22-character text.
TEST(ControlDecode, HeldErrorsArePlacedAfterTheObject) {
    const std::string text = R"({"ts":"x","op":"ping"})";
    auto got = decode(text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().to_string(), "invalid type: string \"x\", expected i64 at line 1 column 22");
    auto multi = decode("{\"op\":\"ping\",\n\"ts\":1,\n\"ts\":2\n}\n");
    EXPECT_EQ(multi.error().to_string(), "duplicate field `ts` at line 4 column 1");
}

TEST(ControlTypes, StatusTreeAndTierForms) {
    // The dumped tree sorts its keys, so "detail" comes before "state". This is unlike the wire
    // form, which writes state first.
    EXPECT_EQ(daemon_status_tree(DaemonStatus{}).dump(), R"({"state":"online"})");
    EXPECT_EQ(daemon_status_tree(DaemonStatus::degraded("d")).dump(), R"({"detail":"d","state":"degraded"})");
    // The display name is the enum spelling, not the wire name micro_vm.
    EXPECT_EQ(isolation_tier_name(IsolationTier::MicroVm), "MicroVm");
    // Backend codes 0, 1 and 2 map to Process, Container and MicroVm.
    EXPECT_EQ(isolation_tier_from_backend(0), IsolationTier::Process);
    EXPECT_EQ(isolation_tier_from_backend(1), IsolationTier::Container);
    EXPECT_EQ(isolation_tier_from_backend(2), IsolationTier::MicroVm);
}

}  // namespace
}  // namespace ostrad::wsproto
