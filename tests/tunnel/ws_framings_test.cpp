// Every framing that RFC 6455 lets a relay use, played by a raw server that writes the bytes
// itself (no WebSocket library on its side), over ws and over wss, against the daemon's WebSocket
// adapter: fragments of every size (empty ones first, between and last), control frames between
// fragments and right behind a message (in the same socket write, in a write of their own, in the
// TLS record that ends the message), empty and text messages, close frames, one byte per write.
//
// Each case is a script of socket writes with checkpoints: at a checkpoint the server sends
// nothing more until the client has read every binary byte sent so far, so a message that the
// adapter holds back until some later data arrives fails the case instead of passing slowly.
#include "common/tls.hpp"
#include "tunnel/detail/ws_frames.hpp"
#include "tunnel/detail/wsbytes_beast.hpp"
#include "tunnel/detail/yamux_wire.hpp"
#include "tunnel/mux.hpp"
#include "support/cancel_after.hpp"
#include "support/test_certs.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using boost::system::error_code;
using namespace ostrad::tunnel;
using namespace std::chrono_literals;

// How long a checkpoint waits for the client: generous, so that a busy machine cannot fail it;
// a message held back until later data arrives never comes at all, since the script sends none.
constexpr auto kCheckpointBound = 10s;

constexpr std::uint8_t kCont = ws_opcode::kContinuation, kText = ws_opcode::kText, kBin = ws_opcode::kBinary,
                       kClose = ws_opcode::kClose, kPing = ws_opcode::kPing, kPong = ws_opcode::kPong;

// One frame as a server writes it (unmasked), its length in the shortest form.
std::string raw_frame(bool fin, std::uint8_t opcode, std::string_view payload) {
    std::string f;
    f += char((fin ? 0x80 : 0) | opcode);
    const std::uint64_t n = payload.size();
    if (n < 126) {
        f += char(n);
    } else if (n <= 0xffff) {
        f += char(126);
        f += char(n >> 8);
        f += char(n);
    } else {
        f += char(127);
        for (int i = 7; i >= 0; --i) f += char(n >> (8 * i));
    }
    f += payload;
    return f;
}

std::string pattern(std::size_t n, int seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = char(i * 31 + seed * 7 + i / 251);
    return s;
}

// The server's side of a case: socket writes, each with the number of binary bytes the client
// must have read once it is written (a checkpoint), and the bytes the client must read in all.
struct Script {
    std::vector<std::string> writes;
    std::vector<std::optional<std::size_t>> checkpoints;
    std::string want;
    std::string pending;  // the write being put together
    bool closes = false;  // the script ends with the server's close frame

    Script& frame(bool fin, std::uint8_t op, std::string_view payload) {
        pending += raw_frame(fin, op, payload);
        return *this;
    }
    // A fragment or a whole message of a binary message: its payload is part of the stream.
    Script& data(bool fin, std::uint8_t op, std::string_view payload) {
        want += payload;
        return frame(fin, op, payload);
    }
    Script& bin(std::string_view payload) { return data(true, kBin, payload); }
    Script& raw(std::string_view bytes) {
        pending += bytes;
        return *this;
    }
    Script& close(std::optional<std::uint16_t> code) {
        std::string payload;
        if (code) payload = {char(*code >> 8), char(*code & 0xff)};
        if (code) payload += "bye";
        closes = true;
        return frame(true, kClose, payload);
    }
    // Ends the socket write being put together.
    Script& write() {
        if (!pending.empty()) {
            writes.push_back(std::move(pending));
            checkpoints.emplace_back();
            pending.clear();
        }
        return *this;
    }
    // Ends the write, and waits until the client has read everything sent so far.
    Script& check() {
        write();
        checkpoints.back() = want.size();
        return *this;
    }
};

struct Case {
    const char* name;
    std::function<void(Script&)> build;
};

const std::string k16 = pattern(16384, 1);

const Case kCases[] = {
    {"empty fragments first, between and last",
     [](Script& s) {
         s.data(false, kBin, "").data(false, kCont, "ab").data(false, kCont, "").data(false, kCont, "c")
             .data(true, kCont, "").check();
     }},
    {"fragments of 1, 7, 1,000 and 16 KiB bytes",
     [](Script& s) {
         s.data(false, kBin, "a").data(false, kCont, "bcdefgh").data(false, kCont, pattern(1000, 2))
             .data(true, kCont, k16).check();
     }},
    {"an empty final fragment after the earlier ones were read",
     [](Script& s) {
         s.data(false, kBin, pattern(1000, 3)).data(false, kCont, "xyz").check();
         s.data(true, kCont, "").write();
         s.bin("next").check();
     }},
    {"an empty final fragment alone after a large first one",
     [](Script& s) {
         s.data(false, kBin, k16).check();
         s.data(true, kCont, "").check();
         s.bin("after").check();
     }},
    {"ping and pong between fragments",
     [](Script& s) {
         s.data(false, kBin, "ab").frame(true, kPing, "p1").data(false, kCont, "cd").write();
         s.frame(true, kPong, "q").check();
         s.data(true, kCont, "ef").check();
     }},
    {"ping right behind a 16 KiB message, same write",
     [](Script& s) { s.bin(k16).frame(true, kPing, "").check(); }},
    {"pong right behind a 16 KiB message, same write",
     [](Script& s) { s.bin(k16).frame(true, kPong, "x").check(); }},
    {"ping right behind a 16 KiB message, a write of its own",
     [](Script& s) { s.bin(k16).write().frame(true, kPing, "z").check(); }},
    {"ping in the write (TLS record) that ends a message",
     [](Script& s) {
         const std::string f = raw_frame(true, kBin, k16);
         s.want += k16;
         s.raw(f.substr(0, 9000)).write();
         s.raw(f.substr(9000)).frame(true, kPing, "tail").check();
     }},
    {"the next frame's first header byte behind a message",
     [](Script& s) {
         const std::string next = raw_frame(true, kBin, "second");
         s.bin(k16).raw(next.substr(0, 1)).check();
         s.want += "second";
         s.raw(next.substr(1)).check();
     }},
    {"many 16 KiB messages in one write, then a ping and half a header",
     [](Script& s) {
         for (int i = 0; i < 12; ++i) s.bin(pattern(16384, 10 + i));
         s.frame(true, kPing, "").raw(std::string("\x82", 1)).check();
         s.want += "!";
         s.raw(std::string("\x01!", 2)).check();
     }},
    {"empty and text messages between binary ones",
     [](Script& s) {
         s.bin("ab").bin("").frame(true, kText, "text is not part of the stream").check();
         s.frame(false, kText, "te").frame(true, kPing, "").frame(true, kCont, "xt").bin("cd").check();
         // UTF-8 text whose characters of 2, 3 and 4 bytes are split between fragments.
         std::string text;
         for (int i = 0; i < 150; ++i) text += "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
         s.frame(false, kText, "").frame(false, kCont, text.substr(0, 2)).frame(false, kCont, text.substr(2, 4))
             .frame(true, kPing, "").frame(false, kCont, text.substr(6, 993)).frame(true, kCont, text.substr(999))
             .bin("").check();
     }},
    {"one byte per socket write",
     [](Script& s) {
         Script whole;
         whole.data(false, kBin, "he").frame(true, kPing, "p").data(false, kCont, "").data(true, kCont, "llo")
             .bin(pattern(300, 5)).frame(true, kText, "t").bin("").bin("!");
         for (char c : whole.pending) s.raw(std::string(1, c)).write();
         s.want = whole.want;
         s.check();
     }},
    {"close with a status code; what follows it is not read",
     [](Script& s) { s.bin("x").close(1000).frame(true, kBin, "after the close").check(); }},
    {"close without a status code",
     [](Script& s) { s.bin(k16).check().close(std::nullopt).check(); }},
    {"close with the highest code an application may use",
     [](Script& s) { s.bin("y").close(4999).check(); }},
};

// ---- the raw server ----

// The client's frames as the server reads them: opcode and unmasked payload, in order.
struct ClientFrame {
    std::uint8_t opcode;
    bool fin;
    std::string payload;
};

// Parses the complete masked frames at the front of `in` into `out`, removing them.
void parse_client_frames(std::string& in, std::vector<ClientFrame>& out) {
    for (;;) {
        if (in.size() < 2) return;
        const auto* p = reinterpret_cast<const unsigned char*>(in.data());
        EXPECT_TRUE(p[1] & 0x80) << "a client masks every frame";
        std::uint64_t len = p[1] & 0x7f;
        std::size_t head = 2;
        if (len == 126) head += 2;
        if (len == 127) head += 8;
        head += 4;
        if (in.size() < head) return;
        if (len == 126) len = std::uint64_t(p[2]) << 8 | p[3];
        if (len == 127) {
            len = 0;
            for (int i = 0; i < 8; ++i) len = len << 8 | p[2 + i];
        }
        if (in.size() < head + len) return;
        ClientFrame f{std::uint8_t(p[0] & 0x0f), (p[0] & 0x80) != 0, in.substr(head, len)};
        for (std::size_t i = 0; i < len; ++i) f.payload[i] = char(f.payload[i] ^ p[head - 4 + (i & 3)]);
        out.push_back(std::move(f));
        in.erase(0, head + len);
    }
}

// The server's connection: plain TCP or TLS over it, read and written byte for byte.
struct RawConn {
    tcp::socket* plain = nullptr;
    asio::ssl::stream<tcp::socket>* tls = nullptr;

    asio::awaitable<void> write(std::string_view bytes) {
        if (tls) {
            co_await asio::async_write(*tls, asio::buffer(bytes), asio::use_awaitable);
        } else {
            co_await asio::async_write(*plain, asio::buffer(bytes), asio::use_awaitable);
        }
    }
    asio::awaitable<std::size_t> read_some(std::string& buf, error_code& ec) {
        char chunk[65536];
        std::size_t n = 0;
        if (tls) {
            std::tie(ec, n) = co_await tls->async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        } else {
            std::tie(ec, n) = co_await plain->async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        }
        buf.append(chunk, n);
        co_return n;
    }
    tcp::socket& socket() { return tls ? tls->next_layer() : *plain; }
};

// Reads the client's upgrade request and accepts it.
asio::awaitable<void> raw_upgrade(RawConn& conn) {
    std::string request;
    error_code ec;
    while (request.find("\r\n\r\n") == std::string::npos) {
        if (co_await conn.read_some(request, ec) == 0 || ec) throw boost::system::system_error(ec, "upgrade request");
    }
    EXPECT_EQ(request.find("\r\n\r\n") + 4, request.size()) << "the client sent bytes after its request";
    const auto pos = request.find("Sec-WebSocket-Key: ");
    const std::string key = request.substr(pos + 19, request.find("\r\n", pos) - pos - 19);
    beast::websocket::detail::sec_ws_accept_type accept;
    beast::websocket::detail::make_sec_ws_accept(accept, key);
    const std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Accept: " + std::string(accept.data(), accept.size()) + "\r\n\r\n";
    co_await conn.write(reply);
}

struct TlsContexts {
    asio::ssl::context client{asio::ssl::context::tls_client};
    asio::ssl::context server{asio::ssl::context::tls_server};
    TlsContexts() { ostrad::test::configure_test_tls(client.native_handle(), server.native_handle()); }
};

TlsContexts& tls_contexts() {
    static TlsContexts contexts;
    return contexts;
}

// The daemon's WebSocket client on 127.0.0.1:`port`, set up as the relay link sets it up; with
// `send_buffer`, its socket's send buffer is that small (so that a peer that stops reading holds
// its writes after a few KiB, not after the megabytes the system would let it grow to).
asio::awaitable<std::unique_ptr<WsBytes>> connect_client(asio::io_context& io, unsigned short port, bool secure,
                                                         int send_buffer = 0) {
    const tcp::endpoint server(asio::ip::address_v4::loopback(), port);
    auto prepare = [send_buffer](tcp::socket& sock) {
        if (send_buffer == 0) return;
        sock.open(tcp::v4());
        sock.set_option(asio::socket_base::send_buffer_size(send_buffer));
    };
    if (!secure) {
        PlainWebSocket ws(asio::make_strand(io));
        prepare(beast::get_lowest_layer(ws).socket());
        co_await beast::get_lowest_layer(ws).async_connect(server, asio::use_awaitable);
        apply_ws_settings(ws);
        co_await ws.async_handshake("127.0.0.1", "/", asio::use_awaitable);
        co_return make_ws_bytes(std::move(ws));
    }
    TlsWebSocket ws(asio::make_strand(io), tls_contexts().client);
    prepare(beast::get_lowest_layer(ws).socket());
    co_await beast::get_lowest_layer(ws).async_connect(server, asio::use_awaitable);
    auto& tls = ws.next_layer().next_layer();
    if (auto h = ostrad::tls::set_peer_host(tls.native_handle(), "localhost"); !h) throw std::runtime_error(h.error());
    co_await tls.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    apply_ws_settings(ws);
    co_await ws.async_handshake("localhost", "/", asio::use_awaitable);
    co_return make_ws_bytes(std::move(ws));
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// `count` raw servers on loopback (TLS when `secure`, each socket with a receive buffer of
// `receive_buffer` bytes when given) and as many clients, all at once on `threads` threads:
// `serve(conn, i)` runs for the i-th connection accepted once its upgrade is done, `client(port,
// i)` for each client. Each server and each client runs on a strand of its own.
void with_raw_servers(bool secure, int count, int receive_buffer,
                      std::function<asio::awaitable<void>(RawConn&, int)> serve,
                      std::function<asio::awaitable<void>(asio::io_context&, unsigned short, int)> client,
                      int threads = 1) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    if (receive_buffer) acceptor.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    const auto port = acceptor.local_endpoint().port();
    auto one = [&](tcp::socket sock, int i) -> asio::awaitable<void> {
        sock.set_option(tcp::no_delay(true));
        RawConn conn;
        std::optional<asio::ssl::stream<tcp::socket>> tls;
        if (secure) {
            tls.emplace(std::move(sock), tls_contexts().server);
            co_await tls->async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
            conn.tls = &*tls;
        } else {
            conn.plain = &sock;
        }
        co_await raw_upgrade(conn);
        co_await serve(conn, i);
    };
    std::vector<std::future<void>> done;
    auto accept_all = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < count; ++i) {
            auto strand = asio::make_strand(io);
            tcp::socket sock = co_await acceptor.async_accept(strand, asio::use_awaitable);
            done.push_back(asio::co_spawn(strand, one(std::move(sock), i), asio::use_future));
        }
    };
    auto accepting = asio::co_spawn(io, accept_all(), asio::use_future);
    for (int i = 0; i < count; ++i)
        done.push_back(asio::co_spawn(asio::make_strand(io), client(io, port, i), asio::use_future));
    std::vector<std::thread> runners;
    for (int t = 1; t < threads; ++t) runners.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& r : runners) r.join();
    accepting.get();
    for (auto& d : done) d.get();
}

asio::awaitable<void> connect_and_run(asio::io_context& io, unsigned short port, bool secure,
                                      const std::function<asio::awaitable<void>(WsBytes&)>& client) {
    auto bytes = co_await connect_client(io, port, secure);
    co_await client(*bytes);
}

// One raw server and the daemon's client connected to it running `client`.
void with_raw_server(bool secure, std::function<asio::awaitable<void>(RawConn&)> serve,
                     std::function<asio::awaitable<void>(WsBytes&)> client) {
    with_raw_servers(
        secure, 1, 0, [&serve](RawConn& conn, int) { return serve(conn); },
        [&](asio::io_context& io, unsigned short port, int) { return connect_and_run(io, port, secure, client); });
}

// Reads until the client drops TCP, collecting its frames when `frames` is given.
asio::awaitable<void> read_until_client_ends(RawConn& conn, std::vector<ClientFrame>* frames) {
    std::string in;
    for (;;) {
        error_code ec;
        if (frames) {
            co_await conn.read_some(in, ec);
            parse_client_frames(in, *frames);
        } else {
            char sink[4096];
            std::tie(ec, std::ignore) =
                co_await conn.socket().async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        }
        if (ec) co_return;
    }
}

struct Params {
    bool secure;
    std::size_t chunk;  // the client's read size
};

class WsFramings : public testing::TestWithParam<Params> {};

}  // namespace

TEST_P(WsFramings, EveryLegalFramingIsReadOnceAndAtOnce) {
    const Params params = GetParam();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Script script;
        c.build(script);
        script.write();
        std::string got;
        bool client_end = false;
        error_code client_ec;
        std::vector<ClientFrame> from_client;
        with_raw_server(
            params.secure,
            [&](RawConn& conn) -> asio::awaitable<void> {
                // The client's frames (pongs, its close frame) are read all along, so that its
                // writes never wait for this side.
                std::string in;
                bool client_closed = false;
                auto read_client = [&]() -> asio::awaitable<void> {
                    for (;;) {
                        error_code ec;
                        co_await conn.read_some(in, ec);
                        parse_client_frames(in, from_client);
                        if (ec) co_return;
                        if (!from_client.empty() && from_client.back().opcode == kClose) client_closed = true;
                        // The client waits for this side to end TCP after the closing handshake.
                        if (client_closed) {
                            error_code ignored;
                            conn.socket().close(ignored);
                            co_return;
                        }
                    }
                };
                auto play = [&]() -> asio::awaitable<void> {
                    for (std::size_t i = 0; i < script.writes.size(); ++i) {
                        co_await conn.write(script.writes[i]);
                        if (!script.checkpoints[i]) continue;
                        const std::size_t expect = *script.checkpoints[i];
                        const auto deadline = std::chrono::steady_clock::now() + kCheckpointBound;
                        while (got.size() < expect && std::chrono::steady_clock::now() < deadline) co_await sleep_for(1ms);
                        EXPECT_EQ(got.size(), expect) << "at write " << i << ": the client has not read a message "
                                                      << "that is complete (or read more than was sent)";
                        if (got.size() < expect) {  // stalled: end the case here
                            error_code ignored;
                            conn.socket().close(ignored);
                            co_return;
                        }
                    }
                    if (!script.closes) {
                        const std::string close = raw_frame(true, kClose, "");
                        co_await conn.write(close);
                    }
                };
                auto both = play() && read_client();
                co_await std::move(both);
            },
            [&](WsBytes& bytes) -> asio::awaitable<void> {
                std::string buf(params.chunk, '\0');
                for (;;) {
                    const std::size_t n = co_await bytes.read_some(asio::buffer(buf), client_ec);
                    if (client_ec || n == 0) break;
                    got.append(buf.data(), n);
                }
                client_end = true;
                error_code ignored;
                co_await bytes.shutdown_write(ignored);
            });
        EXPECT_FALSE(client_ec) << client_ec.message();
        EXPECT_TRUE(client_end);
        EXPECT_EQ(got.size(), script.want.size());
        EXPECT_TRUE(got == script.want) << "the bytes read differ from the binary payloads sent";
        // What the client sent: pongs, then its close frame, nothing after it.
        ASSERT_FALSE(from_client.empty());
        EXPECT_EQ(from_client.back().opcode, kClose);
        for (std::size_t i = 0; i + 1 < from_client.size(); ++i) EXPECT_EQ(from_client[i].opcode, kPong);
    }
}

INSTANTIATE_TEST_SUITE_P(All, WsFramings,
                         testing::Values(Params{false, 65536}, Params{false, 5}, Params{true, 65536},
                                         Params{true, 5}),
                         [](const testing::TestParamInfo<Params>& info) {
                             return std::string(info.param.secure ? "Wss" : "Ws") + "Reads" +
                                    std::to_string(info.param.chunk);
                         });

// The same framings after our close frame: the relay starts its script once our close frame is
// in, then sends its own. Whatever the framing (fragments, empty final fragments, pings between
// fragments, text split inside characters), the closing handshake ends cleanly: the close
// succeeds, our close frame is all we send (no pong follows it), and reads get a prefix of the
// stream, then the end. A read comes either once the close is over (every payload was dropped
// meanwhile), or while the close is under way, a moment after the relay's first write (which
// nobody read) and before the rest of the script.
namespace {

struct DrainRun {
    bool read_across = false;  // the read comes while the close is under way
    bool first_written = false;
    bool reading = false;
    error_code close_ec, read_ec;
    std::string got;
    std::vector<ClientFrame> from_client;
};

asio::awaitable<void> relay_after_our_close(RawConn& conn, const Script& script, DrainRun& run) {
    std::string in;
    error_code ec;
    while (!ec && (run.from_client.empty() || run.from_client.back().opcode != kClose)) {
        co_await conn.read_some(in, ec);
        parse_client_frames(in, run.from_client);
    }
    if (ec) co_return;
    for (std::size_t i = 0; i < script.writes.size(); ++i) {
        co_await conn.write(script.writes[i]);
        if (i > 0 || !run.read_across) continue;
        run.first_written = true;
        const auto deadline = std::chrono::steady_clock::now() + kCheckpointBound;
        while (!run.reading && std::chrono::steady_clock::now() < deadline) co_await sleep_for(1ms);
    }
    if (!script.closes) {
        const std::string close = raw_frame(true, kClose, "");
        co_await conn.write(close);
    }
    // The closing handshake is over: this side ends TCP, and reads on to the client's end of it.
    conn.socket().shutdown(tcp::socket::shutdown_send, ec);
    auto bounded = read_until_client_ends(conn, &run.from_client) || sleep_for(kCheckpointBound);
    co_await std::move(bounded);
}

asio::awaitable<void> read_rest(WsBytes& bytes, DrainRun& run) {
    run.reading = true;
    std::string buf(5, '\0');
    while (const std::size_t n = co_await bytes.read_some(asio::buffer(buf), run.read_ec)) run.got.append(buf.data(), n);
}

asio::awaitable<void> close_then_read(WsBytes& bytes, DrainRun& run) {
    if (!run.read_across) {
        co_await bytes.shutdown_write(run.close_ec);
        co_await read_rest(bytes, run);
        co_return;
    }
    auto read_across = [&]() -> asio::awaitable<void> {
        const auto deadline = std::chrono::steady_clock::now() + kCheckpointBound;
        while (!run.first_written && std::chrono::steady_clock::now() < deadline) co_await sleep_for(1ms);
        co_await sleep_for(20ms);  // the first write arrives meanwhile, with no read waiting
        co_await read_rest(bytes, run);
    };
    auto both = bytes.shutdown_write(run.close_ec) && read_across();
    co_await std::move(both);
}

}  // namespace

TEST(WsFramingsAfterOurClose, EveryLegalFramingEndsTheReadsAndTheCloseCleanly) {
    for (const bool secure : {false, true}) {
        for (const bool read_across : {false, true}) {
            for (const Case& c : kCases) {
                SCOPED_TRACE(std::string(secure ? "wss: " : "ws: ") + c.name +
                             (read_across ? " (a read across the close)" : " (a read after the close)"));
                Script script;
                c.build(script);
                script.write();
                DrainRun run;
                run.read_across = read_across;
                with_raw_server(
                    secure, [&](RawConn& conn) { return relay_after_our_close(conn, script, run); },
                    [&run](WsBytes& bytes) { return close_then_read(bytes, run); });
                EXPECT_FALSE(run.close_ec) << run.close_ec.message();
                EXPECT_FALSE(run.read_ec) << run.read_ec.message();
                EXPECT_TRUE(script.want.starts_with(run.got)) << "a read got bytes after a gap";
                ASSERT_EQ(run.from_client.size(), 1u) << "our close frame is all we send";
                EXPECT_EQ(run.from_client[0].opcode, kClose);
            }
        }
    }
}

// A relay that breaks the rules, or whose connection ends in the middle of a frame or a message:
// the client reads what came before, then the error (once), and answers a violation with its own
// close frame carrying the status code that names it.

namespace {

// How the server leaves the connection once its script is written.
enum class Leave {
    AfterClientClose,  // reads on until the client, having sent its close frame, drops TCP
    CutTcp,            // ends TCP (over wss without TLS's own end)
    CutAfterTlsEnd,    // wss: TLS's own end (close_notify), then TCP
};

struct BadCase {
    const char* name;
    std::function<void(Script&)> build;
    Leave leave;
    error_code want_error;                    // what the client's read reports after the bytes
    std::optional<std::uint16_t> want_close;  // the code of the client's close frame; none: it sends none
};

const BadCase kBadCases[] = {
    {"the connection ends inside a frame's payload",
     [](Script& s) {
         s.bin("ab");
         const std::string f = raw_frame(true, kBin, "cdefghij");
         s.raw(f.substr(0, 6)).want += "cdef";
     },
     Leave::CutTcp, asio::ssl::error::stream_truncated, std::nullopt},
    {"the connection ends inside a frame header",
     [](Script& s) { s.bin("ab").raw(raw_frame(true, kBin, std::string(300, 'x')).substr(0, 3)); },
     Leave::CutTcp, asio::ssl::error::stream_truncated, std::nullopt},
    {"the connection ends between two fragments of a message",
     [](Script& s) { s.data(false, kBin, "abc").frame(true, kPing, "p"); },
     Leave::CutTcp, asio::ssl::error::stream_truncated, std::nullopt},
    {"a text message that is not UTF-8",
     [](Script& s) { s.bin("ab").frame(true, kText, "ok \xff"); },
     Leave::AfterClientClose, beast::websocket::error::bad_frame_payload, 1007},
    {"a character split between fragments that is not UTF-8",
     [](Script& s) { s.bin("ab").frame(false, kText, "\xe2\x82").frame(true, kCont, "("); },
     Leave::AfterClientClose, beast::websocket::error::bad_frame_payload, 1007},
    {"a text message that ends inside a character",
     [](Script& s) { s.bin("ab").frame(false, kText, "x\xf0\x9f").frame(true, kPing, "").frame(true, kCont, "\x98"); },
     Leave::AfterClientClose, beast::websocket::error::bad_frame_payload, 1007},
    {"close code 5000",
     [](Script& s) { s.bin("ab").frame(true, kClose, std::string("\x13\x88", 2)); },
     Leave::AfterClientClose, beast::websocket::error::bad_close_code, 1002},
};

// One run of a bad case: the server's script and how it leaves, and what the client saw.
struct BadRun {
    Script script;
    Leave leave = Leave::CutTcp;
    std::string got;
    error_code client_ec;
    int errors = 0;
    std::vector<ClientFrame> from_client;
};

asio::awaitable<void> play_bad(RawConn& conn, BadRun& run) {
    for (const auto& w : run.script.writes) co_await conn.write(w);
    if (run.leave == Leave::CutAfterTlsEnd) {
        // Sends close_notify, then waits for the client's, which ends once the client drops TCP
        // instead: then the connection is over.
        co_await conn.tls->async_shutdown(asio::as_tuple(asio::use_awaitable));
        co_return;
    }
    if (run.leave == Leave::CutTcp) {
        error_code ignored;
        conn.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
    // A client that never ends the connection fails the case instead of hanging it.
    auto* frames = run.leave == Leave::AfterClientClose ? &run.from_client : nullptr;
    auto bounded = read_until_client_ends(conn, frames) || sleep_for(kCheckpointBound);
    co_await std::move(bounded);
    error_code ignored;
    conn.socket().close(ignored);
}

asio::awaitable<void> read_bad(WsBytes& bytes, BadRun& run) {
    std::string buf(64, '\0');
    for (int i = 0; i < 100; ++i) {
        error_code ec;
        const std::size_t n = co_await bytes.read_some(asio::buffer(buf), ec);
        if (ec) {
            run.client_ec = ec;
            ++run.errors;
        }
        if (n == 0 && !ec) break;
        run.got.append(buf.data(), n);
    }
    error_code ignored;
    co_await bytes.shutdown_write(ignored);
}

}  // namespace

TEST(WsFramingsBad, ReadsEndWithTheErrorAndAViolationIsAnswered) {
    for (const bool secure : {false, true}) {
        for (const BadCase& c : kBadCases) {
            for (const Leave leave : {c.leave, Leave::CutAfterTlsEnd}) {
                if (leave == Leave::CutAfterTlsEnd && (!secure || c.leave != Leave::CutTcp)) continue;
                SCOPED_TRACE(std::string(secure ? "wss: " : "ws: ") + c.name +
                             (leave == Leave::CutAfterTlsEnd ? " (after TLS's end)" : ""));
                BadRun run;
                run.leave = leave;
                c.build(run.script);
                run.script.write();
                with_raw_server(
                    secure, [&run](RawConn& conn) { return play_bad(conn, run); },
                    [&run](WsBytes& bytes) { return read_bad(bytes, run); });
                EXPECT_EQ(run.got, run.script.want);
                EXPECT_EQ(run.client_ec, c.want_error) << run.client_ec.message();
                EXPECT_EQ(run.errors, 1) << "the error is reported once, then the end";
                if (c.want_close) {
                    ASSERT_FALSE(run.from_client.empty());
                    EXPECT_EQ(run.from_client.back().opcode, kClose);
                    const std::string code{char(*c.want_close >> 8), char(*c.want_close & 0xff)};
                    EXPECT_EQ(run.from_client.back().payload, code) << "the close frame's status code";
                }
            }
        }
    }
}

// A relay that floods the link with pings and reads slowly (64 KiB every 10 ms) gets its data
// at least at half the rate it gets without the pings: pongs and batches of messages take turns
// on the write side, and only the latest ping of those waiting gets its pong.
namespace {

struct FloodRun {
    bool flood = false;
    std::chrono::steady_clock::time_point until;
    bool stop = false;
    std::size_t data = 0;  // binary payload bytes the relay read
    std::size_t pongs = 0;
};

asio::awaitable<void> flood_pings(RawConn& conn, FloodRun& run) {
    std::string pings;
    for (int i = 0; i < 256; ++i) pings += raw_frame(true, kPing, "");
    while (run.flood && !run.stop) {
        // Plain TCP: the reader closes the socket at the end, which fails the write under way.
        auto [ec, n] = co_await asio::async_write(*conn.plain, asio::buffer(pings), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
    }
}

asio::awaitable<void> read_slowly(RawConn& conn, FloodRun& run) {
    std::string in;
    std::vector<ClientFrame> frames;
    while (std::chrono::steady_clock::now() < run.until) {
        co_await sleep_for(10ms);
        error_code ec;
        co_await conn.read_some(in, ec);  // at most 64 KiB
        if (ec) break;
        parse_client_frames(in, frames);
        for (const auto& f : frames) {
            if (f.opcode == kBin || f.opcode == kCont) run.data += f.payload.size();
            if (f.opcode == kPong) ++run.pongs;
        }
        frames.clear();
    }
    run.stop = true;
    error_code ignored;
    conn.socket().close(ignored);
}

asio::awaitable<void> slow_relay(RawConn& conn, FloodRun& run) {
    auto both = flood_pings(conn, run) && read_slowly(conn, run);
    co_await std::move(both);
}

// Batches of 16 messages of 16 KiB, one after another, until the connection fails; and reads
// meanwhile, which is where the pings are seen.
asio::awaitable<void> write_batches(WsBytes& bytes) {
    const std::string message = pattern(16384, 7);
    const std::vector<asio::const_buffer> batch(16, asio::buffer(message));
    error_code ec;
    while (!ec) co_await bytes.write_batch(batch, ec);
}
asio::awaitable<void> read_to_end(WsBytes& bytes) {
    char buf[64];
    error_code ec;
    while (co_await bytes.read_some(asio::buffer(buf), ec) > 0) {
    }
}
asio::awaitable<void> write_and_read(WsBytes& bytes) {
    auto both = write_batches(bytes) && read_to_end(bytes);
    co_await std::move(both);
}

}  // namespace

TEST(WsFramingsPingFlood, DataKeepsFlowingWhileTheRelayFloodsPings) {
    constexpr auto kRun = 1500ms;
    FloodRun quiet, flooded;
    flooded.flood = true;
    for (FloodRun* run : {&quiet, &flooded}) {
        run->until = std::chrono::steady_clock::now() + kRun;
        with_raw_server(false, [run](RawConn& conn) { return slow_relay(conn, *run); }, write_and_read);
    }
    std::printf("relay read %zu data bytes in %lld ms without pings, %zu with a ping flood (%zu pongs)\n", quiet.data,
                static_cast<long long>(kRun.count()), flooded.data, flooded.pongs);
    EXPECT_GT(quiet.data, 0u);
    EXPECT_GT(flooded.pongs, 0u) << "pings were answered";
    EXPECT_GE(flooded.data * 2, quiet.data) << "pongs held the write side while data waited";
}

// The peer's close frame arrives while a large batch of messages is on its way: our answer is
// put between two messages, and no data frame follows it.
TEST(WsFramingsClose, NoDataFrameFollowsTheCloseFrame) {
    for (const bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "wss" : "ws");
        constexpr int kMessages = 512;
        auto message = [](int i) { return pattern(16384, i); };
        std::vector<ClientFrame> frames;
        error_code batch_ec;
        with_raw_server(
            secure,
            [&](RawConn& conn) -> asio::awaitable<void> {
                // Let the client's batch fill the socket buffers before the close goes out.
                const auto deadline = std::chrono::steady_clock::now() + 10s;
                while (conn.socket().available() < 64 * 1024 && std::chrono::steady_clock::now() < deadline)
                    co_await sleep_for(1ms);
                const std::string close = raw_frame(true, kClose, std::string("\x03\xe8", 2));
                co_await conn.write(close);
                std::string in;
                for (;;) {
                    error_code ec;
                    co_await conn.read_some(in, ec);
                    parse_client_frames(in, frames);
                    if (ec) break;
                    if (!frames.empty() && frames.back().opcode == kClose) {
                        error_code ignored;
                        conn.socket().close(ignored);
                        break;
                    }
                }
            },
            [&](WsBytes& bytes) -> asio::awaitable<void> {
                std::vector<std::string> messages;
                for (int i = 0; i < kMessages; ++i) messages.push_back(message(i));
                std::vector<asio::const_buffer> batch;
                for (const auto& m : messages) batch.push_back(asio::buffer(m));
                auto reader = [&]() -> asio::awaitable<void> {
                    char buf[64];
                    error_code ec;
                    while (co_await bytes.read_some(asio::buffer(buf), ec) > 0) {
                    }
                };
                auto both = bytes.write_batch(batch, batch_ec) && reader();
                co_await std::move(both);
                error_code ignored;
                co_await bytes.shutdown_write(ignored);
            });
        EXPECT_EQ(batch_ec, beast::websocket::error::closed) << batch_ec.message();
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.back().opcode, kClose) << "the close frame is the last frame";
        EXPECT_EQ(frames.back().payload, std::string("\x03\xe8", 2)) << "the answer carries the peer's code";
        std::size_t data = 0;
        for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
            ASSERT_EQ(frames[i].opcode, kBin) << "frame " << i;
            EXPECT_TRUE(frames[i].fin);
            EXPECT_TRUE(frames[i].payload == message(int(data))) << "message " << data << " arrived whole";
            ++data;
        }
        EXPECT_GT(data, 0u) << "the close did not arrive during the batch";
        EXPECT_LT(data, std::size_t(kMessages)) << "the close did not arrive during the batch";
    }
}

// A relay's close while the daemon's writes are held up: the relay floods the multiplexer with
// pings (so the daemon keeps writing answers), reads nothing (a small receive buffer), sends its
// close frame (1001) and nothing after it, and reads again half a second later. Each daemon
// answers with a close frame carrying 1001 once the message it was writing is complete, within
// its close deadline: no frame is cut, nothing follows the close frame. So does an idle daemon.
namespace {

// `n` yamux pings (SYN) in one message's payload, their values counting from `first`.
std::string yamux_pings(int n, int first) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        const auto h = ostrad::tunnel::yamux::encode_header(
            {.type = ostrad::tunnel::yamux::TYPE_PING, .flags = ostrad::tunnel::yamux::FLAG_SYN,
             .length = std::uint32_t(first + i)});
        out.append(reinterpret_cast<const char*>(h.data()), h.size());
    }
    return out;
}

// What one relay saw of the daemon's answer.
struct HeldClose {
    bool answered = false;       // the daemon's close frame arrived
    std::string code;            // its payload
    int frames_after = 0;        // frames that followed it
    std::size_t cut_bytes = 0;   // bytes of an unfinished frame at the end of the connection
    bool ended = false;          // the daemon ended the connection (within the bound)
};

asio::awaitable<void> relay_holding_writes(RawConn& conn, int pings, HeldClose& out) {
    for (int sent = 0; sent < pings;) {
        const int n = std::min(1024, pings - sent);
        const std::string message = raw_frame(true, kBin, yamux_pings(n, sent));
        co_await conn.write(message);
        sent += n;
    }
    const std::string close = raw_frame(true, kClose, std::string("\x03\xe9", 2));  // 1001
    co_await conn.write(close);
    if (pings > 0) co_await sleep_for(500ms);
    std::string in;
    std::vector<ClientFrame> frames;
    auto read_all = [&]() -> asio::awaitable<void> {
        for (;;) {
            error_code ec;
            co_await conn.read_some(in, ec);
            const std::size_t before = frames.size();
            parse_client_frames(in, frames);
            for (std::size_t i = before; i < frames.size(); ++i) {
                if (out.answered) {
                    ++out.frames_after;
                } else if (frames[i].opcode == kClose) {
                    out.answered = true;
                    out.code = frames[i].payload;
                    // The closing handshake is over: this side ends TCP, and reads on to the
                    // daemon's end of it.
                    error_code ignored;
                    conn.socket().shutdown(tcp::socket::shutdown_send, ignored);
                }
            }
            if (ec) break;
        }
        out.ended = true;
        out.cut_bytes = in.size();
    };
    auto bounded = read_all() || sleep_for(20s);
    co_await std::move(bounded);
}

asio::awaitable<void> daemon_link(asio::io_context& io, unsigned short port, bool secure) {
    auto bytes = co_await connect_client(io, port, secure, 4096);
    StreamMux mux = start_mux(std::move(bytes), MuxMode::Client);
    auto accepted = co_await mux.accept_stream();  // fails once the connection has ended
    EXPECT_FALSE(accepted) << "the relay opened no stream";
}

}  // namespace

TEST(WsFramingsClose, ARelaysCloseIsAnsweredWhileTheDaemonsWritesAreHeld) {
    constexpr int kConnections = 24;
    struct Case {
        const char* name;
        int ws_pings, wss_pings;
    };
    // The daemon's writes are held once the socket's buffers are full (a few KiB here), over TLS
    // once 256 KiB more wait behind the socket (the write-behind): about 15,000 answers. (A
    // daemon whose close deadline passed drops TCP without a close frame: an answer that arrives
    // came within the deadline.)
    const Case cases[] = {{"idle", 0, 0}, {"writes held", 4096, 16384}};
    for (const bool secure : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(secure ? "wss: " : "ws: ") + c.name);
            const int pings = secure ? c.wss_pings : c.ws_pings;
            std::vector<HeldClose> seen(kConnections);
            with_raw_servers(
                secure, kConnections, 4096,
                [&](RawConn& conn, int i) { return relay_holding_writes(conn, pings, seen[std::size_t(i)]); },
                [&](asio::io_context& io, unsigned short port, int) { return daemon_link(io, port, secure); });
            int answered = 0;
            std::string first_fault;
            for (const HeldClose& h : seen) {
                std::string fault;
                if (!h.answered) {
                    fault = "no close frame came back";
                } else if (h.code != std::string("\x03\xe9", 2)) {
                    fault = "the answer does not echo the relay's code";
                } else if (h.frames_after > 0) {
                    fault = std::to_string(h.frames_after) + " frames followed the close frame";
                } else if (!h.ended) {
                    fault = "the daemon kept the connection";
                } else if (h.cut_bytes > 0) {
                    fault = "the connection ended inside a frame";
                }
                if (fault.empty()) {
                    ++answered;
                } else if (first_fault.empty()) {
                    first_fault = fault;
                }
            }
            EXPECT_EQ(answered, kConnections) << "first fault: " << first_fault;
        }
    }
}

// A read under way while the daemon closes the link (the relay goes on sending after our close
// frame, as it may until its answer): whatever the moment, the reads get the relay's bytes in
// order up to some point and then the end of the stream, never bytes after a gap.
namespace {

constexpr std::size_t kCountMessage = 64;

// The stream the relay sends: 32-bit counters, big-endian.
char counted_byte(std::size_t at) { return char(std::uint32_t(at / 4) >> (8 * (3 - at % 4))); }

std::string counted_message(std::size_t& at) {
    std::string m(kCountMessage, '\0');
    for (char& c : m) c = counted_byte(at++);
    return raw_frame(true, kBin, m);
}

// Sends the counting stream until the client's close frame has arrived, then 32 messages more and
// its own close frame; ends TCP once the client's close frame is in.
asio::awaitable<void> relay_counting(RawConn& conn) {
    bool client_closed = false;
    std::size_t at = 0;
    auto send = [&]() -> asio::awaitable<void> {
        while (!client_closed) {
            std::string burst;
            for (int i = 0; i < 8; ++i) burst += counted_message(at);
            co_await conn.write(burst);
            co_await sleep_for(0ms);
        }
        std::string rest;
        for (int i = 0; i < 32; ++i) rest += counted_message(at);
        rest += raw_frame(true, kClose, "");
        co_await conn.write(rest);
        error_code ignored;
        conn.socket().shutdown(tcp::socket::shutdown_send, ignored);
    };
    auto receive = [&]() -> asio::awaitable<void> {
        std::string in;
        std::vector<ClientFrame> frames;
        for (;;) {
            error_code ec;
            co_await conn.read_some(in, ec);
            parse_client_frames(in, frames);
            if (!frames.empty() && frames.back().opcode == kClose) client_closed = true;
            if (ec) co_return;
        }
    };
    auto both = send() && receive();
    auto bounded = std::move(both) || sleep_for(20s);
    co_await std::move(bounded);
}

struct ReadAcrossClose {
    std::string got;
    error_code end;  // how the reads ended
    bool ended = false;
};

// Reads in pieces of 100 bytes, yielding a few times between reads (so that bytes arrive while no
// read waits), and closes the link once `close_after` bytes are in.
asio::awaitable<void> read_across_close(asio::io_context& io, unsigned short port, bool secure,
                                        std::size_t close_after, ReadAcrossClose& out) {
    auto bytes = co_await connect_client(io, port, secure);
    bool closing = false;
    auto reader = [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        std::string buf(100, '\0');
        for (std::size_t turn = 0;; ++turn) {
            const std::size_t n = co_await bytes->read_some(asio::buffer(buf), out.end);
            if (n == 0 || out.end) break;
            out.got.append(buf.data(), n);
            for (std::size_t k = 0; k < turn % 4; ++k) co_await asio::post(ex, asio::use_awaitable);
        }
        out.ended = true;
    };
    auto closer = [&]() -> asio::awaitable<void> {
        while (out.got.size() < close_after && !out.ended) co_await sleep_for(1ms);
        closing = true;
        error_code ignored;
        co_await bytes->shutdown_write(ignored);
    };
    auto both = reader() && closer();
    co_await std::move(both);
    EXPECT_TRUE(closing);
}

}  // namespace

TEST(WsFramingsClose, AReadAcrossOurCloseGetsThePrefixThenTheEnd) {
    constexpr int kConnections = 16;
    for (const bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "wss" : "ws");
        std::vector<ReadAcrossClose> runs(kConnections);
        with_raw_servers(
            secure, kConnections, 0, [](RawConn& conn, int) { return relay_counting(conn); },
            [&](asio::io_context& io, unsigned short port, int i) {
                return read_across_close(io, port, secure, 1000 + std::size_t(i) * 777, runs[std::size_t(i)]);
            });
        int whole = 0;
        std::string first_fault;
        for (const ReadAcrossClose& r : runs) {
            std::size_t at = 0;
            while (at < r.got.size() && r.got[at] == counted_byte(at)) ++at;
            std::string fault;
            if (!r.ended) {
                fault = "the reads did not end";
            } else if (r.end) {
                fault = "the reads ended with " + r.end.message();
            } else if (at < r.got.size()) {
                fault = "byte " + std::to_string(at) + " of " + std::to_string(r.got.size()) + " is not the relay's";
            }
            if (fault.empty()) {
                ++whole;
            } else if (first_fault.empty()) {
                first_fault = fault;
            }
        }
        EXPECT_EQ(whole, kConnections) << "first fault: " << first_fault;
    }
}

// A write that the relay holds up (it reads nothing, its buffers are small), cancelled from
// another thread at a random moment: the write ends with operation_aborted, a value and not an
// exception. Either it was cancelled before any of it went out and the connection is as it was
// (the next write and the closing handshake go through once the relay reads), or it was cut short
// and the connection is over: the next write fails with broken_pipe, the close returns at once,
// and the relay gets at most the first bytes of the cut message, nothing after them.
namespace {

constexpr std::size_t kHeldWrite = 1 << 20;  // far more than the relay's buffers and the write-behind take

struct HeldWrite {
    std::chrono::microseconds after{};  // when the cancel comes
    ostrad::test::CancelledOp op;
    error_code write_ec, next_ec, close_ec;
    std::chrono::steady_clock::duration took{};  // from the cancelled write's end to the close's end
    std::atomic<bool> relay_may_read{false};
    std::string wire;  // what the relay read
};

asio::awaitable<void> write_taking_cancel_as_value(WsBytes& bytes, asio::const_buffer buf, error_code& ec) {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await bytes.write_all(buf, ec);
}

asio::awaitable<void> cancel_a_held_write(asio::io_context& io, unsigned short port, bool secure, HeldWrite& run) {
    auto bytes = co_await connect_client(io, port, secure, 4096);
    const std::string data = pattern(kHeldWrite, 4);
    auto writing = write_taking_cancel_as_value(*bytes, asio::buffer(data), run.write_ec);
    auto cancelling = ostrad::test::run_cancelled_after(std::move(writing), run.after);
    run.op = co_await std::move(cancelling);
    const auto start = std::chrono::steady_clock::now();
    const std::string next = "next";
    co_await bytes->write_all(asio::buffer(next), run.next_ec);
    run.relay_may_read = true;
    co_await bytes->shutdown_write(run.close_ec);
    run.took = std::chrono::steady_clock::now() - start;
}

// Reads nothing until the client is done with its writes, then everything; answers a close frame.
asio::awaitable<void> relay_reading_late(RawConn& conn, HeldWrite& run) {
    const auto deadline = std::chrono::steady_clock::now() + kCheckpointBound;
    while (!run.relay_may_read && std::chrono::steady_clock::now() < deadline) co_await sleep_for(1ms);
    bool answered = false;
    for (error_code ec; !ec;) {
        co_await conn.read_some(run.wire, ec);
        std::string copy = run.wire;
        std::vector<ClientFrame> frames;
        parse_client_frames(copy, frames);
        if (!answered && !frames.empty() && frames.back().opcode == kClose) {
            answered = true;
            const std::string close = raw_frame(true, kClose, "");
            co_await conn.write(close);
            conn.socket().shutdown(tcp::socket::shutdown_send, ec);
        }
    }
}

// `wire` is no more than a start of the client's frame carrying `data` as one binary message (a
// reset of the connection may have taken what was still on its way, over TLS all of it).
bool is_cut_message(const std::string& wire, const std::string& data) {
    constexpr std::size_t kHead = 14;  // 2 + the 8-byte length + the masking key
    std::string head = "\x82\xff";
    for (int i = 7; i >= 0; --i) head += char(data.size() >> (8 * i));
    if (wire.compare(0, std::min(wire.size(), head.size()), head, 0, std::min(wire.size(), head.size())) != 0)
        return false;
    if (wire.size() >= kHead + data.size()) return false;
    for (std::size_t i = kHead; i < wire.size(); ++i) {
        if (char(wire[i] ^ wire[10 + (i - kHead) % 4]) != data[i - kHead]) return false;
    }
    return true;
}

}  // namespace

TEST(WsFramingsCancel, AWriteTheRelayHoldsEndsAtItsCancelFromAnotherThread) {
    constexpr int kConnections = 16;
    for (const bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "wss" : "ws");
        std::vector<HeldWrite> runs(kConnections);
        std::minstd_rand rng(secure ? 5 : 3);
        for (HeldWrite& r : runs) r.after = std::chrono::microseconds(rng() % 3000);
        with_raw_servers(
            secure, kConnections, 4096, [&](RawConn& conn, int i) { return relay_reading_late(conn, runs[std::size_t(i)]); },
            [&](asio::io_context& io, unsigned short port, int i) {
                return cancel_a_held_write(io, port, secure, runs[std::size_t(i)]);
            },
            4);
        const std::string data = pattern(kHeldWrite, 4);
        int cut = 0, intact = 0;
        for (const HeldWrite& r : runs) {
            SCOPED_TRACE("cancelled after " + std::to_string(r.after.count()) + " us");
            EXPECT_FALSE(r.op.threw) << "the cancel came as an exception";
            EXPECT_TRUE(r.op.cancel_fired) << "the relay did not hold the write";
            EXPECT_EQ(r.write_ec, asio::error::operation_aborted) << r.write_ec.message();
            if (r.next_ec == asio::error::broken_pipe) {
                ++cut;
                EXPECT_LT(r.took, 1s) << "the close of a cut connection waited";
                EXPECT_TRUE(is_cut_message(r.wire, data)) << "the relay got more than the start of the cut message";
            } else {
                ++intact;
                EXPECT_FALSE(r.next_ec) << r.next_ec.message();
                EXPECT_FALSE(r.close_ec) << r.close_ec.message();
                std::string wire = r.wire;
                std::vector<ClientFrame> frames;
                parse_client_frames(wire, frames);
                ASSERT_EQ(frames.size(), 2u) << "the next message and the close frame, nothing of the cancelled one";
                EXPECT_EQ(frames[0].payload, "next");
                EXPECT_EQ(frames[1].opcode, kClose);
            }
        }
        std::printf("%s: %d writes cut short, %d cancelled before they began\n", secure ? "wss" : "ws", cut, intact);
    }
}
