#include "tunnel/detail/wsbytes_beast.hpp"
#include "support/cancel_after.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace asio::experimental::awaitable_operators;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using ostrad::tunnel::make_ws_bytes;
using ostrad::tunnel::PlainWebSocket;
using ostrad::tunnel::WsBytes;

// A WsBytes client connected, with the daemon's WebSocket settings, to the server on 127.0.0.1:`port`.
asio::awaitable<std::unique_ptr<WsBytes>> connect_client(
    asio::io_context& io, unsigned short port,
    std::chrono::milliseconds close_timeout = ostrad::tunnel::WS_CLOSE_TIMEOUT) {
    PlainWebSocket ws(asio::make_strand(io));
    co_await beast::get_lowest_layer(ws).async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                                       asio::use_awaitable);
    ostrad::tunnel::apply_ws_settings(ws);
    co_await ws.async_handshake("127.0.0.1", "/", asio::use_awaitable);
    co_return make_ws_bytes(std::move(ws), beast::role_type::client, close_timeout);
}

// One WebSocket server connection on 127.0.0.1 scripted by `serve`, and a WsBytes client
// connected to it; `client` runs once both handshakes are done.
void with_ws_pair(std::function<asio::awaitable<void>(PlainWebSocket&)> serve,
                  std::function<asio::awaitable<void>(WsBytes&)> client) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto port = acceptor.local_endpoint().port();

    auto server = asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        PlainWebSocket ws(co_await acceptor.async_accept(asio::use_awaitable));
        co_await ws.async_accept(asio::use_awaitable);
        ws.auto_fragment(false);
        co_await serve(ws);
    }, asio::use_future);

    auto client_done = asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto bytes = co_await connect_client(io, port);
        co_await client(*bytes);
    }, asio::use_future);

    io.run();
    server.get();
    client_done.get();
}

// Runs `server` and `client`, each on a strand of its own, on a runtime of four threads until both
// have ended; rethrows what either threw.
void run_on_four_threads(asio::io_context& io, asio::awaitable<void> server, asio::awaitable<void> client) {
    auto server_done = asio::co_spawn(asio::make_strand(io), std::move(server), asio::use_future);
    auto client_done = asio::co_spawn(asio::make_strand(io), std::move(client), asio::use_future);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
    for (auto& t : threads) t.join();
    server_done.get();
    client_done.get();
}

asio::awaitable<void> send_binary(PlainWebSocket& ws, std::string_view data) {
    ws.binary(true);
    co_await ws.async_write(asio::buffer(data), asio::use_awaitable);
}

asio::awaitable<void> send_text(PlainWebSocket& ws, std::string_view data) {
    ws.text(true);
    co_await ws.async_write(asio::buffer(data), asio::use_awaitable);
}

// Reads until the end of the stream with reads of `chunk` bytes; returns each read's bytes.
asio::awaitable<std::vector<std::string>> read_all(WsBytes& bytes, std::size_t chunk) {
    std::vector<std::string> reads;
    std::string buf(chunk, '\0');
    for (;;) {
        boost::system::error_code ec;
        std::size_t n = co_await bytes.read_some(asio::buffer(buf), ec);
        EXPECT_FALSE(ec) << ec.message();
        if (n == 0) break;
        reads.emplace_back(buf.data(), n);
    }
    co_return reads;
}

// The server waits for the client's closing message so that its own writes all arrive first.
asio::awaitable<void> close_and_drain(PlainWebSocket& ws) {
    co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
}

TEST(WsBytes, ReadsNeverSpanMessagesAndSkipEverythingButBinary) {
    struct Case { std::size_t chunk; std::vector<std::string> want; };
    const Case cases[] = {
        {4, {"ab", "cde"}},
        {1, {"a", "b", "c", "d", "e"}},
        {64, {"ab", "cde"}},
    };
    for (const auto& c : cases) {
        with_ws_pair(
            [](PlainWebSocket& ws) -> asio::awaitable<void> {
                co_await send_binary(ws, "ab");
                co_await send_binary(ws, "");
                co_await send_text(ws, "text is not part of the stream");
                co_await ws.async_ping({}, asio::use_awaitable);
                co_await ws.async_pong({}, asio::use_awaitable);
                co_await send_binary(ws, "cde");
                co_await close_and_drain(ws);
            },
            [&](WsBytes& bytes) -> asio::awaitable<void> {
                auto got = co_await read_all(bytes, c.chunk);
                EXPECT_EQ(got, c.want) << "chunk " << c.chunk;
                // Every read after the end is the end again.
                std::string buf(4, '\0');
                boost::system::error_code ec;
                EXPECT_EQ(co_await bytes.read_some(asio::buffer(buf), ec), 0u);
                EXPECT_FALSE(ec);
            });
    }
}

// Reads take a message's payload frame by frame; a message split into fragments (with a ping
// between them) still arrives whole and in order, and a fragmented text message is dropped in
// full, not only its first frame.
TEST(WsBytes, FragmentedMessagesArriveWholeAndFragmentedTextIsDropped) {
    with_ws_pair(
        [](PlainWebSocket& ws) -> asio::awaitable<void> {
            ws.binary(true);
            co_await ws.async_write_some(false, asio::buffer(std::string_view("fg")), asio::use_awaitable);
            co_await ws.async_ping({}, asio::use_awaitable);
            co_await ws.async_write_some(true, asio::buffer(std::string_view("h")), asio::use_awaitable);
            ws.text(true);
            co_await ws.async_write_some(false, asio::buffer(std::string_view("te")), asio::use_awaitable);
            co_await ws.async_write_some(true, asio::buffer(std::string_view("xt")), asio::use_awaitable);
            co_await send_binary(ws, "ij");
            co_await close_and_drain(ws);
        },
        [](WsBytes& bytes) -> asio::awaitable<void> {
            auto reads = co_await read_all(bytes, 64);
            std::string joined;
            for (const auto& r : reads) joined += r;
            EXPECT_EQ(joined, "fghij");
            EXPECT_EQ(reads.back(), "ij");  // never joined with the message before it
        });
}

TEST(WsBytes, CloseMessageEndsTheStreamAndTcpEndIsAnEndToo) {
    // Close after the first message: nothing after it is delivered.
    with_ws_pair(
        [](PlainWebSocket& ws) -> asio::awaitable<void> {
            co_await send_binary(ws, "first");
            co_await close_and_drain(ws);
        },
        [](WsBytes& bytes) -> asio::awaitable<void> {
            auto got = co_await read_all(bytes, 16);
            EXPECT_EQ(got, std::vector<std::string>({"first"}));
        });
    // The server drops the TCP connection without a closing handshake.
    with_ws_pair(
        [](PlainWebSocket& ws) -> asio::awaitable<void> {
            co_await send_binary(ws, "x");
            beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both);
            beast::get_lowest_layer(ws).close();
        },
        [](WsBytes& bytes) -> asio::awaitable<void> {
            auto got = co_await read_all(bytes, 16);
            EXPECT_EQ(got, std::vector<std::string>({"x"}));
        });
}

TEST(WsBytes, BytesSentRightAfterTheUpgradeAreKept) {
    // The server's first message may arrive in the same TCP segment as its 101 reply.
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto port = acceptor.local_endpoint().port();
    auto server = asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        tcp::socket sock = co_await acceptor.async_accept(asio::use_awaitable);
        beast::flat_buffer req;
        std::string request;
        char c;
        while (request.find("\r\n\r\n") == std::string::npos) {
            co_await asio::async_read(sock, asio::buffer(&c, 1), asio::use_awaitable);
            request += c;
        }
        auto pos = request.find("Sec-WebSocket-Key: ");
        std::string key = request.substr(pos + 19, request.find("\r\n", pos) - pos - 19);
        websocket::detail::sec_ws_accept_type accept;
        websocket::detail::make_sec_ws_accept(accept, key);
        std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                            "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                            std::string(accept.data(), accept.size()) + "\r\n\r\n";
        reply += std::string("\x82\x03" "abc\x88\x00", 7);  // binary "abc", then close
        co_await asio::async_write(sock, asio::buffer(reply), asio::use_awaitable);
        std::vector<char> rest(64);
        boost::system::error_code ec;
        co_await sock.async_read_some(asio::buffer(rest), asio::redirect_error(asio::use_awaitable, ec));
    }, asio::use_future);
    auto client = asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto bytes = co_await connect_client(io, port);
        auto got = co_await read_all(*bytes, 16);
            EXPECT_EQ(got, std::vector<std::string>({"abc"}));
    }, asio::use_future);
    io.run();
    server.get();
    client.get();
}

// Reads one raw frame from the socket: FIN + binary opcode and a masked payload whose length is
// written in the shortest form; returns the unmasked payload.
asio::awaitable<std::string> read_raw_client_frame(tcp::socket& sock) {
    unsigned char head[2];
    co_await asio::async_read(sock, asio::buffer(head), asio::use_awaitable);
    EXPECT_EQ(head[0], 0x82);
    EXPECT_TRUE(head[1] & 0x80) << "a client masks what it sends";
    std::uint64_t len = head[1] & 0x7f;
    if (len >= 126) {
        unsigned char ext[8];
        const std::size_t width = len == 126 ? 2 : 8;
        co_await asio::async_read(sock, asio::buffer(ext, width), asio::use_awaitable);
        len = 0;
        for (std::size_t i = 0; i < width; ++i) len = len << 8 | ext[i];
        EXPECT_GE(len, width == 2 ? 126u : 65536u) << "the length in its shortest form";
    }
    unsigned char key[4];
    co_await asio::async_read(sock, asio::buffer(key), asio::use_awaitable);
    std::string payload(len, '\0');
    co_await asio::async_read(sock, asio::buffer(payload), asio::use_awaitable);
    for (std::size_t i = 0; i < len; ++i) payload[i] = char(payload[i] ^ key[i % 4]);
    co_return payload;
}

// Each write, alone or in a batch, is one message: lengths on both sides of each length form
// and a message longer than the adapter's write chunk (256 KiB).
TEST(WsBytes, EachWriteIsOneUnfragmentedBinaryMessage) {
    std::vector<std::string> writes = {"0123456789", "abc"};
    for (std::size_t len : {125u, 126u, 65535u, 65536u, 300000u}) {
        std::string w(len, '\0');
        for (std::size_t i = 0; i < len; ++i) w[i] = char('a' + (i * 7 + len) % 26);
        writes.push_back(w);
    }
    with_ws_pair(
        [&](PlainWebSocket& ws) -> asio::awaitable<void> {
            auto& sock = beast::get_lowest_layer(ws).socket();
            for (const auto& want : writes) {
                const std::string got = co_await read_raw_client_frame(sock);
                EXPECT_EQ(got.size(), want.size());
                EXPECT_TRUE(got == want) << "message of " << want.size() << " bytes";
            }
        },
        [&](WsBytes& bytes) -> asio::awaitable<void> {
            boost::system::error_code ec;
            // The first two one write each, the rest in one batch.
            co_await bytes.write_all(asio::buffer(writes[0]), ec);
            EXPECT_FALSE(ec);
            co_await bytes.write_all(asio::buffer(writes[1]), ec);
            EXPECT_FALSE(ec);
            std::vector<asio::const_buffer> batch;
            for (std::size_t i = 2; i < writes.size(); ++i) batch.push_back(asio::buffer(writes[i]));
            co_await bytes.write_batch(batch, ec);
            EXPECT_FALSE(ec) << ec.message();
        });
}

// The adapter answers pings while its batches of messages go out: a pong never lands inside a
// message, however the two meet.
TEST(WsBytes, PongsAndBatchesOfMessagesNeverInterleave) {
    constexpr int kBatches = 40, kPerBatch = 64, kPings = 200;
    auto message = [](int b, int i) {
        std::string m(16384, '\0');
        for (std::size_t k = 0; k < m.size(); ++k) m[k] = char(b * 31 + i * 7 + k);
        return m;
    };
    int received = 0, pongs = 0;
    with_ws_pair(
        [&](PlainWebSocket& ws) -> asio::awaitable<void> {
            ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
                if (kind == websocket::frame_type::pong) ++pongs;
            });
            // Pings go out while the messages come in; the client answers them from its reads.
            // The pinger ends before the closing handshake starts: it must not outlive `ws`.
            auto ex = co_await asio::this_coro::executor;
            bool all_read = false;
            auto pinger = [&]() -> asio::awaitable<void> {
                for (int i = 0; i < kPings && !all_read; ++i) {
                    co_await ws.async_ping({}, asio::use_awaitable);
                    asio::steady_timer t(ex, std::chrono::microseconds(200));
                    co_await t.async_wait(asio::use_awaitable);
                }
            };
            auto reader = [&]() -> asio::awaitable<void> {
                beast::flat_buffer buf;
                for (int b = 0; b < kBatches; ++b) {
                    for (int i = 0; i < kPerBatch; ++i) {
                        buf.clear();
                        co_await ws.async_read(buf, asio::use_awaitable);
                        EXPECT_TRUE(beast::buffers_to_string(buf.data()) == message(b, i))
                            << "batch " << b << " message " << i;
                        ++received;
                    }
                }
                all_read = true;
            };
            auto both = pinger() && reader();
            co_await std::move(both);
            co_await close_and_drain(ws);
        },
        [&](WsBytes& bytes) -> asio::awaitable<void> {
            auto writer = [&]() -> asio::awaitable<void> {
                for (int b = 0; b < kBatches; ++b) {
                    std::vector<std::string> messages;
                    for (int i = 0; i < kPerBatch; ++i) messages.push_back(message(b, i));
                    std::vector<asio::const_buffer> batch;
                    for (const auto& m : messages) batch.push_back(asio::buffer(m));
                    boost::system::error_code ec;
                    co_await bytes.write_batch(batch, ec);
                    EXPECT_FALSE(ec) << ec.message();
                    if (ec) co_return;
                }
            };
            // The client reads too (to the server's close), or it would never see the pings.
            auto both = writer() && read_all(bytes, 64);
            co_await std::move(both);
        });
    EXPECT_EQ(received, kBatches * kPerBatch);
    EXPECT_GT(pongs, 0);
}

TEST(WsBytes, CloseCompletesTheClosingHandshakeAndAgainSucceeds) {
    with_ws_pair(
        [](PlainWebSocket& ws) -> asio::awaitable<void> {
            beast::flat_buffer buf;
            boost::system::error_code ec;
            co_await ws.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
            EXPECT_EQ(ec, websocket::error::closed);
            EXPECT_EQ(ws.reason().code, websocket::close_code::none);
        },
        [](WsBytes& bytes) -> asio::awaitable<void> {
            boost::system::error_code ec;
            co_await bytes.shutdown_write(ec);
            EXPECT_FALSE(ec) << ec.message();
            co_await bytes.shutdown_write(ec);  // after the closing handshake: still success
            EXPECT_FALSE(ec) << ec.message();
            std::string buf(4, '\0');
            EXPECT_EQ(co_await bytes.read_some(asio::buffer(buf), ec), 0u);
        });
}

TEST(WsBytes, ProtocolErrorIsReportedOnceThenTheStreamHasEnded) {
    with_ws_pair(
        [](PlainWebSocket& ws) -> asio::awaitable<void> {
            co_await send_binary(ws, "ok");
            // A frame with reserved bits set: a protocol violation for a peer without extensions.
            auto& sock = beast::get_lowest_layer(ws).socket();
            const unsigned char bad[] = {0xF2, 0x00};
            co_await asio::async_write(sock, asio::buffer(bad), asio::use_awaitable);
            // The client answers with a close message and then waits for the server to end the
            // TCP connection, which leaving this scope does.
            std::vector<char> rest(64);
            boost::system::error_code ec;
            co_await sock.async_read_some(asio::buffer(rest), asio::redirect_error(asio::use_awaitable, ec));
        },
        [](WsBytes& bytes) -> asio::awaitable<void> {
            std::string buf(8, '\0');
            boost::system::error_code ec;
            EXPECT_EQ(co_await bytes.read_some(asio::buffer(buf), ec), 2u);
            EXPECT_EQ(co_await bytes.read_some(asio::buffer(buf), ec), 0u);
            EXPECT_TRUE(ec);
            EXPECT_EQ(co_await bytes.read_some(asio::buffer(buf), ec), 0u);
            EXPECT_FALSE(ec) << ec.message();
        });
}

// A closing handshake that the peer never lets end (no close message back, or TCP kept open after
// it) is cut short after the close timeout: the TCP connection is dropped and the operation that
// waited returns. After a framing error the connection goes as soon as our close message is out.
// Nothing else of the connection has a time limit.
TEST(WsBytes, AClosingHandshakeThePeerNeverEndsIsBounded) {
    using Clock = std::chrono::steady_clock;
    constexpr auto kBound = std::chrono::milliseconds(300);
    struct Case {
        const char* name;
        bool client_closes;       // our close; otherwise the peer's close message (or bad frame)
        bool peer_answers_close;  // the peer sends a close message back (and still holds TCP)
        bool peer_breaks_protocol = false;  // the peer sends a bad frame
    };
    const Case cases[] = {
        {"our close, never answered", true, false},
        {"our close, answered, TCP held", true, true},
        {"the peer's close, TCP held", false, false},
        {"a protocol error while reading", false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        const auto port = acceptor.local_endpoint().port();
        Clock::time_point tcp_end{}, op_start{}, op_end{};
        // The peer: the upgrade, then raw bytes only (no WebSocket layer that would answer a close).
        auto server = asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            PlainWebSocket ws(co_await acceptor.async_accept(asio::use_awaitable));
            co_await ws.async_accept(asio::use_awaitable);
            auto& sock = beast::get_lowest_layer(ws).socket();
            static const unsigned char kClose[] = {0x88, 0x00};
            static const unsigned char kBadFrame[] = {0xF2, 0x00};  // reserved bits set
            if (c.peer_breaks_protocol) {
                co_await asio::async_write(sock, asio::buffer(kBadFrame), asio::use_awaitable);
            } else if (!c.client_closes) {
                co_await asio::async_write(sock, asio::buffer(kClose), asio::use_awaitable);
            }
            std::vector<char> buf(256);
            bool answered = false;
            for (;;) {
                auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
                if (ec) break;
                if (c.peer_answers_close && !answered) {
                    answered = true;
                    co_await asio::async_write(sock, asio::buffer(kClose), asio::use_awaitable);
                }
            }
            tcp_end = Clock::now();
        }, asio::use_future);
        auto client = asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            auto bytes = co_await connect_client(io, port, kBound);
            boost::system::error_code ec;
            op_start = Clock::now();
            if (!c.client_closes) {
                // The peer's close message (or bad frame) ends the reads at once.
                std::string buf(8, '\0');
                EXPECT_EQ(co_await bytes->read_some(asio::buffer(buf), ec), 0u);
                EXPECT_EQ(bool(ec), c.peer_breaks_protocol) << ec.message();
                EXPECT_LT(Clock::now() - op_start, kBound / 2);
            }
            // As the multiplexer does when its connection has ended: close, and wait for the end.
            co_await bytes->shutdown_write(ec);
            op_end = Clock::now();
        }, asio::use_future);
        io.run();
        server.get();
        client.get();
        if (!c.peer_breaks_protocol) {
            EXPECT_GE(op_end - op_start, kBound - std::chrono::milliseconds(50));
        }
        EXPECT_LT(op_end - op_start, kBound + std::chrono::seconds(2));
        EXPECT_LT(tcp_end - op_start, kBound + std::chrono::seconds(2)) << "the TCP connection was not dropped";
    }
}

}  // namespace

namespace {

// ---- reads cancelled from another strand ----

// A WebSocket server that sends 8-byte messages counting up from 0, in small bursts with short
// pauses between them, until `stop`; then it closes the connection. Before each pause it waits
// until the reader has `taken` what was sent, so that the reads of the next burst wait for it
// (and cancels find them waiting) however the two sides' speeds compare.
asio::awaitable<void> count_up(PlainWebSocket& ws, const std::atomic<bool>& stop,
                               const std::atomic<std::uint64_t>& taken, std::uint64_t& sent) {
    std::minstd_rand rng(7);
    asio::steady_timer pause(ws.get_executor());
    ws.binary(true);
    while (!stop.load()) {
        const int burst = int(rng() % 3) + 1;
        for (int i = 0; i < burst; ++i) {
            unsigned char m[8];
            for (int k = 0; k < 8; ++k) m[k] = static_cast<unsigned char>(sent >> (56 - 8 * k));
            co_await ws.async_write(asio::buffer(m), asio::use_awaitable);
            ++sent;
        }
        while (taken.load() < sent * 8 && !stop.load()) {
            pause.expires_after(std::chrono::microseconds(20));
            co_await pause.async_wait(asio::use_awaitable);
        }
        pause.expires_after(std::chrono::microseconds(rng() % 200));
        co_await pause.async_wait(asio::use_awaitable);
    }
    co_await close_and_drain(ws);
}

struct CancelledRead {
    std::size_t n = 0;
    boost::system::error_code ec;
};

asio::awaitable<void> read_into(WsBytes& bytes, asio::mutable_buffer buf, CancelledRead& out) {
    out.n = co_await bytes.read_some(buf, out.ec);
}

// One read, started on the caller's strand (not the connection's) and cancelled `after` it began
// unless it has completed by then.
asio::awaitable<CancelledRead> read_cancelled_after(WsBytes& bytes, asio::mutable_buffer buf,
                                                    std::chrono::microseconds after) {
    CancelledRead result;
    auto reading = read_into(bytes, buf, result);
    auto cancelling = ostrad::test::run_cancelled_after(std::move(reading), after);
    const ostrad::test::CancelledOp op = co_await std::move(cancelling);
    if (op.threw) result.ec = asio::error::operation_aborted;  // cancelled before it began
    co_return result;
}

struct CancelStats {
    std::string got;  // the bytes of the completed reads, in order
    std::atomic<std::uint64_t> taken{0};  // their number, for the server
    int completed = 0, cancelled = 0;
};

asio::awaitable<void> read_with_random_cancels(WsBytes& bytes, int reads, std::atomic<bool>& stop,
                                               CancelStats& stats) {
    std::minstd_rand rng(11);
    std::string buf(12, '\0');  // not a multiple of the message size: reads end inside messages
    for (int i = 0; i < reads; ++i) {
        const auto after = std::chrono::microseconds(rng() % 150);
        const CancelledRead r = co_await read_cancelled_after(bytes, asio::buffer(buf), after);
        if (r.ec) {
            EXPECT_EQ(r.ec, asio::error::operation_aborted) << r.ec.message();
            EXPECT_EQ(r.n, 0u) << "a cancelled read takes nothing";
            ++stats.cancelled;
        } else {
            EXPECT_GT(r.n, 0u);
            stats.got.append(buf.data(), r.n);
            stats.taken = stats.got.size();
            ++stats.completed;
        }
    }
    stop = true;
    // The rest, up to the server's close.
    boost::system::error_code ec;
    while (const std::size_t n = co_await bytes.read_some(asio::buffer(buf), ec)) stats.got.append(buf.data(), n);
    EXPECT_FALSE(ec) << ec.message();
    co_await bytes.shutdown_write(ec);
}

asio::awaitable<void> serve_count_up(tcp::acceptor& acceptor, const std::atomic<bool>& stop,
                                     const std::atomic<std::uint64_t>& taken, std::uint64_t& sent) {
    auto ex = co_await asio::this_coro::executor;
    PlainWebSocket ws(co_await acceptor.async_accept(ex, asio::use_awaitable));
    co_await ws.async_accept(asio::use_awaitable);
    co_await count_up(ws, stop, taken, sent);
}

asio::awaitable<void> read_counted(asio::io_context& io, unsigned short port, int reads, std::atomic<bool>& stop,
                                   CancelStats& stats) {
    auto bytes = co_await connect_client(io, port);  // on a strand of its own
    co_await read_with_random_cancels(*bytes, reads, stop, stats);
}

}  // namespace

// Reads from a strand other than the connection's, cancelled at random moments while small
// messages stream in, on a runtime of several threads: a cancel never reaches an operation that
// has completed (run under the sanitizers: no use after free, no data race), a cancelled read
// takes nothing, and the completed reads together are the stream, in order.
TEST(WsBytes, ReadsCancelledFromAnotherStrandLoseNothing) {
    constexpr int kReads = 4000;
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto port = acceptor.local_endpoint().port();
    std::atomic<bool> stop{false};
    std::uint64_t sent = 0;
    CancelStats stats;

    run_on_four_threads(io, serve_count_up(acceptor, stop, stats.taken, sent),
                        read_counted(io, port, kReads, stop, stats));

    std::printf("%d reads completed, %d cancelled; %llu messages sent\n", stats.completed, stats.cancelled,
                static_cast<unsigned long long>(sent));
    EXPECT_GT(stats.completed, 0);
    EXPECT_GT(stats.cancelled, 0);
    ASSERT_EQ(stats.got.size(), sent * 8) << "every byte sent was read once";
    for (std::uint64_t i = 0; i < sent; ++i) {
        std::uint64_t v = 0;
        for (int k = 0; k < 8; ++k) v = v << 8 | static_cast<unsigned char>(stats.got[8 * i + k]);
        if (v != i) {
            ADD_FAILURE() << "message " << i << " read as " << v;
            break;
        }
    }
}

namespace {

// ---- writes cancelled from another strand ----

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

struct CancelledWrite {
    boost::system::error_code ec;
    bool cancel_fired = false;  // the cancel was emitted before the write had completed
    bool threw = false;
};

asio::awaitable<void> write_into(WsBytes& bytes, asio::const_buffer buf, boost::system::error_code& ec) {
    co_await asio::this_coro::throw_if_cancelled(false);  // this caller takes cancellation as a value
    co_await bytes.write_all(buf, ec);
}

// One write, started on the caller's strand (not the connection's) and cancelled `after` it began
// unless it has completed by then. A write that does not end within 5 s of its cancel is stuck.
asio::awaitable<CancelledWrite> write_cancelled_after(WsBytes& bytes, asio::const_buffer buf,
                                                      std::chrono::microseconds after) {
    CancelledWrite result;
    auto writing = write_into(bytes, buf, result.ec);
    auto cancelling = ostrad::test::run_cancelled_after(std::move(writing), after);
    const ostrad::test::CancelledOp op = co_await std::move(cancelling);
    result.cancel_fired = op.cancel_fired;
    result.threw = op.threw;
    co_return result;
}

struct WriteCancelStats {
    int attempts = 0, cancels = 0, aborted = 0, completed = 0, broken = 0, connections = 0;
    std::vector<std::string> faults;
};

// One connection: writes of random sizes (up to twice the adapter's write chunk), each cancelled
// after a random delay, until the connection breaks or 60 have gone; then the write after it and
// the close, each timed. Reads go on meanwhile, so that the peer's pings are seen (and answered)
// all along.
asio::awaitable<void> cancel_writes_on_one_connection(asio::io_context& io, unsigned short port, std::minstd_rand& rng,
                                                      const std::string& data, WriteCancelStats& stats) {
    using Clock = std::chrono::steady_clock;
    auto bytes = co_await connect_client(io, port, std::chrono::seconds(10));  // on a strand of its own
    ++stats.connections;
    auto fault = [&stats](std::string text) { stats.faults.push_back(std::move(text)); };
    auto writes = [&]() -> asio::awaitable<void> {
        bool broken = false;
        for (int i = 0; i < 60 && !broken; ++i) {
            const std::size_t size = 1 + rng() % (2 * 256 * 1024);
            const auto after = std::chrono::microseconds(rng() % 200);
            const CancelledWrite w = co_await write_cancelled_after(*bytes, asio::buffer(data.data(), size), after);
            ++stats.attempts;
            if (w.cancel_fired) ++stats.cancels;
            if (w.threw) fault("a write threw instead of failing");
            if (w.ec == asio::error::in_progress) fault("a write found the write side taken: the link is jammed");
            if (w.threw || w.ec == asio::error::in_progress) break;
            if (!w.ec) {
                ++stats.completed;
            } else if (w.ec == asio::error::operation_aborted) {
                ++stats.aborted;
            } else if (w.ec == asio::error::broken_pipe) {
                broken = true;
            } else {
                fault("a write failed with " + w.ec.message());
                break;
            }
        }
        if (broken) {
            ++stats.broken;
            // A write cut short ended the connection: later writes fail at once, as on a broken pipe.
            boost::system::error_code ec;
            const auto start = Clock::now();
            co_await bytes->write_all(asio::buffer(data.data(), 10), ec);
            if (ec != asio::error::broken_pipe) fault("a write after the break failed with " + ec.message());
            if (Clock::now() - start > std::chrono::seconds(1)) fault("a write after the break took long");
        }
        boost::system::error_code ec;
        const auto start = Clock::now();
        co_await bytes->shutdown_write(ec);
        if (Clock::now() - start > std::chrono::seconds(2)) fault("the close took until its deadline");
        if (!broken && ec) fault("the close of an intact connection failed with " + ec.message());
    };
    auto reads = [&]() -> asio::awaitable<void> {
        std::string buf(256, '\0');
        boost::system::error_code ec;
        while (co_await bytes->read_some(asio::buffer(buf), ec) > 0) {
        }
    };
    auto both = writes() && reads();
    auto bounded = std::move(both) || sleep_for(std::chrono::seconds(20));
    if ((co_await std::move(bounded)).index() == 1) fault("the connection did not end");
}

// The peer: reads every message, pinging every 50 µs meanwhile, until the client ends the
// connection; then the next one, until `stop`.
asio::awaitable<void> serve_pinging_reader(tcp::acceptor& acceptor, const std::atomic<bool>& stop) {
    auto ex = co_await asio::this_coro::executor;
    while (!stop.load()) {
        auto [aec, sock] = co_await acceptor.async_accept(ex, asio::as_tuple(asio::use_awaitable));
        if (aec) co_return;
        PlainWebSocket ws(std::move(sock));
        auto [hec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
        if (hec) continue;
        ws.read_message_max(0);
        bool reading = true;
        auto reader = [&]() -> asio::awaitable<void> {
            beast::flat_buffer buf;
            for (;;) {
                buf.clear();
                auto [ec, n] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
                if (ec) break;
            }
            reading = false;
        };
        auto pinger = [&]() -> asio::awaitable<void> {
            asio::steady_timer t(ex);
            while (reading) {
                t.expires_after(std::chrono::microseconds(50));
                co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
                if (!reading) break;
                auto [ec] = co_await ws.async_ping({}, asio::as_tuple(asio::use_awaitable));
                if (ec) break;
            }
        };
        auto both = reader() && pinger();
        co_await std::move(both);
    }
}

}  // namespace

// Writes from a strand other than the connection's, cancelled at random moments (before they
// begin, while their bytes go out, as they complete) while the peer pings every 50 µs, on a
// runtime of several threads: a cancel is an error value, never an exception; the link is never
// jammed (no write finds the write side taken, the pings stay answered); a write cut short ends
// the connection, so that the next write fails with broken_pipe; and the close returns at once,
// not at its deadline.
TEST(WsBytes, WritesCancelledFromAnotherStrandNeverJamTheLink) {
    constexpr int kCancels = 300;
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto port = acceptor.local_endpoint().port();
    std::atomic<bool> stop{false};
    WriteCancelStats stats;
    const std::string data(2 * 256 * 1024, 'w');

    auto clients = [&]() -> asio::awaitable<void> {
        std::minstd_rand rng(23);
        while (stats.cancels < kCancels && stats.faults.empty() && stats.connections < 1000)
            co_await cancel_writes_on_one_connection(io, port, rng, data, stats);
        stop = true;
        acceptor.cancel();
    };
    run_on_four_threads(io, serve_pinging_reader(acceptor, stop), clients());

    std::printf("%d connections, %d writes: %d cancels fired, %d completed, %d aborted, %d connections cut\n",
                stats.connections, stats.attempts, stats.cancels, stats.completed, stats.aborted, stats.broken);
    std::string faults;
    for (const auto& f : stats.faults) faults += "\n  " + f;
    EXPECT_TRUE(stats.faults.empty()) << "faults:" << faults;
    EXPECT_GE(stats.cancels, kCancels);
    EXPECT_GT(stats.broken, 0) << "no write was cut short";
}

// The TLS layer's write-behind transport dropped (with its connection) while the socket is part-way
// through the bytes it took: the rest of the flush must not run on the socket it owned. The peer
// reads nothing and the send buffer is small: the socket takes part of the bytes at once, and the
// completion of that part is queued when the transport goes.
TEST(WsTransport, DroppedWhileItsWriteBehindIsPartWayTouchesNothingOfItsSocket) {
    using Transport = ostrad::tunnel::WsTransport<beast::tcp_stream, true>;
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto t = std::make_unique<Transport>(io.get_executor());
    t->next_layer().socket().open(tcp::v4());
    t->next_layer().socket().set_option(asio::socket_base::send_buffer_size(4096));
    t->next_layer().socket().connect(acceptor.local_endpoint());
    tcp::socket peer = acceptor.accept();

    // Well over what the write-behind takes at once: the write is done once its bytes are on
    // their way, and the socket takes part of them in the same call.
    const std::string data(4 * 1024 * 1024, 'x');
    std::vector<boost::system::error_code> results;
    t->async_write_some(asio::buffer(data), [&](boost::system::error_code ec, std::size_t) { results.push_back(ec); });
    t.reset();
    io.run();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0]);
}
