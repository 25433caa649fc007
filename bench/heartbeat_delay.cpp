// How late a heartbeat arrives while one data stream saturates the link. The daemon side runs the
// session's own heartbeat task (through the ControlWriter) on the control stream while another
// stream of the same connection writes bulk data as fast as it can; the relay side reads both over
// loopback TCP. A heartbeat's delay is its arrival time minus the time its tick was due.
//
// Usage: bench_heartbeat_delay [heartbeats]
// Prints "<name>\t<median>\t<unit>\t<min>\t<max>" lines, with and without the bulk stream, and
// the bulk stream's throughput.
#include "common/runtime.hpp"
#include "supervisor/heartbeat.hpp"
#include "tunnel/frames.hpp"
#include "tunnel/mux.hpp"
#include "tunnel/tcp_bytes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace ostrad;

namespace {

constexpr int kThreads = 4;
constexpr auto kInterval = std::chrono::seconds(1);

struct Result {
    std::vector<double> delays_ms;
    double bulk_mbps = 0;
};

// The daemon's end runs on worker 0 of a runtime like the daemon's, the relay's end on worker 1.
Result run_once(int heartbeats, bool bulk) {
    Runtime rt(kThreads);
    rt.start();
    Result out;
    auto run = [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto relay_ex = rt.executor(1);
        tcp::acceptor acc(relay_ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        tcp::socket cs(ex);
        co_await cs.async_connect(acc.local_endpoint(), asio::use_awaitable);
        auto ss = co_await acc.async_accept(asio::use_awaitable);
        auto daemon = std::make_shared<tunnel::StreamMux>(tunnel::start_mux(tunnel::make_tcp_bytes(std::move(cs)), tunnel::MuxMode::Client));
        auto relay = std::make_shared<tunnel::StreamMux>(tunnel::start_mux(tunnel::make_tcp_bytes(std::move(ss)), tunnel::MuxMode::Server));

        auto control = co_await daemon->open_stream();
        if (!control) throw std::runtime_error(control.error().to_string());
        auto relay_control = co_await relay->accept_stream();
        if (!relay_control) throw std::runtime_error(relay_control.error().to_string());

        std::atomic<bool> stop{false};
        std::atomic<std::uint64_t> bulk_bytes{0};
        const auto bulk_start = Clock::now();
        if (bulk) {
            auto data = co_await daemon->open_stream();
            if (!data) throw std::runtime_error(data.error().to_string());
            auto sink = co_await relay->accept_stream();
            if (!sink) throw std::runtime_error(sink.error().to_string());
            asio::co_spawn(ex, [s = std::move(*data), &stop]() mutable -> asio::awaitable<void> {
                std::vector<char> chunk(256 * 1024, 'x');
                while (!stop) {
                    error_code ec;
                    co_await s.write_all(asio::buffer(chunk), ec);
                    if (ec) co_return;
                }
            }, asio::detached);
            asio::co_spawn(relay_ex, [s = std::move(*sink), &bulk_bytes]() mutable -> asio::awaitable<void> {
                std::vector<char> buf(1 << 20);
                for (;;) {
                    error_code ec;
                    auto n = co_await s.read_some(asio::buffer(buf), ec);
                    if (ec || n == 0) co_return;
                    bulk_bytes += n;
                }
            }, asio::detached);
            // Let the bulk stream reach its full window before the first heartbeat.
            asio::steady_timer warm(ex, std::chrono::milliseconds(300));
            co_await warm.async_wait(asio::use_awaitable);
        }

        auto [rd, wr] = std::move(*control).split();
        auto writer = std::make_shared<ControlWriter>(std::make_unique<tunnel::MuxWriteHalf>(std::move(wr)));
        HeartbeatInputs inputs{
            .daemon = wsproto::DaemonId(wsproto::Uuid::new_v4()),
            .org = *wsproto::OrgId::make("org-bench"),
            .tier = wsproto::IsolationTier::Process,
            .version = "bench",
            .interval = kInterval,
        };
        AsyncEvent failed;
        const auto start = Clock::now();
        auto hb = spawn_task(ex, heartbeat_task(writer, inputs, failed), "heartbeat");
        // The relay reads the heartbeats on its own worker.
        auto receive = [&]() -> asio::awaitable<void> {
            for (int k = 0; k < heartbeats; ++k) {
                auto frame = co_await tunnel::read_frame(*relay_control);
                const auto at = Clock::now();
                if (!frame || !*frame) throw std::runtime_error("control stream ended");
                out.delays_ms.push_back(std::chrono::duration<double, std::milli>(at - (start + k * kInterval)).count());
            }
        };
        co_await asio::co_spawn(relay_ex, receive, asio::use_awaitable);
        out.bulk_mbps = double(bulk_bytes) / std::chrono::duration<double>(Clock::now() - bulk_start).count() / 1e6;
        stop = true;
        hb.abort();
        daemon.reset();
        relay.reset();
    };
    block_on(rt, rt.executor(0), run());
    return out;
}

void print(const char* name, std::vector<double> v, const char* unit) {
    std::sort(v.begin(), v.end());
    const double med = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    std::printf("%s\t%.3f\t%s\t%.3f\t%.3f\n", name, med, unit, v.front(), v.back());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const int heartbeats = argc > 1 ? std::atoi(argv[1]) : 8;
    auto idle = run_once(3, false);
    print("heartbeat_delay_idle", idle.delays_ms, "ms");
    auto loaded = run_once(heartbeats, true);
    print("heartbeat_delay_saturated", loaded.delays_ms, "ms");
    std::printf("heartbeat_bulk_throughput\t%.1f\tMB/s\t%.1f\t%.1f\n", loaded.bulk_mbps, loaded.bulk_mbps, loaded.bulk_mbps);
    return 0;
}
