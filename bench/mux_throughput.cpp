// Throughput of one stream and of 16 streams: raw loopback TCP, our multiplexer over TCP, and the
// Go implementation between two Go peers; each with no delay and with 25 ms added in each
// direction by a delaying TCP relay inside this program. Prints a table with each figure's ratio
// to raw TCP and, for the delayed runs, to the bound that the largest window allows
// (window / round trip).
//
// Usage: bench_mux_throughput [path-to-go-peer]   (the Go column is skipped without the peer)
// MUX_MAX_WINDOW=<bytes> overrides our largest stream window (to see whether a run is window-bound);
// PROBE_DELAY_MS=<ms> runs only one stream of raw TCP and of ours through the relay with that delay.
#include "tunnel/mux.hpp"
#include "tunnel/tcp_bytes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace ostrad::tunnel;

namespace {

constexpr int kThreads = 4;
const tcp::endpoint kLoop{asio::ip::address_v4::loopback(), 0};

// ---- the delaying relay: forwards each chunk `delay` after it arrived, in order ----

asio::awaitable<void> delayed_pipe(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to,
                                   std::chrono::milliseconds delay) {
    struct Chunk {
        Clock::time_point due;
        std::vector<char> data;
    };
    auto queue = std::make_shared<std::deque<Chunk>>();
    auto wake = std::make_shared<asio::steady_timer>(from->get_executor(), Clock::time_point::max());
    auto done = std::make_shared<bool>(false);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [queue, wake, done, to]() -> asio::awaitable<void> {
        for (;;) {
            if (queue->empty()) {
                if (*done) break;
                wake->expires_at(Clock::time_point::max());
                error_code ec;
                co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
                continue;
            }
            auto due = queue->front().due;
            if (Clock::now() < due) {
                asio::steady_timer t(to->get_executor(), due);
                co_await t.async_wait(asio::use_awaitable);
            }
            // Everything that is due by now goes out in one gathered write.
            std::vector<asio::const_buffer> bufs;
            std::size_t count = 0, total = 0;
            auto now = Clock::now();
            for (auto& c : *queue) {
                if (c.due > now || total >= (8u << 20)) break;
                bufs.push_back(asio::buffer(c.data));
                total += c.data.size();
                ++count;
            }
            error_code ec;
            co_await asio::async_write(*to, bufs, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            for (std::size_t i = 0; i < count; ++i) queue->pop_front();
        }
        error_code ignored;
        to->shutdown(tcp::socket::shutdown_send, ignored);
    }, asio::detached);
    std::vector<char> buf(1024 * 1024);
    for (;;) {
        error_code ec;
        std::size_t n = co_await from->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (ec || n == 0) break;
        queue->push_back({Clock::now() + delay, std::vector<char>(buf.begin(), buf.begin() + n)});
        wake->cancel();
    }
    *done = true;
    wake->cancel();
}

// Listens on a loopback port and relays every connection to `target` with `delay` each way.
std::uint16_t start_delay_relay(asio::io_context& io, tcp::endpoint target, std::chrono::milliseconds delay) {
    auto acc = std::make_shared<tcp::acceptor>(io, kLoop);
    std::uint16_t port = acc->local_endpoint().port();
    asio::co_spawn(io, [acc, target, delay]() -> asio::awaitable<void> {
        for (;;) {
            auto a = std::make_shared<tcp::socket>(co_await acc->async_accept(asio::use_awaitable));
            auto b = std::make_shared<tcp::socket>(acc->get_executor());
            co_await b->async_connect(target, asio::use_awaitable);
            a->set_option(tcp::no_delay(true));
            b->set_option(tcp::no_delay(true));
            // Each direction's reader and writer share a queue and a wake-up timer: one strand
            // per direction keeps them from running at the same time.
            auto ex = co_await asio::this_coro::executor;
            asio::co_spawn(asio::make_strand(ex), delayed_pipe(a, b, delay), asio::detached);
            asio::co_spawn(asio::make_strand(ex), delayed_pipe(b, a, delay), asio::detached);
        }
    }, asio::detached);
    return port;
}

template <class F>
double run_io(F f) {
    asio::io_context io;
    double result = 0;
    asio::co_spawn(io, f(io), [&](std::exception_ptr e, double r) {
        if (e) std::rethrow_exception(e);
        result = r;
        io.stop();
    });
    std::vector<std::thread> extra;
    for (int i = 1; i < kThreads; ++i) extra.emplace_back([&] { io.run(); });
    io.run();
    for (auto& t : extra) t.join();
    return result;
}

// ---- raw TCP ----

double bench_raw(int streams, std::size_t bytes, std::chrono::milliseconds delay) {
    return run_io([&](asio::io_context& io) -> asio::awaitable<double> {
        tcp::acceptor acc(io, kLoop);
        tcp::endpoint target = acc.local_endpoint();
        if (delay.count()) target.port(start_delay_relay(io, acc.local_endpoint(), delay));
        auto ex = co_await asio::this_coro::executor;
        std::atomic<int> finished{0};
        auto start = Clock::now();
        for (int i = 0; i < streams; ++i) {
            asio::co_spawn(ex, [&, bytes]() -> asio::awaitable<void> {
                tcp::socket s(ex);
                co_await s.async_connect(target, asio::use_awaitable);
                std::vector<char> chunk(1 << 20);
                for (std::size_t left = bytes; left;) {
                    std::size_t n = std::min(left, chunk.size());
                    co_await asio::async_write(s, asio::buffer(chunk.data(), n), asio::use_awaitable);
                    left -= n;
                }
                char done[5];
                co_await asio::async_read(s, asio::buffer(done), asio::use_awaitable);
            }, asio::detached);
        }
        for (int i = 0; i < streams; ++i) {
            auto s = std::make_shared<tcp::socket>(co_await acc.async_accept(asio::use_awaitable));
            asio::co_spawn(ex, [s, bytes, &finished]() -> asio::awaitable<void> {
                std::vector<char> buf(1 << 20);
                for (std::size_t got = 0; got < bytes;)
                    got += co_await s->async_read_some(asio::buffer(buf), asio::use_awaitable);
                co_await asio::async_write(*s, asio::buffer("done\n", 5), asio::use_awaitable);
                ++finished;
            }, asio::detached);
        }
        while (finished < streams) {
            asio::steady_timer t(ex, std::chrono::milliseconds(1));
            co_await t.async_wait(asio::use_awaitable);
        }
        double secs = std::chrono::duration<double>(Clock::now() - start).count();
        co_return double(bytes) * streams / secs / 1e6;
    });
}

// ---- our multiplexer over TCP ----

asio::awaitable<void> read_exact(ostrad::ByteStream& s, char* p, std::size_t n) {
    while (n) {
        error_code ec;
        auto k = co_await s.read_some(asio::buffer(p, n), ec);
        if (ec || k == 0) throw std::runtime_error("stream ended early");
        p += k;
        n -= k;
    }
}

double bench_mux(int streams, std::size_t bytes, std::chrono::milliseconds delay) {
    return run_io([&](asio::io_context& io) -> asio::awaitable<double> {
        auto ex = co_await asio::this_coro::executor;
        tcp::acceptor acc(io, kLoop);
        tcp::endpoint target = acc.local_endpoint();
        if (delay.count()) target.port(start_delay_relay(io, acc.local_endpoint(), delay));
        tcp::socket cs(ex);
        co_await cs.async_connect(target, asio::use_awaitable);
        auto ss = co_await acc.async_accept(asio::use_awaitable);
        MuxConfig cfg;
        if (const char* w = std::getenv("MUX_MAX_WINDOW")) cfg.max_stream_window = std::uint32_t(std::atol(w));
        auto client = std::make_shared<StreamMux>(start_mux(make_tcp_bytes(std::move(cs)), MuxMode::Client, cfg));
        auto server = std::make_shared<StreamMux>(start_mux(make_tcp_bytes(std::move(ss)), MuxMode::Server, cfg));
        asio::co_spawn(ex, [server, ex]() -> asio::awaitable<void> {
            for (;;) {
                auto s = co_await server->accept_stream();
                if (!s) co_return;
                asio::co_spawn(ex, [st = std::move(*s)]() mutable -> asio::awaitable<void> {
                    unsigned char hdr[8];
                    co_await read_exact(st, reinterpret_cast<char*>(hdr), 8);
                    std::uint64_t n = 0;
                    for (unsigned char b : hdr) n = (n << 8) | b;
                    std::vector<char> buf(1 << 20);
                    for (std::uint64_t got = 0; got < n;) {
                        error_code ec;
                        got += co_await st.read_some(asio::buffer(buf.data(), std::min<std::uint64_t>(buf.size(), n - got)), ec);
                        if (ec) co_return;
                    }
                    error_code ec;
                    co_await st.write_all(asio::buffer("done\n", 5), ec);
                    co_await st.shutdown_write(ec);
                }, asio::detached);
            }
        }, asio::detached);
        std::atomic<int> finished{0};
        auto start = Clock::now();
        for (int i = 0; i < streams; ++i) {
            asio::co_spawn(ex, [client, bytes, &finished]() -> asio::awaitable<void> {
                auto s = co_await client->open_stream();
                if (!s) throw std::runtime_error(s.error().to_string());
                unsigned char hdr[8];
                for (int k = 0; k < 8; ++k) hdr[k] = (std::uint64_t(bytes) >> (56 - 8 * k)) & 0xff;
                error_code ec;
                co_await s->write_all(asio::buffer(hdr), ec);
                std::vector<char> chunk(1 << 20);
                for (std::size_t left = bytes; left;) {
                    std::size_t n = std::min(left, chunk.size());
                    co_await s->write_all(asio::buffer(chunk.data(), n), ec);
                    if (ec) throw std::runtime_error(ec.message());
                    left -= n;
                }
                char done[5];
                co_await read_exact(*s, done, 5);
                ++finished;
            }, asio::detached);
        }
        while (finished < streams) {
            asio::steady_timer t(ex, std::chrono::milliseconds(1));
            co_await t.async_wait(asio::use_awaitable);
        }
        double secs = std::chrono::duration<double>(Clock::now() - start).count();
        client.reset();
        server.reset();
        co_return double(bytes) * streams / secs / 1e6;
    });
}

// ---- Go between two Go peers ----

// The Go bench server, started with its stdout on a pipe (it prints its port) and stopped by pid.
struct GoServer {
    pid_t pid = -1;
    std::uint16_t port = 0;
    GoServer(const std::string& peer, std::uint32_t window) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        std::string w = std::to_string(window);
        char* argv[] = {const_cast<char*>(peer.c_str()), const_cast<char*>("bench-server"), w.data(), nullptr};
        if (posix_spawn(&pid, peer.c_str(), &fa, nullptr, argv, environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        char line[32] = {};
        std::size_t got = 0;
        while (got < sizeof line - 1) {
            ssize_t n = read(fds[0], line + got, 1);
            if (n <= 0 || line[got] == '\n') break;
            ++got;
        }
        close(fds[0]);
        port = static_cast<std::uint16_t>(std::atoi(line));
    }
    ~GoServer() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int st;
            waitpid(pid, &st, 0);
        }
    }
};

double bench_go(const std::string& peer, int streams, std::size_t bytes, std::chrono::milliseconds delay,
                std::uint32_t window) {
    GoServer server(peer, window);
    if (server.pid <= 0 || server.port == 0) return 0;
    std::uint16_t port = server.port;
    asio::io_context io;
    std::uint16_t relay_port = port;
    if (delay.count()) relay_port = start_delay_relay(io, {asio::ip::address_v4::loopback(), port}, delay);
    std::thread relay([&] { io.run(); });
    std::string cmd = peer + " bench-client " + std::to_string(relay_port) + " " + std::to_string(streams) + " " +
                      std::to_string(bytes);
    double mbps = 0;
    if (FILE* c = popen(cmd.c_str(), "r")) {
        char out[64] = {};
        if (fgets(out, sizeof out, c)) mbps = std::atof(out);
        pclose(c);
    }
    io.stop();
    relay.join();
    return mbps;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string go_peer = argc > 1 ? argv[1] : "";
    if (const char* d = std::getenv("PROBE_DELAY_MS")) {
        auto ms = std::chrono::milliseconds(std::atoi(d));
        std::printf("raw %.1f mux %.1f\n", bench_raw(1, std::size_t(512) << 20, ms), bench_mux(1, std::size_t(512) << 20, ms));
        return 0;
    }
    struct Row {
        const char* delay_name;
        std::chrono::milliseconds delay;
        int streams;
        std::size_t bytes;
    } rows[] = {
        {"none", std::chrono::milliseconds(0), 1, std::size_t(1) << 30},
        {"none", std::chrono::milliseconds(0), 16, std::size_t(64) << 20},
        {"25ms", std::chrono::milliseconds(25), 1, std::size_t(768) << 20},
        {"25ms", std::chrono::milliseconds(25), 16, std::size_t(48) << 20},
    };
    const double rtt = 0.050;
    const double bound16 = 16.0 * 1024 * 1024 / rtt / 1e6;
    const double bound256k = 256.0 * 1024 / rtt / 1e6;
    std::printf("%-6s %-8s %12s %12s %8s %8s %14s %8s %14s %8s\n", "delay", "streams", "raw MB/s", "ours MB/s", "ours/raw",
                "ours/bnd", "go16M MB/s", "go/raw", "go256K MB/s", "go/bnd");
    for (const auto& r : rows) {
        double raw = bench_raw(r.streams, r.bytes, r.delay);
        double ours = bench_mux(r.streams, r.bytes, r.delay);
        double go16 = go_peer.empty() ? 0 : bench_go(go_peer, r.streams, r.bytes, r.delay, 16u << 20);
        std::size_t small = r.delay.count() ? std::min<std::size_t>(r.bytes, std::size_t(16) << 20) : r.bytes;
        double go256 = go_peer.empty() ? 0 : bench_go(go_peer, r.streams, small, r.delay, 256u << 10);
        auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
        bool delayed = r.delay.count() > 0;
        // Per-stream bound of the largest window; 16 streams have 16 windows.
        double bound = bound16 * r.streams;
        std::printf("%-6s %-8d %12.1f %12.1f %8.2f %8s %14.1f %8.2f %14.1f %8s\n", r.delay_name, r.streams, raw, ours,
                    ratio(ours, raw), delayed ? std::to_string(ratio(ours, bound)).substr(0, 4).c_str() : "-", go16,
                    ratio(go16, raw), go256, delayed ? std::to_string(ratio(go256, bound256k * r.streams)).substr(0, 4).c_str() : "-");
        std::fflush(stdout);
    }
    return 0;
}
