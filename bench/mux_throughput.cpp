// Throughput of one stream and of 16 streams: raw loopback TCP, our multiplexer over TCP, and the
// Go implementation between two Go peers; each with no delay and with 25 ms added in each
// direction by a delaying TCP relay inside this program. Prints a table with each figure's ratio
// to raw TCP and, for the delayed runs, to the bound that the largest window allows
// (window / round trip); then the relay's own ceiling (raw TCP through it), and our multiplexer
// over our WebSocket adapter against raw WebSocket messages and against the Go implementation over
// a Go WebSocket, with no delay; the same again over WebSocket over TLS, our client end set up as
// the daemon's relay link (wss_loopback.hpp).
//
// Usage: bench_mux_throughput [path-to-go-peer]   (the Go columns are skipped without the peer)
// MUX_MAX_WINDOW=<bytes> overrides our largest stream window (to see whether a run is window-bound);
// MUX_INITIAL_WINDOW=<bytes> starts both ends with that window (to tell ramp-up from steady state);
// PROBE_DELAY_MS=<ms>|none runs only raw TCP and ours (768 MiB, one stream) through the relay with
// that delay, or directly; PROBE_STREAMS=<n> splits the bytes over n streams, PROBE_WS=1 uses
// WebSocket instead of TCP, PROBE_WS=tls WebSocket over TLS.
#include "common/byte_order.hpp"
#include "common/runtime.hpp"
#include "tunnel/mux.hpp"
#include "tunnel/tcp_bytes.hpp"
#include "tunnel/detail/wsbytes_beast.hpp"
#include "support/child_process.hpp"
#include "wss_loopback.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace ostrad::tunnel;

namespace {

constexpr int kThreads = 4;
const tcp::endpoint kLoop{asio::ip::address_v4::loopback(), 0};

// ---- the delaying relay ----
//
// Forwards each byte `delay` after it arrived, in order, in both directions of every connection.
// It runs on threads of its own, outside the runtime under test, so that it neither competes
// with the endpoints for the runtime's threads nor lets a busy runtime slow the relay down. Per
// direction one thread reads and one writes; they share a large byte ring plus a queue of
// (due time, ring position) marks, so every byte is copied once in and once out with no
// allocation on the way. The ring (kRelayRing) is far larger than any window in flight at the
// configured delay, so the relay adds delay without capping throughput; when it does fill, the
// reader simply stops reading and TCP back-pressure takes over. Rings are touched once before use
// (page faults on fresh memory would otherwise cost the relay a tenth of its speed), and the
// rings of the first connections are made before the relay listens, outside any timed run.

constexpr std::size_t kRelayRing = std::size_t(48) << 20;  // ~2 GB/s in flight at 25 ms
constexpr std::size_t kRelayMaxRead = std::size_t(4) << 20;

// One direction's byte ring, its pages faulted in.
std::unique_ptr<char[]> make_ring() {
    std::unique_ptr<char[]> r(new char[kRelayRing]);
    std::memset(r.get(), 0, kRelayRing);
    return r;
}


class DelayPipe {
public:
    DelayPipe(int from, int to, std::chrono::microseconds delay, std::unique_ptr<char[]> ring)
        : from_(from), to_(to), delay_(delay), ring_(std::move(ring)) {
        reader_ = std::thread([this] { read_loop(); });
        writer_ = std::thread([this] { write_loop(); });
    }
    ~DelayPipe() {
        reader_.join();
        writer_.join();
    }
    DelayPipe(const DelayPipe&) = delete;
    DelayPipe& operator=(const DelayPipe&) = delete;

private:
    struct Mark {
        Clock::time_point due;
        std::uint64_t end;  // total bytes read up to and including this read
    };

    void read_loop() {
        for (;;) {
            std::size_t room;
            std::uint64_t at;
            {
                std::unique_lock lk(mu_);
                reader_blocked_ = true;
                space_cv_.wait(lk, [&] { return broken_ || in_ - out_ < kRelayRing; });
                reader_blocked_ = false;
                if (broken_) break;
                at = in_;
                std::size_t off = at % kRelayRing;
                room = std::min({kRelayRing - (in_ - out_), kRelayRing - off, kRelayMaxRead});
            }
            // Only this thread writes bytes past in_, so the read needs no lock.
            ssize_t n = ::recv(from_, ring_.get() + at % kRelayRing, room, 0);
            if (n < 0 && errno == EINTR) continue;
            std::lock_guard lk(mu_);
            if (n <= 0) {
                eof_ = true;
                data_cv_.notify_one();
                break;
            }
            in_ += std::uint64_t(n);
            marks_.push_back({Clock::now() + delay_, in_});
            // A writer that waits for a due time wakes by itself; only an idle one needs a call.
            if (writer_idle_) data_cv_.notify_one();
        }
    }

    void write_loop() {
        for (;;) {
            std::uint64_t from, upto;
            {
                std::unique_lock lk(mu_);
                writer_idle_ = true;
                data_cv_.wait(lk, [&] { return eof_ || !marks_.empty(); });
                writer_idle_ = false;
                if (marks_.empty()) break;  // end of input and everything sent
                auto due = marks_.front().due;
                while (Clock::now() < due) {
                    lk.unlock();
                    std::this_thread::sleep_until(due);
                    lk.lock();
                }
                // Everything due by now leaves in one send.
                auto now = Clock::now();
                upto = out_;
                while (!marks_.empty() && marks_.front().due <= now) {
                    upto = marks_.front().end;
                    marks_.pop_front();
                }
                from = out_;
            }
            bool failed = false;
            while (from < upto) {
                std::size_t off = from % kRelayRing;
                std::size_t len = std::min<std::uint64_t>(upto - from, kRelayRing - off);
                ssize_t n = ::send(to_, ring_.get() + off, len, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    failed = true;
                    break;
                }
                from += std::uint64_t(n);
                std::lock_guard lk(mu_);
                out_ = from;
                if (reader_blocked_) space_cv_.notify_one();
            }
            if (failed) {
                std::lock_guard lk(mu_);
                broken_ = true;
                space_cv_.notify_one();
                ::shutdown(from_, SHUT_RD);
                return;
            }
        }
        ::shutdown(to_, SHUT_WR);
    }

    int from_, to_;
    std::chrono::microseconds delay_;
    std::unique_ptr<char[]> ring_;
    std::mutex mu_;
    std::condition_variable data_cv_, space_cv_;
    std::deque<Mark> marks_;
    std::uint64_t in_ = 0, out_ = 0;  // totals read and sent
    bool eof_ = false, broken_ = false;
    bool writer_idle_ = false, reader_blocked_ = false;
    std::thread reader_, writer_;
};

// Listens on a loopback port and relays every connection to `target` with `delay` added in
// each direction. Destroying it ends every relayed connection and joins all of its threads.
class DelayRelay {
public:
    // `connections`: how many connections to prepare rings for ahead of time.
    DelayRelay(std::uint16_t target_port, std::chrono::microseconds delay, int connections = 1)
        : target_(target_port), delay_(delay) {
        for (int i = 0; i < 2 * connections; ++i) spare_rings_.push_back(make_ring());
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(0);
        socklen_t len = sizeof a;
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 64) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("relay: cannot listen");
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~DelayRelay() {
        ::shutdown(listen_, SHUT_RDWR);
        acceptor_.join();
        ::close(listen_);
        std::lock_guard lk(mu_);
        for (auto& c : conns_) {
            ::shutdown(c->a, SHUT_RDWR);
            ::shutdown(c->b, SHUT_RDWR);
        }
        conns_.clear();  // joins the pumps, then closes the sockets
    }
    std::uint16_t port() const { return port_; }

private:
    struct Conn {
        int a, b;
        std::unique_ptr<DelayPipe> ab, ba;
        ~Conn() {
            ab.reset();
            ba.reset();
            ::close(a);
            ::close(b);
        }
    };

    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        return a;
    }
    static void tune(int fd) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }

    void accept_loop() {
        for (;;) {
            int a = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (a < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            int b = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in t = loopback(target_);
            if (b < 0 || ::connect(b, reinterpret_cast<sockaddr*>(&t), sizeof t) != 0) {
                ::close(a);
                if (b >= 0) ::close(b);
                continue;
            }
            tune(a);
            tune(b);
            auto c = std::make_unique<Conn>();
            c->a = a;
            c->b = b;
            c->ab = std::make_unique<DelayPipe>(a, b, delay_, take_ring());
            c->ba = std::make_unique<DelayPipe>(b, a, delay_, take_ring());
            std::lock_guard lk(mu_);
            conns_.push_back(std::move(c));
        }
    }

    std::unique_ptr<char[]> take_ring() {
        if (spare_rings_.empty()) return make_ring();
        auto r = std::move(spare_rings_.back());
        spare_rings_.pop_back();
        return r;
    }

    std::uint16_t target_;
    std::chrono::microseconds delay_;
    std::vector<std::unique_ptr<char[]>> spare_rings_;  // used by the accepting thread only
    int listen_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<std::unique_ptr<Conn>> conns_;
};

// Runs `f(runtime)` on worker 0 of a runtime like the daemon's (kThreads workers, an io_context
// each) and returns its result. The benchmarks put the client end on worker 0 and the server end
// on worker 1, as two processes would run them.
template <class F>
double run_io(F f) {
    ostrad::Runtime rt(kThreads);
    rt.start();
    return ostrad::block_on(rt, rt.executor(0), f(rt));
}

// How the two ends reach each other: directly, or through the delaying relay with `delay` added
// in each direction (0 measures the relay's own cost).
struct Path {
    bool relay = false;
    std::chrono::milliseconds delay{0};
};
const Path kDirect{};
Path relayed(int ms) { return {true, std::chrono::milliseconds(ms)}; }

// The endpoint to connect to for a listener on `listening`, starting the relay when the path
// has one (the relay lives in `relay`, outside the runtime, and outlives it).
tcp::endpoint connect_target(const tcp::acceptor& acc, const Path& path, std::unique_ptr<DelayRelay>& relay,
                             int connections) {
    tcp::endpoint target = acc.local_endpoint();
    if (path.relay) {
        relay = std::make_unique<DelayRelay>(target.port(), path.delay, connections);
        target.port(relay->port());
    }
    return target;
}

asio::awaitable<void> wait_for(std::atomic<int>& counter, int want) {
    auto ex = co_await asio::this_coro::executor;
    while (counter < want) {
        asio::steady_timer t(ex, std::chrono::milliseconds(1));
        co_await t.async_wait(asio::use_awaitable);
    }
}

// ---- transports: a connected pair of byte streams (client end, server end) ----

enum class Transport { Tcp, WebSocket, SecureWebSocket };

asio::awaitable<std::pair<ostrad::ByteStreamPtr, ostrad::ByteStreamPtr>> connect_pair(Transport t, tcp::acceptor& acc,
                                                                                      tcp::endpoint target) {
    auto ex = co_await asio::this_coro::executor;
    if (t == Transport::Tcp) {
        tcp::socket cs(ex);
        co_await cs.async_connect(target, asio::use_awaitable);
        auto ss = co_await acc.async_accept(asio::use_awaitable);
        // As on the daemon's relay connection: small frames (window updates, pings) leave at once.
        cs.set_option(tcp::no_delay(true));
        ss.set_option(tcp::no_delay(true));
        co_return std::pair{make_tcp_bytes(std::move(cs)), make_tcp_bytes(std::move(ss))};
    }
    if (t == Transport::SecureWebSocket) {
        auto connecting = ostrad::bench::connect_wss(ex, acc, target);
        auto ends = co_await std::move(connecting);
        co_return std::pair{ostrad::ByteStreamPtr(std::move(ends.client)),
                            ostrad::ByteStreamPtr(std::move(ends.server))};
    }
    // WebSocket: each side on a strand of its own, as the relay connection runs. The server's
    // handshake runs alongside the client's; its result is handed over through `server_end`.
    auto server_end = std::make_shared<std::unique_ptr<WsBytes>>();
    auto server_ready = std::make_shared<std::atomic<int>>(0);
    auto server_ex = acc.get_executor();
    asio::co_spawn(server_ex, [&acc, server_ex, server_end, server_ready]() -> asio::awaitable<void> {
        tcp::socket sock(asio::make_strand(server_ex));
        co_await acc.async_accept(sock, asio::use_awaitable);
        sock.set_option(tcp::no_delay(true));
        PlainWebSocket ws(std::move(sock));
        apply_ws_settings(ws);
        co_await ws.async_accept(asio::use_awaitable);
        *server_end = make_ws_bytes(std::move(ws), beast::role_type::server);
        *server_ready = 1;
    }, asio::detached);
    PlainWebSocket ws(asio::make_strand(ex));
    co_await beast::get_lowest_layer(ws).async_connect(target, asio::use_awaitable);
    beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
    apply_ws_settings(ws);
    co_await ws.async_handshake("127.0.0.1", "/", asio::use_awaitable);
    auto client_end = make_ws_bytes(std::move(ws));
    co_await wait_for(*server_ready, 1);
    co_return std::pair{ostrad::ByteStreamPtr(std::move(client_end)), ostrad::ByteStreamPtr(std::move(*server_end))};
}

asio::awaitable<void> read_exact(ostrad::ByteStream& s, char* p, std::size_t n) {
    while (n) {
        error_code ec;
        auto k = co_await s.read_some(asio::buffer(p, n), ec);
        if (ec || k == 0) throw std::runtime_error("stream ended early");
        p += k;
        n -= k;
    }
}

// The buffers that every sender writes from and every receiver reads into (their contents do not
// matter; receivers of one run all run on one worker). Made and touched once before any timed
// run: fresh pages cost a fault each on first touch, which would otherwise be timed with the
// first megabyte of every stream.
std::vector<char>& send_buffer() {
    static std::vector<char> b(1 << 20, 'x');
    return b;
}
std::vector<char>& receive_buffer() {
    static std::vector<char> b(1 << 20, 0);
    return b;
}

// Sends `bytes` in 1 MiB writes, then waits for "done\n".
asio::awaitable<void> send_and_wait(ostrad::ByteStream& s, std::size_t bytes) {
    const std::vector<char>& chunk = send_buffer();
    for (std::size_t left = bytes; left;) {
        std::size_t n = std::min(left, chunk.size());
        error_code ec;
        co_await s.write_all(asio::buffer(chunk.data(), n), ec);
        if (ec) throw std::runtime_error(ec.message());
        left -= n;
    }
    char done[5];
    co_await read_exact(s, done, 5);
}

// The receivers' progress over all streams of a run, for the steady-state rate: the rate over the
// last three quarters of the bytes leaves out the windows' growth at the start and the final
// round trip of the "done" answer.
struct Progress {
    std::uint64_t total = 0;
    std::atomic<std::uint64_t> got{0};
    std::atomic<std::int64_t> quarter_at{0}, end_at{0};  // steady_clock ticks
    void add(std::uint64_t n) {
        std::uint64_t before = got.fetch_add(n), after = before + n;
        auto now = Clock::now().time_since_epoch().count();
        if (before < total / 4 && after >= total / 4) quarter_at = now;
        if (after == total) end_at = now;
    }
    double steady_mbps() const {
        double secs = double(end_at - quarter_at) * Clock::period::num / Clock::period::den;
        return secs > 0 ? double(total - total / 4) / secs / 1e6 : 0;
    }
};

// Reads `bytes`, then answers "done\n".
asio::awaitable<void> receive_and_answer(ostrad::ByteStream& s, std::uint64_t bytes, Progress* progress = nullptr) {
    std::vector<char>& buf = receive_buffer();
    for (std::uint64_t got = 0; got < bytes;) {
        error_code ec;
        auto k = co_await s.read_some(asio::buffer(buf.data(), std::min<std::uint64_t>(buf.size(), bytes - got)), ec);
        if (ec || k == 0) throw std::runtime_error("stream ended early");
        got += k;
        if (progress) progress->add(k);
    }
    error_code ec;
    co_await s.write_all(asio::buffer("done\n", 5), ec);
}

// ---- raw transport: one connection per stream ----

double bench_raw(Transport tr, int streams, std::size_t bytes, const Path& path) {
    std::unique_ptr<DelayRelay> relay;
    return run_io([&](ostrad::Runtime& rt) -> asio::awaitable<double> {
        auto ex = co_await asio::this_coro::executor;
        auto server_ex = rt.executor(1);
        tcp::acceptor acc(server_ex, kLoop);
        tcp::endpoint target = connect_target(acc, path, relay, streams);
        std::vector<std::pair<ostrad::ByteStreamPtr, ostrad::ByteStreamPtr>> pairs;
        for (int i = 0; i < streams; ++i) pairs.push_back(co_await connect_pair(tr, acc, target));
        std::atomic<int> finished{0}, answered{0};
        auto start = Clock::now();
        for (auto& [c, s] : pairs) {
            asio::co_spawn(ex, [c = c.get(), bytes, &finished]() -> asio::awaitable<void> {
                co_await send_and_wait(*c, bytes);
                ++finished;
            }, asio::detached);
            asio::co_spawn(server_ex, [s = s.get(), bytes, &answered]() -> asio::awaitable<void> {
                co_await receive_and_answer(*s, bytes);
                ++answered;
            }, asio::detached);
        }
        co_await wait_for(finished, streams);
        double secs = std::chrono::duration<double>(Clock::now() - start).count();
        co_await wait_for(answered, streams);  // the streams outlive every task that uses them
        co_return double(bytes) * streams / secs / 1e6;
    });
}

// ---- our multiplexer ----

// Also stores the steady-state rate (see Progress) in `*steady` when given.
double bench_mux(Transport tr, int streams, std::size_t bytes, const Path& path, double* steady = nullptr) {
    std::unique_ptr<DelayRelay> relay;
    Progress progress;
    progress.total = std::uint64_t(bytes) * std::uint64_t(streams);
    return run_io([&](ostrad::Runtime& rt) -> asio::awaitable<double> {
        auto ex = co_await asio::this_coro::executor;
        auto server_ex = rt.executor(1);
        tcp::acceptor acc(server_ex, kLoop);
        tcp::endpoint target = connect_target(acc, path, relay, 1);
        auto [cs, ss] = co_await connect_pair(tr, acc, target);
        MuxConfig cfg;
        if (const char* w = std::getenv("MUX_MAX_WINDOW")) cfg.max_stream_window = std::uint32_t(std::atol(w));
        if (const char* w = std::getenv("MUX_INITIAL_WINDOW")) cfg.initial_stream_window = std::uint32_t(std::atol(w));
        auto client = std::make_shared<StreamMux>(start_mux(std::move(cs), MuxMode::Client, cfg));
        auto server = std::make_shared<StreamMux>(start_mux(std::move(ss), MuxMode::Server, cfg));
        asio::co_spawn(server_ex, [server, server_ex, &progress]() -> asio::awaitable<void> {
            for (;;) {
                auto s = co_await server->accept_stream();
                if (!s) co_return;
                asio::co_spawn(server_ex, [st = std::move(*s), &progress]() mutable -> asio::awaitable<void> {
                    unsigned char hdr[8];
                    co_await read_exact(st, reinterpret_cast<char*>(hdr), 8);
                    const std::uint64_t n = ostrad::load_be<std::uint64_t>(hdr);
                    co_await receive_and_answer(st, n, &progress);
                    error_code ec;
                    co_await st.shutdown_write(ec);
                }, asio::detached);
            }
        }, asio::detached);
        // Streams open on an established connection, as the daemon's data streams do (its control
        // stream came first): the connection has had two round trips to measure one.
        asio::steady_timer settle(ex, 4 * path.delay);
        co_await settle.async_wait(asio::use_awaitable);
        std::atomic<int> finished{0};
        auto start = Clock::now();
        for (int i = 0; i < streams; ++i) {
            asio::co_spawn(ex, [client, bytes, &finished]() -> asio::awaitable<void> {
                auto s = co_await client->open_stream();
                if (!s) throw std::runtime_error(s.error().to_string());
                unsigned char hdr[8];
                ostrad::store_be<std::uint64_t>(hdr, bytes);
                error_code ec;
                co_await s->write_all(asio::buffer(hdr), ec);
                co_await send_and_wait(*s, bytes);
                ++finished;
            }, asio::detached);
        }
        co_await wait_for(finished, streams);
        double secs = std::chrono::duration<double>(Clock::now() - start).count();
        client.reset();
        server.reset();
        if (steady) *steady = progress.steady_mbps();
        co_return double(bytes) * streams / secs / 1e6;
    });
}

// ---- Go between two Go peers ----

// The Go peer's bench mode for a transport: "bench-server" / "bench-client" over TCP, with "-ws"
// appended over WebSocket (the peer's WebSocket frames bytes as WsBytes does) and "-wss" over
// WebSocket over TLS.
std::string go_mode(const char* role, Transport tr) {
    const char* suffix = tr == Transport::WebSocket ? "-ws" : tr == Transport::SecureWebSocket ? "-wss" : "";
    return std::string("bench-") + role + suffix;
}

// The Go bench server: it prints the address it listens on, and is killed at the end. Port 0 when
// it could not be started.
struct GoServer {
    std::optional<ostrad::test::BackgroundProcess> process;
    std::uint16_t port = 0;
    GoServer(const std::string& peer, Transport tr, std::uint32_t window) {
        try {
            process.emplace(peer, ostrad::test::ProcessOptions{go_mode("server", tr), std::to_string(window)});
            port = process->listen_address().port;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "go server: %s\n", e.what());
        }
    }
};

// Go's figure on a warm server. A Go server's first connection runs markedly slower than later
// ones (its heap grows meanwhile: on this machine 16 streams went from about 1000 to 1300 MB/s
// over WebSocket and from 1200-1500 to 1900-2000 MB/s over TCP), while our figures do not change
// on a second run in the same process; so one untimed connection, straight to the server, goes
// first.
double bench_go(const std::string& peer, Transport tr, int streams, std::size_t bytes, const Path& path,
                std::uint32_t window) {
    GoServer server(peer, tr, window);
    if (server.port == 0) return 0;
    auto run_client = [&](std::uint16_t port, std::size_t per_stream) {
        ostrad::test::ProcessOptions options{go_mode("client", tr), std::to_string(port), std::to_string(streams),
                                             std::to_string(per_stream)};
        options.timeout = std::chrono::minutes(10);
        const auto r = ostrad::test::run_process(peer, options);
        if (r.exit_status != 0) std::fprintf(stderr, "go client %s: %s", r.describe().c_str(), r.err.c_str());
        return r.exit_status == 0 ? std::atof(r.out.c_str()) : 0.0;
    };
    run_client(server.port, std::min<std::size_t>(bytes, std::size_t(64) << 20));
    std::unique_ptr<DelayRelay> relay;
    std::uint16_t port = server.port;
    if (path.relay) {
        relay = std::make_unique<DelayRelay>(server.port, path.delay);
        port = relay->port();
    }
    return run_client(port, bytes);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string go_peer = argc > 1 ? argv[1] : "";
    send_buffer();
    receive_buffer();
    if (const char* d = std::getenv("PROBE_DELAY_MS")) {
        Path path = std::string_view(d) == "none" ? kDirect : relayed(std::atoi(d));
        int streams = std::getenv("PROBE_STREAMS") ? std::atoi(std::getenv("PROBE_STREAMS")) : 1;
        std::size_t bytes = (std::size_t(768) << 20) / std::size_t(streams);
        const char* ws = std::getenv("PROBE_WS");
        Transport tr = !ws                            ? Transport::Tcp
                       : std::string_view(ws) == "tls" ? Transport::SecureWebSocket
                                                       : Transport::WebSocket;
        double steady = 0;
        double raw = bench_raw(tr, streams, bytes, path);
        double ours = bench_mux(tr, streams, bytes, path, &steady);
        std::printf("raw %.1f mux %.1f (steady %.1f)\n", raw, ours, steady);
        return 0;
    }
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    auto ratio_text = [&](double a, double b) {
        char t[16];
        std::snprintf(t, sizeof t, "%.2f", ratio(a, b));
        return std::string(t);
    };
    const double rtt = 0.050;
    const double bound16 = 16.0 * 1024 * 1024 / rtt / 1e6;
    const double bound256k = 256.0 * 1024 / rtt / 1e6;

    // Our multiplexer and Go's over TCP; the delayed rows' raw figure is raw TCP through the relay.
    struct Row {
        const char* delay_name;
        Path path;
        int streams;
        std::size_t bytes;
    } rows[] = {
        {"none", kDirect, 1, std::size_t(1) << 30},
        {"none", kDirect, 16, std::size_t(64) << 20},
        {"25ms", relayed(25), 1, std::size_t(768) << 20},
        {"25ms", relayed(25), 16, std::size_t(48) << 20},
    };
    std::printf("Over TCP (the 25ms rows run through the delaying relay; raw = raw TCP through it):\n");
    std::printf("%-6s %-8s %12s %12s %8s %8s %14s %8s %14s %8s %10s\n", "delay", "streams", "raw MB/s", "ours MB/s",
                "ours/raw", "ours/bnd", "go16M MB/s", "go/raw", "go256K MB/s", "go/bnd", "steady/bnd");
    struct Ceiling {
        const char* name;
        int streams;
        double mbps;
    };
    std::vector<Ceiling> ceilings;
    for (const auto& r : rows) {
        double raw = bench_raw(Transport::Tcp, r.streams, r.bytes, r.path);
        double steady = 0;
        double ours = bench_mux(Transport::Tcp, r.streams, r.bytes, r.path, &steady);
        double go16 = go_peer.empty() ? 0 : bench_go(go_peer, Transport::Tcp, r.streams, r.bytes, r.path, 16u << 20);
        bool delayed = r.path.delay.count() > 0;
        std::size_t small = delayed ? std::min<std::size_t>(r.bytes, std::size_t(16) << 20) : r.bytes;
        double go256 = go_peer.empty() ? 0 : bench_go(go_peer, Transport::Tcp, r.streams, small, r.path, 256u << 10);
        // Per-stream bound of the largest window; 16 streams have 16 windows.
        double bound = bound16 * r.streams;
        if (delayed) ceilings.push_back({r.delay_name, r.streams, raw});
        // steady/bnd: ours over the last three quarters of the bytes (after the windows grew,
        // before the final round trip), against the same bound.
        std::printf("%-6s %-8d %12.1f %12.1f %8.2f %8s %14.1f %8.2f %14.1f %8s %10s\n", r.delay_name, r.streams, raw, ours,
                    ratio(ours, raw), delayed ? ratio_text(ours, bound).c_str() : "-", go16, ratio(go16, raw), go256,
                    delayed ? ratio_text(go256, bound256k * r.streams).c_str() : "-",
                    delayed ? ratio_text(steady, bound).c_str() : "-");
        std::fflush(stdout);
    }

    // The relay's own ceiling: raw TCP through it, with the delay and with none added. It must be
    // far above the window bound for the delayed rows to measure the multiplexer.
    std::printf("\nThe delaying relay's ceiling (raw TCP through it; bound = 16 MiB per stream / 50 ms):\n");
    std::printf("%-6s %-6s %-8s %12s %8s\n", "relay", "added", "streams", "raw MB/s", "raw/bnd");
    for (int streams : {1, 16}) {
        double mbps = bench_raw(Transport::Tcp, streams, (streams == 1 ? std::size_t(1) << 30 : std::size_t(64) << 20),
                                relayed(0));
        std::printf("%-6s %-6s %-8d %12.1f %8s\n", "relay", "0ms", streams, mbps, "-");
        std::fflush(stdout);
    }
    for (const auto& c : ceilings)
        std::printf("%-6s %-6s %-8d %12.1f %8s\n", "relay", c.name, c.streams, c.mbps,
                    ratio_text(c.mbps, bound16 * c.streams).c_str());
    std::fflush(stdout);

    // Our multiplexer over our WebSocket adapter (loopback, no delay) against raw WebSocket
    // messages through the same adapter, one connection per stream, and against the Go
    // implementation between two Go peers over a Go WebSocket framed the same way (16 MiB window,
    // as in the TCP table's go16M column); then all three over TLS. "-" where the Go peer is
    // missing or failed.
    auto websocket_table = [&](Transport tr, const char* name) {
        std::printf("%-6s %-6s %-8s %12s %12s %8s %12s %8s\n", name, "delay", "streams", "raw MB/s", "ours MB/s",
                    "ours/raw", "go MB/s", "ours/go");
        for (const auto& r : rows) {
            if (r.path.relay) continue;
            double raw = bench_raw(tr, r.streams, r.bytes, r.path);
            double ours = bench_mux(tr, r.streams, r.bytes, r.path);
            double go = go_peer.empty() ? 0 : bench_go(go_peer, tr, r.streams, r.bytes, r.path, 16u << 20);
            char go_text[16] = "-";
            if (go > 0) std::snprintf(go_text, sizeof go_text, "%.1f", go);
            std::printf("%-6s %-6s %-8d %12.1f %12.1f %8.2f %12s %8s\n", name, r.delay_name, r.streams, raw, ours,
                        ratio(ours, raw), go_text, go > 0 ? ratio_text(ours, go).c_str() : "-");
            std::fflush(stdout);
        }
    };
    std::printf("\nOver WebSocket (WsBytes on both ends; raw = one WebSocket connection per stream; go = Go peers):\n");
    websocket_table(Transport::WebSocket, "ws");
    // Over TLS our client verifies the server's certificate (test CA) as the daemon verifies the
    // relay's; the Go client skips the check (a one-off cost of each handshake, outside the timing).
    std::printf("\nOver WebSocket over TLS (client end as the daemon's relay link; raw = one wss connection per "
                "stream; go = Go peers):\n");
    websocket_table(Transport::SecureWebSocket, "wss");
    std::printf("TLS of the wss rows: %s, server certificate verified\n", ostrad::bench::wss_session_text().c_str());
    return 0;
}
