// Proxy throughput: bytes per second from the relay side, through one data stream (multiplexer
// over an in-memory pipe, the daemon's data-stream handler, its TCP proxy) to a loopback echo
// server and back, against the same transfer over direct loopback TCP. Prints both and the ratio;
// then the same transfer with the multiplexer over a WebSocket-over-TLS connection on loopback, the
// daemon's end set up as its relay link (wss_loopback.hpp).
//
//   bench_proxy_throughput [MiB per run, default 256] [runtime workers, default 2]
#include "common/async.hpp"
#include "common/byte_order.hpp"
#include "common/runtime.hpp"
#include "supervisor/data_streams.hpp"
#include "tunnel/frames.hpp"
#include "tunnel/mux.hpp"
#include "tunnel/pipe.hpp"
#include "wsproto/frame.hpp"
#include "wss_loopback.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using namespace ostrad;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kChunk = 16384;

// Echoes every connection back to its sender; half-closes when the sender does.
asio::awaitable<void> echo_connection(tcp::socket s) {
    std::vector<char> buf(65536);
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
        if (ec || n == 0) break;
        auto [wec, m] = co_await asio::async_write(s, asio::buffer(buf.data(), n), use_tuple);
        if (wec) co_return;
    }
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> echo_server(tcp::acceptor& acceptor) {
    for (;;) {
        auto [ec, s] = co_await acceptor.async_accept(use_tuple);
        if (ec) co_return;
        spawn_task(acceptor.get_executor(), echo_connection(std::move(s)), "echo").detach();
    }
}

asio::awaitable<double> direct(std::uint16_t port, std::size_t total) {
    tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
    std::vector<char> out(kChunk, 'x');
    std::size_t got = 0;
    const auto t0 = std::chrono::steady_clock::now();
    auto sender = [&]() -> asio::awaitable<void> {
        for (std::size_t sent = 0; sent < total; sent += kChunk) {
            co_await asio::async_write(s, asio::buffer(out), asio::use_awaitable);
        }
        s.shutdown(tcp::socket::shutdown_send);
    };
    auto receiver = [&]() -> asio::awaitable<void> {
        std::vector<char> in(65536);
        for (;;) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(in), use_tuple);
            if (ec || n == 0) break;
            got += n;
        }
    };
    auto transfer = sender() && receiver();
    co_await std::move(transfer);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (got != total) std::fprintf(stderr, "direct: got %zu of %zu bytes\n", got, total);
    co_return static_cast<double>(got) / secs;
}

// The multiplexer and the pipe alone: the daemon side echoes the stream's raw bytes back, without
// frames, TCP or the proxy. The ceiling that the proxied figure is measured against.
asio::awaitable<double> mux_echo(std::size_t total) {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = tunnel::duplex_pipe(ex, tunnel::PIPE_CAPACITY);
    tunnel::StreamMux daemon = tunnel::start_mux(std::move(a), tunnel::MuxMode::Client);
    tunnel::StreamMux relay = tunnel::start_mux(std::move(b), tunnel::MuxMode::Server);
    auto opened = co_await relay.open_stream();
    auto accepted = co_await daemon.accept_stream();
    auto echo = [](tunnel::MuxStream s) -> asio::awaitable<void> {
        std::vector<char> buf(65536);
        boost::system::error_code ec;
        for (;;) {
            const std::size_t n = co_await s.read_some(asio::buffer(buf), ec);
            if (ec || n == 0) break;
            co_await s.write_all(asio::buffer(buf.data(), n), ec);
            if (ec) break;
        }
        co_await s.shutdown_write(ec);
    };
    TaskHandle echoing = spawn_task(ex, echo(std::move(*accepted)), "echo");
    auto [rd, wr] = std::move(*opened).split();
    std::vector<char> out(4 * kChunk, 'x');
    std::size_t got = 0;
    const auto t0 = std::chrono::steady_clock::now();
    auto sender = [&]() -> asio::awaitable<void> {
        boost::system::error_code ec;
        for (std::size_t sent = 0; sent < total && !ec; sent += out.size()) co_await wr.write_all(asio::buffer(out), ec);
        co_await wr.shutdown_write(ec);
    };
    auto receiver = [&]() -> asio::awaitable<void> {
        std::vector<char> in(1 << 20);
        boost::system::error_code ec;
        for (;;) {
            const std::size_t n = co_await rd.read_some(asio::buffer(in), ec);
            if (ec || n == 0) break;
            got += n;
        }
    };
    auto transfer = sender() && receiver();
    co_await std::move(transfer);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    co_return static_cast<double>(got) / secs;
}

// `daemon_end` and `relay_end`: the two ends of the link that the multiplexer runs over.
asio::awaitable<double> proxied(std::uint16_t port, std::size_t total, ByteStreamPtr daemon_end,
                                ByteStreamPtr relay_end) {
    auto ex = co_await asio::this_coro::executor;
    auto daemon =
        std::make_shared<tunnel::StreamMux>(tunnel::start_mux(std::move(daemon_end), tunnel::MuxMode::Client));
    tunnel::StreamMux relay = tunnel::start_mux(std::move(relay_end), tunnel::MuxMode::Server);
    auto table = std::make_shared<WorkspaceTable>();
    const wsproto::Uuid ws = wsproto::Uuid::new_v4();
    {
        auto t = co_await table->lock();
        t->emplace(ws, WorkspaceEntry{{"bench", ws}, port});
    }
    TaskHandle acceptor = spawn_task(ex, accept_data_streams(daemon, "0.1.0", table, 0), "acceptor");

    auto opened = co_await relay.open_stream();
    tunnel::MuxStream s = std::move(*opened);
    const std::string open = R"({"workspace":")" + ws.to_string() + R"(","channel":"ws"})";
    const wsproto::MuxFrame open_frame{{1, wsproto::FrameKind::Open}, {open.begin(), open.end()}};
    co_await tunnel::write_frame(s, open_frame);

    // One pre-encoded data frame, written again and again (the relay's own encoding is not what
    // is measured here).
    const wsproto::MuxFrame data{{1, wsproto::FrameKind::Data}, std::vector<std::uint8_t>(kChunk, 'x')};
    const std::vector<std::uint8_t> body = wsproto::encode_frame(data);
    // Four frames per write, as a relay forwarding a busy client would batch them.
    constexpr std::size_t kBatch = 4;
    const std::size_t one = 4 + body.size();
    std::vector<std::uint8_t> framed(kBatch * one);
    const auto len = static_cast<std::uint32_t>(body.size());
    for (std::size_t i = 0; i < kBatch; ++i) {
        std::uint8_t* f = framed.data() + i * one;
        ostrad::store_be<std::uint32_t>(f, len);
        std::memcpy(f + 4, body.data(), body.size());
    }

    auto [rd, wr] = std::move(s).split();
    std::size_t got = 0;
    const auto t0 = std::chrono::steady_clock::now();
    auto sender = [&]() -> asio::awaitable<void> {
        boost::system::error_code ec;
        for (std::size_t sent = 0; sent < total && !ec; sent += kBatch * kChunk) {
            co_await wr.write_all(asio::buffer(framed), ec);
        }
        const wsproto::MuxFrame close{{1, wsproto::FrameKind::Close}, {}};
        co_await tunnel::write_frame(wr, close);
    };
    // The relay reads like a relay would: large reads, frames parsed out of the buffer.
    auto receiver = [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> in(1 << 20);
        std::size_t begin = 0, end = 0;
        boost::system::error_code ec;
        for (;;) {
            while (end - begin >= 4) {
                const std::uint8_t* p = in.data() + begin;
                const std::size_t len = ostrad::load_be<std::uint32_t>(p);
                if (end - begin < 4 + len) break;
                auto f = wsproto::decode_frame(std::span(p + 4, len));
                if (!f || f->header.kind == wsproto::FrameKind::Close) co_return;
                got += f->payload.size();
                begin += 4 + len;
            }
            std::memmove(in.data(), in.data() + begin, end - begin);
            end -= begin;
            begin = 0;
            const std::size_t n = co_await rd.read_some(asio::buffer(in.data() + end, in.size() - end), ec);
            if (ec || n == 0) co_return;
            end += n;
        }
    };
    auto transfer = sender() && receiver();
    co_await std::move(transfer);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (got != total) std::fprintf(stderr, "proxied: got %zu of %zu bytes\n", got, total);
    co_return static_cast<double>(got) / secs;
}

// CPU seconds used by the whole process (every thread, user and system) so far. On a busy machine
// the CPU time a transfer costs varies much less than its wall-clock rate.
double process_cpu_secs() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    const auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
    return secs(ru.ru_utime) + secs(ru.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    const int threads = argc > 2 ? std::atoi(argv[2]) : 2;
    const std::size_t total = mib * 1024 * 1024;

    // A runtime like the daemon's. The echo server stands for a workspace's own process: it runs
    // on worker 1 (when there is one); the daemon's side and the relay's run on worker 0 (but for
    // the relay's end of the wss connection, see below).
    Runtime rt(threads > 0 ? threads : 1);
    tcp::acceptor acceptor(rt.executor(rt.size() > 1 ? 1 : 0), {asio::ip::address_v4::loopback(), 0});
    const std::uint16_t port = acceptor.local_endpoint().port();
    double direct_bps = 0, proxied_bps = 0, mux_bps = 0, wss_bps = 0;
    double direct_cpu = 0, proxied_cpu = 0;
    rt.start();
    // On a strand, as the daemon runs its command.
    auto run = [&]() -> asio::awaitable<void> {
        TaskHandle server = spawn_task(acceptor.get_executor(), echo_server(acceptor), "server");
        const double c0 = process_cpu_secs();
        direct_bps = co_await direct(port, total);
        const double c1 = process_cpu_secs();
        {
            auto [a, b] = tunnel::duplex_pipe(co_await asio::this_coro::executor, tunnel::PIPE_CAPACITY);
            auto proxying = proxied(port, total, std::move(a), std::move(b));
            proxied_bps = co_await std::move(proxying);
        }
        const double c2 = process_cpu_secs();
        direct_cpu = c1 - c0;
        proxied_cpu = c2 - c1;
        mux_bps = co_await mux_echo(total);
        // The relay's end of the wss connection (its TLS, WebSocket and multiplexer) runs on the
        // echo server's worker, when there is one: on the daemon's worker it would double the TLS
        // work there that the daemon alone has in production (about 120 MiB/s instead of 170).
        tcp::acceptor relay_acceptor(rt.executor(rt.size() > 1 ? 1 : 0), {asio::ip::address_v4::loopback(), 0});
        auto connecting = bench::connect_wss(rt.executor(0), relay_acceptor, relay_acceptor.local_endpoint());
        auto ends = co_await std::move(connecting);
        auto proxying_wss = proxied(port, total, std::move(ends.client), std::move(ends.server));
        wss_bps = co_await std::move(proxying_wss);
    };
    try {
        block_on(rt, asio::make_strand(rt.executor(0)), run());
    } catch (const std::exception&) {
        std::fprintf(stderr, "benchmark failed\n");
    }

    const double to_mib = 1.0 / (1024.0 * 1024.0);
    std::printf("transfer: %zu MiB echoed, %d runtime workers\n", mib, threads);
    std::printf("direct loopback TCP:     %10.1f MiB/s\n", direct_bps * to_mib);
    std::printf("through one data stream: %10.1f MiB/s\n", proxied_bps * to_mib);
    std::printf("ratio (stream / direct): %10.3f\n", direct_bps > 0 ? proxied_bps / direct_bps : 0.0);
    const double gib = static_cast<double>(total) / (1024.0 * 1024.0 * 1024.0);
    std::printf("CPU seconds per GiB (all threads): direct %.3f, through one data stream %.3f (%.2fx)\n",
                direct_cpu / gib, proxied_cpu / gib, direct_cpu > 0 ? proxied_cpu / direct_cpu : 0.0);
    std::printf("for reference, multiplexer + pipe echo alone (no frames, no TCP): %.1f MiB/s\n", mux_bps * to_mib);
    std::printf("through one data stream over wss: %10.1f MiB/s (%s)\n", wss_bps * to_mib,
                bench::wss_session_text().c_str());
    return 0;
}
