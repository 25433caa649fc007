// What every ByteStream promises, checked with the same test bodies over each implementation: the
// in-memory pipe, a multiplexed stream, TCP and the WebSocket adapter. Each implementation gives a
// factory for a connected pair (our end, the peer's end); the bodies see only ByteStreams.
//
//   - data, then shutdown_write: the peer reads every byte, then the clean end;
//   - a parked read that loses a race against a timer completes with operation_aborted, and the
//     stream stays whole: later bytes are read once each, nothing is lost or repeated;
//   - once the peer has gone away our reads end and our writes fail, within a bounded time.
#include "common/tls.hpp"
#include "tunnel/mux.hpp"
#include "tunnel/pipe.hpp"
#include "tunnel/tcp_bytes.hpp"
#include "tunnel/detail/wsbytes_beast.hpp"
#include "support/run_await.hpp"
#include "support/test_certs.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace ostrad::tunnel;
using asio::ip::tcp;
using boost::system::error_code;
using ostrad::ByteStream;
using ostrad::ByteStreamPtr;

namespace {

using namespace std::chrono_literals;

// A connected pair, and whatever the two ends need kept alive beside them (a multiplexer).
struct StreamPair {
    ByteStreamPtr ours;
    ByteStreamPtr peer;
    std::shared_ptr<void> keep;
};

struct Implementation {
    const char* name;
    std::function<asio::awaitable<StreamPair>(asio::io_context&)> make;
    // Writes to a dropped peer fail. A multiplexed stream's peer that is dropped closes its end
    // (FIN) and discards what arrives later instead: a reset would also throw away what it had
    // sent and the writer had not read yet. Its writes keep going without stalling.
    bool writes_to_dropped_peer_fail = true;
};

void PrintTo(const Implementation& impl, std::ostream* os) { *os << impl.name; }

// ---- factories ----

asio::awaitable<StreamPair> pipe_pair(asio::io_context& io) {
    auto [a, b] = duplex_pipe(io.get_executor());
    co_return StreamPair{std::move(a), std::move(b), nullptr};
}

// A client-opened stream (ours) and the server's accepted end of it (the peer's), over a pipe.
asio::awaitable<StreamPair> mux_pair(asio::io_context& io) {
    auto [a, b] = duplex_pipe(io.get_executor());
    struct Muxes {
        StreamMux client, server;
    };
    auto muxes = std::make_shared<Muxes>(Muxes{start_mux(std::move(a), MuxMode::Client),
                                               start_mux(std::move(b), MuxMode::Server)});
    auto out = co_await muxes->client.open_stream();
    if (!out) throw std::runtime_error("open_stream: " + out.error().to_string());
    auto in = co_await muxes->server.accept_stream();
    if (!in) throw std::runtime_error("accept_stream: " + in.error().to_string());
    co_return StreamPair{std::make_unique<MuxStream>(std::move(*out)), std::make_unique<MuxStream>(std::move(*in)),
                         muxes};
}

// Two connected loopback sockets (a connect completes before the accept: the kernel queues it).
asio::awaitable<std::pair<tcp::socket, tcp::socket>> tcp_sockets(asio::io_context& io, asio::any_io_executor client_ex,
                                                                 asio::any_io_executor server_ex) {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(client_ex);
    co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    tcp::socket server = co_await acceptor.async_accept(server_ex, asio::use_awaitable);
    co_return std::pair<tcp::socket, tcp::socket>(std::move(client), std::move(server));
}

asio::awaitable<StreamPair> tcp_pair(asio::io_context& io) {
    auto connecting = tcp_sockets(io, io.get_executor(), io.get_executor());
    auto [client, server] = co_await std::move(connecting);
    co_return StreamPair{make_tcp_bytes(std::move(client)), make_tcp_bytes(std::move(server)), nullptr};
}

// The daemon's WebSocket client (ours) and a server connection (the peer's), both with the relay
// settings and each on a strand of its own, as the relay connection runs.
asio::awaitable<StreamPair> ws_pair(asio::io_context& io) {
    auto connecting = tcp_sockets(io, asio::make_strand(io), asio::make_strand(io));
    auto [client_sock, server_sock] = co_await std::move(connecting);
    PlainWebSocket client(std::move(client_sock));
    PlainWebSocket server(std::move(server_sock));
    apply_ws_settings(client);
    apply_ws_settings(server);
    auto handshakes = server.async_accept(asio::use_awaitable) &&
                      client.async_handshake("127.0.0.1", "/", asio::use_awaitable);
    co_await std::move(handshakes);
    co_return StreamPair{make_ws_bytes(std::move(client)),
                         make_ws_bytes(std::move(server), boost::beast::role_type::server), nullptr};
}

// The same over TLS: the daemon's relay TLS settings, the server verified against a test CA.
asio::awaitable<StreamPair> wss_pair(asio::io_context& io) {
    struct Contexts {
        asio::ssl::context client{asio::ssl::context::tls_client};
        asio::ssl::context server{asio::ssl::context::tls_server};
        Contexts() { ostrad::test::configure_test_tls(client.native_handle(), server.native_handle()); }
    };
    static Contexts contexts;
    auto connecting = tcp_sockets(io, asio::make_strand(io), asio::make_strand(io));
    auto [client_sock, server_sock] = co_await std::move(connecting);
    TlsWebSocket client(std::move(client_sock), contexts.client);
    TlsWebSocket server(std::move(server_sock), contexts.server);
    auto& client_tls = client.next_layer().next_layer();
    if (auto h = ostrad::tls::set_peer_host(client_tls.native_handle(), "localhost"); !h)
        throw std::runtime_error(h.error());
    auto tls_handshakes =
        server.next_layer().next_layer().async_handshake(asio::ssl::stream_base::server, asio::use_awaitable) &&
        client_tls.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    co_await std::move(tls_handshakes);
    apply_ws_settings(client);
    apply_ws_settings(server);
    auto ws_handshakes = server.async_accept(asio::use_awaitable) &&
                         client.async_handshake("localhost", "/", asio::use_awaitable);
    co_await std::move(ws_handshakes);
    co_return StreamPair{make_ws_bytes(std::move(client)),
                         make_ws_bytes(std::move(server), boost::beast::role_type::server), nullptr};
}

const Implementation kImplementations[] = {
    {"Pipe", pipe_pair},
    {"MuxStream", mux_pair, false},
    {"Tcp", tcp_pair},
    {"WebSocket", ws_pair},
    {"WebSocketOverTls", wss_pair},
};

// ---- helpers ----

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// Everything up to the end of the stream; `ec` is the error that ended it, if any.
asio::awaitable<std::string> read_to_end(ByteStream& s, error_code& ec) {
    std::string out;
    std::vector<char> buf(16384);
    for (;;) {
        const std::size_t n = co_await s.read_some(asio::buffer(buf), ec);
        if (ec || n == 0) co_return out;
        out.append(buf.data(), n);
    }
}

asio::awaitable<std::string> read_exactly(ByteStream& s, std::size_t len) {
    std::string out(len, '\0');
    std::size_t got = 0;
    while (got < len) {
        error_code ec;
        const std::size_t n = co_await s.read_some(asio::buffer(out.data() + got, len - got), ec);
        if (ec) throw boost::system::system_error(ec, "read");
        if (n == 0) throw std::runtime_error("end of stream after " + std::to_string(got) + " bytes");
        got += n;
    }
    co_return out;
}

asio::awaitable<void> write_text(ByteStream& s, std::string_view text) {
    error_code ec;
    co_await s.write_all(asio::buffer(text), ec);
    if (ec) throw boost::system::system_error(ec, "write");
}

std::string pattern(std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i * 131 + i / 509);
    return out;
}

class ByteStreamContract : public testing::TestWithParam<Implementation> {
protected:
    // Runs `body` with a fresh pair; the runtime stops when it returns (a multiplexer's drivers
    // would otherwise keep serving their connection).
    void run(std::function<asio::awaitable<void>(StreamPair&)> body) {
        asio::io_context io;
        ostrad::test::run_until_done(io, [&]() -> asio::awaitable<void> {
            StreamPair pair = co_await GetParam().make(io);
            co_await body(pair);
        });
    }
};

}  // namespace

TEST_P(ByteStreamContract, ShutdownWriteLetsThePeerReadEverythingThenTheEnd) {
    // More than a pipe's buffer and a multiplexed stream's first window, in writes of uneven
    // sizes, so that the writer has to wait for the reader on the way.
    const std::string data = pattern(600 * 1024 + 17);
    run([&](StreamPair& p) -> asio::awaitable<void> {
        error_code write_ec, shut_ec, read_ec;
        auto writer = [&]() -> asio::awaitable<void> {
            const std::size_t sizes[] = {1, 4096, 70000, 300000, 3};
            std::size_t at = 0;
            for (std::size_t i = 0; at < data.size() && !write_ec; ++i) {
                const std::size_t n = std::min(sizes[i % std::size(sizes)], data.size() - at);
                co_await p.ours->write_all(asio::buffer(data.data() + at, n), write_ec);
                at += n;
            }
            co_await p.ours->shutdown_write(shut_ec);
        };
        auto reader = [&]() -> asio::awaitable<std::string> { co_return co_await read_to_end(*p.peer, read_ec); };
        auto transfer = writer() && reader();
        std::string got = co_await std::move(transfer);
        EXPECT_FALSE(write_ec) << write_ec.message();
        EXPECT_FALSE(shut_ec) << shut_ec.message();
        EXPECT_FALSE(read_ec) << read_ec.message();
        EXPECT_EQ(got.size(), data.size());
        EXPECT_TRUE(got == data) << "the bytes differ";
        // The end stays the end.
        char buf[8];
        EXPECT_EQ(co_await p.peer->read_some(asio::buffer(buf), read_ec), 0u);
        EXPECT_FALSE(read_ec) << read_ec.message();
    });
}

TEST_P(ByteStreamContract, AReadThatLosesARaceIsAbortedAndTheStreamStaysWhole) {
    run([&](StreamPair& p) -> asio::awaitable<void> {
        // Bytes before the races, so that nothing of them may come back later.
        co_await write_text(*p.peer, "head");
        EXPECT_EQ(co_await read_exactly(*p.ours, 4), "head");
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(testing::Message() << "race " << round);
            char buf[64];
            error_code ec;
            auto race = p.ours->read_some(asio::buffer(buf), ec) || sleep_for(20ms);
            auto r = co_await std::move(race);
            EXPECT_EQ(r.index(), 1u) << "the read won with " << (r.index() == 0 ? std::get<0>(r) : 0) << " bytes";
            EXPECT_EQ(ec, asio::error::operation_aborted) << ec.message();
        }
        // The peer writes and ends only now; our next reads get exactly that.
        const std::string tail = pattern(100000);
        error_code peer_ec, read_ec;
        auto peer = [&]() -> asio::awaitable<void> {
            co_await p.peer->write_all(asio::buffer(tail), peer_ec);
            if (!peer_ec) co_await p.peer->shutdown_write(peer_ec);
        };
        auto reader = [&]() -> asio::awaitable<std::string> { co_return co_await read_to_end(*p.ours, read_ec); };
        auto transfer = peer() && reader();
        std::string got = co_await std::move(transfer);
        EXPECT_FALSE(peer_ec) << peer_ec.message();
        EXPECT_FALSE(read_ec) << read_ec.message();
        EXPECT_EQ(got.size(), tail.size());
        EXPECT_TRUE(got == tail) << "the bytes after the races differ";
    });
}

TEST_P(ByteStreamContract, OnceThePeerIsDroppedReadsEndAndWritesDoNotHang) {
    run([&](StreamPair& p) -> asio::awaitable<void> {
        p.peer.reset();
        char buf[64];
        error_code ec;
        auto race = p.ours->read_some(asio::buffer(buf), ec) || sleep_for(5s);
        auto r = co_await std::move(race);
        EXPECT_EQ(r.index(), 0u) << "a read still waits 5 s after the peer was dropped";
        if (r.index() == 0) {
            EXPECT_EQ(std::get<0>(r), 0u) << "the end of the stream";
        }
        const std::string chunk = pattern(65536);
        if (!GetParam().writes_to_dropped_peer_fail) {
            // 4 MiB, far beyond the first window: the dropped end grants its window back.
            auto write_on = [&]() -> asio::awaitable<void> {
                for (int i = 0; i < 64; ++i) {
                    error_code wec;
                    co_await p.ours->write_all(asio::buffer(chunk), wec);
                    EXPECT_FALSE(wec) << "write " << i << ": " << wec.message();
                    if (wec) co_return;
                }
            };
            auto write_race = write_on() || sleep_for(5s);
            auto w = co_await std::move(write_race);
            EXPECT_EQ(w.index(), 0u) << "writes to a dropped peer stall";
            co_return;
        }
        // Write until a write fails; a write that waits or succeeds for seconds is the fault.
        std::size_t writes = 0;
        error_code write_ec;
        auto write_until_failure = [&]() -> asio::awaitable<void> {
            while (!write_ec) {
                co_await p.ours->write_all(asio::buffer(chunk), write_ec);
                ++writes;
            }
        };
        auto write_race = write_until_failure() || sleep_for(5s);
        auto w = co_await std::move(write_race);
        EXPECT_EQ(w.index(), 0u) << "writes to a dropped peer still succeed or wait after 5 s (" << writes
                                 << " writes of 64 KiB succeeded)";
        if (w.index() == 0) {
            EXPECT_NE(write_ec, asio::error::operation_aborted) << "a failure, not a cancellation";
        }
    });
}

INSTANTIATE_TEST_SUITE_P(All, ByteStreamContract, testing::ValuesIn(kImplementations),
                         [](const testing::TestParamInfo<Implementation>& info) { return info.param.name; });
