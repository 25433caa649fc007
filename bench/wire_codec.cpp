// Encoding and decoding the two frames that dominate control traffic: a heartbeat and an
// open-workspace request with a policy.
#include <benchmark/benchmark.h>

#include "wsproto/control.hpp"
#include "wsproto/frame.hpp"

using namespace ostrad::wsproto;

namespace {

// Builds a heartbeat with a fresh random daemon id on each call, so each benchmark measures its
// own message.
ControlMessage heartbeat() {
    return Heartbeat{DaemonId(Uuid::new_v4()), *OrgId::make("org_2abcdefghijklmnop"), DaemonStatus{}, IsolationTier::Process,
                     "0.1.0", 1700000000, ResourceMetrics{12.5f, 1 << 30, 16ull << 30, 100ull << 30, 3}};
}

// An open-workspace request whose policy fills every list with two or three entries, giving a
// larger frame than the heartbeat.
ControlMessage open_workspace() {
    const Uuid ws = Uuid::new_v4();
    WorkspacePolicy policy{ws,
                           {"/usr", "/lib", "/etc/ssl"},
                           {"/tmp/ws", "/var/cache/ws"},
                           {{"/data/in", "/mnt/in", true}, {"/data/out", "/mnt/out", false}},
                           {"/usr/bin", "/bin"},
                           "ws-" + ws.to_string(),
                           {NetPolicy::Kind::Allowlist, {"relay.example:443", "api.example:443"}}};
    return OpenWorkspace{ws, "registry.example/team/app@sha256:0123456789abcdef", policy};
}

// Times the full send path, from control message to control frame to wire bytes; bytes sums each
// iteration's encoded size, so SetBytesProcessed reports throughput in wire bytes.
void encode(benchmark::State& state, const ControlMessage& msg) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto frame = encode_control(msg);
        auto wire = encode_frame(*frame);
        bytes += wire.size();
        // Keeps the compiler from dropping the encoded buffer as unused.
        benchmark::DoNotOptimize(wire.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// Encodes once outside the loop, so only decode_frame and decode_control are timed; bytes
// processed is iterations times the one fixed wire size.
void decode(benchmark::State& state, const ControlMessage& msg) {
    const auto wire = encode_frame(*encode_control(msg));
    for (auto _ : state) {
        auto frame = decode_frame(wire);
        auto back = decode_control(frame->payload);
        benchmark::DoNotOptimize(back);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}

// Each wrapper builds its message before calling the helper, so building the message stays outside
// the timed loop.
void BM_EncodeHeartbeatFrame(benchmark::State& state) { encode(state, heartbeat()); }
void BM_DecodeHeartbeatFrame(benchmark::State& state) { decode(state, heartbeat()); }
void BM_EncodeOpenWorkspaceFrame(benchmark::State& state) { encode(state, open_workspace()); }
void BM_DecodeOpenWorkspaceFrame(benchmark::State& state) { decode(state, open_workspace()); }

}  // namespace

BENCHMARK(BM_EncodeHeartbeatFrame);
BENCHMARK(BM_DecodeHeartbeatFrame);
BENCHMARK(BM_EncodeOpenWorkspaceFrame);
BENCHMARK(BM_DecodeOpenWorkspaceFrame);

BENCHMARK_MAIN();
