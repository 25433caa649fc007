#include "tunnel/mux.hpp"
#include "tunnel/pipe.hpp"
#include "tunnel/tcp_bytes.hpp"
#include "tunnel/detail/yamux_wire.hpp"
#include "support/run_await.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace ostrad::tunnel;
using boost::system::error_code;
using ostrad::test::run_until_done;

namespace {

asio::awaitable<void> sleep_ms(int ms) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<std::string> read_all(ostrad::ByteStream& s) {
    std::string out;
    char buf[4096];
    for (;;) {
        error_code ec;
        auto n = co_await s.read_some(asio::buffer(buf), ec);
        if (ec) throw boost::system::system_error(ec);
        if (n == 0) co_return out;
        out.append(buf, n);
    }
}

asio::awaitable<void> write_str(ostrad::ByteStream& s, std::string_view text) {
    error_code ec;
    co_await s.write_all(asio::buffer(text), ec);
    if (ec) throw boost::system::system_error(ec);
}

struct Pair {
    StreamMux client;
    StreamMux server;
};

Pair mux_pair(asio::any_io_executor ex, MuxConfig cfg = {}) {
    auto [a, b] = duplex_pipe(ex);
    return {start_mux(std::move(a), MuxMode::Client, cfg), start_mux(std::move(b), MuxMode::Server, cfg)};
}

// One frame as a raw peer sends it: the header, then `payload`.
std::string frame(const yamux::Header& h, std::string_view payload = {}) {
    const auto bytes = yamux::encode_header(h);
    return std::string(bytes.begin(), bytes.end()) + std::string(payload);
}

// Polls until `pred` holds (each step lets the connection run); fails after ~2 s.
template <class P>
asio::awaitable<bool> eventually(P pred) {
    for (int i = 0; i < 2000; ++i) {
        if (co_await pred()) co_return true;
        co_await sleep_ms(1);
    }
    co_return false;
}

}  // namespace

TEST(StreamMux, StreamsCarryBytesBothWaysWithHalfClose) {
    asio::io_context io;
    run_until_done(io, [&]() -> asio::awaitable<void> {
        auto p = mux_pair(io.get_executor());
        auto out = co_await p.client.open_stream();
        EXPECT_TRUE(out.has_value());
        EXPECT_EQ(out->id(), 1u);
        co_await write_str(*out, "hello");
        error_code ec;
        co_await out->shutdown_write(ec);
        auto in = co_await p.server.accept_stream();
        EXPECT_TRUE(in.has_value());
        EXPECT_EQ(co_await read_all(*in), "hello");
        // The other direction still works after the client's half-close.
        co_await write_str(*in, "world");
        co_await in->shutdown_write(ec);
        EXPECT_EQ(co_await read_all(*out), "world");
        co_await out->write_all(asio::buffer("x", 1), ec);
        EXPECT_EQ(ec, make_error_code(mux_error::write_closed));

        // Server-opened streams get even ids; split halves work independently.
        auto s2 = co_await p.server.open_stream();
        EXPECT_EQ(s2->id(), 2u);
        auto c2 = co_await p.client.accept_stream();
        auto [rd, wr] = std::move(*c2).split();
        co_await write_str(wr, "via half");
        { auto drop = std::move(wr); }  // dropping the write half sends FIN
        EXPECT_EQ(co_await read_all(*s2), "via half");
    });
}

// Dropping a stream ends it for the peer as a half-close does: the peer reads everything written
// before and then the end, never a reset, even when it writes after the drop (a request that
// crosses the reply and the close, as a relay's does when the workspace refuses it): what it
// writes is discarded and its window granted back, so its writes neither fail nor stall. The same
// holds for a read half dropped while its write half lives on.
TEST(StreamMux, DataForADroppedReadSideIsDiscardedWithoutAReset) {
    asio::io_context io;
    run_until_done(io, [&]() -> asio::awaitable<void> {
        auto p = mux_pair(io.get_executor());
        // 1 MiB in 4 KiB writes, four times the first window; false when a write fails.
        auto write_a_lot = [](ostrad::ByteStream& peer) -> asio::awaitable<bool> {
            const std::string chunk(4096, 'x');
            for (int i = 0; i < 256; ++i) {
                error_code ec;
                co_await peer.write_all(asio::buffer(chunk), ec);
                if (ec) {
                    ADD_FAILURE() << "write " << i << ": " << ec.message();
                    co_return false;
                }
            }
            co_return true;
        };

        auto out = co_await p.client.open_stream();
        co_await write_str(*out, "reply");
        { auto drop = std::move(*out); }
        auto in = co_await p.server.accept_stream();
        EXPECT_TRUE(co_await write_a_lot(*in));
        EXPECT_EQ(co_await read_all(*in), "reply");  // throws on a reset

        // Only the read half dropped: the peer's data is discarded, the write half goes on.
        auto s2 = co_await p.server.open_stream();
        co_await write_str(*s2, "hello");
        auto c2 = co_await p.client.accept_stream();
        auto [rd, wr] = std::move(*c2).split();
        { auto drop = std::move(rd); }
        EXPECT_TRUE(co_await write_a_lot(*s2));
        co_await write_str(wr, "still here");
        { auto drop = std::move(wr); }
        EXPECT_EQ(co_await read_all(*s2), "still here");
    });
}

TEST(StreamMux, ManyStreamsMoveLargeDataOverTcpOnManyThreads) {
    asio::io_context io;
    run_until_done(io, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::ip::tcp::acceptor acc(ex, {asio::ip::address_v4::loopback(), 0});
        asio::ip::tcp::socket cs(ex);
        co_await cs.async_connect(acc.local_endpoint(), asio::use_awaitable);
        auto ss = co_await acc.async_accept(asio::use_awaitable);
        auto client = start_mux(make_tcp_bytes(std::move(cs)), MuxMode::Client);
        auto server = start_mux(make_tcp_bytes(std::move(ss)), MuxMode::Server);
        constexpr int kStreams = 8;
        constexpr std::size_t kBytes = 4 << 20;
        std::atomic<int> finished{0};
        // Server: echo every stream back.
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
            for (int i = 0; i < kStreams; ++i) {
                auto s = co_await server.accept_stream();
                asio::co_spawn(ex, [st = std::move(*s)]() mutable -> asio::awaitable<void> {
                    std::vector<char> buf(65536);
                    for (;;) {
                        error_code ec;
                        auto n = co_await st.read_some(asio::buffer(buf), ec);
                        if (ec || n == 0) break;
                        co_await st.write_all(asio::buffer(buf.data(), n), ec);
                        if (ec) break;
                    }
                    error_code ec;
                    co_await st.shutdown_write(ec);
                }, asio::detached);
            }
        }, asio::detached);
        for (int i = 0; i < kStreams; ++i) {
            auto s = co_await client.open_stream();
            EXPECT_TRUE(s.has_value());
            auto st = std::make_shared<MuxStream>(std::move(*s));
            std::vector<char> data(kBytes);
            for (std::size_t k = 0; k < kBytes; ++k) data[k] = char((k * 131 + i) & 0xff);
            asio::co_spawn(ex, [st, data]() -> asio::awaitable<void> {
                error_code ec;
                co_await st->write_all(asio::buffer(data), ec);
                EXPECT_FALSE(ec);
                co_await st->shutdown_write(ec);
            }, asio::detached);
            asio::co_spawn(ex, [st, data, &finished]() -> asio::awaitable<void> {
                auto back = co_await read_all(*st);
                EXPECT_EQ(back.size(), data.size());
                EXPECT_TRUE(std::memcmp(back.data(), data.data(), std::min(back.size(), data.size())) == 0);
                ++finished;
            }, asio::detached);
        }
        EXPECT_TRUE(co_await eventually([&]() -> asio::awaitable<bool> { co_return finished == kStreams; }));
    }, 4);
}

TEST(StreamMux, ThirtyThreeWaitingStreamsStopReadingButOpensAreStillAnswered) {
    asio::io_context io;
    run_until_done(io, [&]() -> asio::awaitable<void> {
        auto p = mux_pair(io.get_executor());
        std::vector<MuxStream> opened;
        for (int i = 0; i < 40; ++i) {
            auto s = co_await p.client.open_stream();
            EXPECT_TRUE(s.has_value());
            opened.push_back(std::move(*s));
        }
        // The server stops reading once 33 streams wait; its own opens are still answered.
        auto own = co_await p.server.open_stream();
        EXPECT_TRUE(own.has_value());
        // Streams beyond the 33rd are unacknowledged: the client can open 256 - 7 more, then it
        // gets the pending answer.
        int extra = 0;
        for (;;) {
            auto s = co_await p.client.open_stream();
            if (!s) {
                EXPECT_EQ(s.error().to_string(), "mux error: outbound stream limit reached; retry");
                break;
            }
            opened.push_back(std::move(*s));
            ++extra;
        }
        EXPECT_EQ(extra, 256 - 7);
        // Accepting one lets the server read on: acknowledgements arrive and opens succeed again.
        auto first = co_await p.server.accept_stream();
        EXPECT_EQ(first->id(), 1u);
        EXPECT_TRUE(co_await eventually([&]() -> asio::awaitable<bool> {
            auto s = co_await p.client.open_stream();
            co_return s.has_value();
        }));
    });
}

TEST(StreamMux, EndOfConnectionGivesDriverGoneAndNoInboundTexts) {
    asio::io_context io;
    run_until_done(io, [&]() -> asio::awaitable<void> {
        auto [a, b] = duplex_pipe(io.get_executor());
        auto server = start_mux(std::move(b), MuxMode::Server);
        // A raw peer that opens two streams and then closes the connection.
        const std::string syn1 = frame({.type = yamux::TYPE_WINDOW_UPDATE, .flags = yamux::FLAG_SYN, .stream_id = 1});
        const std::string syn3 = frame({.type = yamux::TYPE_WINDOW_UPDATE, .flags = yamux::FLAG_SYN, .stream_id = 3});
        error_code ec;
        co_await a->write_all(asio::buffer(syn1), ec);
        co_await a->write_all(asio::buffer(syn3), ec);
        a.reset();
        auto x1 = co_await server.accept_stream();
        auto x2 = co_await server.accept_stream();
        auto x3 = co_await server.accept_stream();
        EXPECT_TRUE(x1.has_value());
        EXPECT_TRUE(x2.has_value());
        if (x3.has_value()) { ADD_FAILURE() << "unexpected value"; co_return; }
        EXPECT_EQ(x3.error().to_string(), "mux error: connection closed before inbound stream");
        auto o = co_await server.open_stream();
        if (o.has_value()) { ADD_FAILURE() << "unexpected value"; co_return; }
        EXPECT_EQ(o.error().to_string(), "mux error: mux driver gone");
        // Data of a stream whose connection ended without FIN is not mistaken for a clean end.
        char c;
        auto n = co_await x1->read_some(asio::buffer(&c, 1), ec);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(ec, make_error_code(mux_error::connection_closed));
    });
}

TEST(StreamMux, OpenStreamsAreLimitedTo512) {
    asio::io_context io;
    run_until_done(io, [&]() -> asio::awaitable<void> {
        auto p = mux_pair(io.get_executor());
        std::vector<MuxStream> keep;
        // Accept as they come so that acknowledgements flow.
        std::vector<MuxStream> accepted;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            for (;;) {
                auto s = co_await p.server.accept_stream();
                if (!s) co_return;
                accepted.push_back(std::move(*s));
            }
        }, asio::detached);
        while (keep.size() < 512) {
            auto s = co_await p.client.open_stream();
            if (!s) {
                EXPECT_EQ(s.error().text(), "outbound stream limit reached; retry");
                co_await sleep_ms(1);
                continue;
            }
            keep.push_back(std::move(*s));
        }
        auto s = co_await p.client.open_stream();
        if (s.has_value()) { ADD_FAILURE() << "unexpected value"; co_return; }
        EXPECT_EQ(s.error().to_string(), "mux error: maximum number of streams reached");
        keep.clear();
        accepted.clear();
    });
}

TEST(StreamMux, ReleasedMuxClosesStreamsThePeerOpensLater) {
    asio::io_context io;
    run_until_done(io, [&]() -> asio::awaitable<void> {
        auto p = mux_pair(io.get_executor());
        { auto gone = std::move(p.server); }
        for (int i = 0; i < 3; ++i) {
            auto s = co_await p.client.open_stream();
            if (!s) { ADD_FAILURE() << "open failed"; co_return; }
            // The released side closes each new stream at once: the opener reads the end.
            EXPECT_EQ(co_await read_all(*s), "");
        }
    });
}

TEST(StreamMux, ReadsAndAcceptsCanBeCancelledOnTheirOwn) {
    asio::io_context io;
    run_until_done(io, [&]() -> asio::awaitable<void> {
        auto p = mux_pair(io.get_executor());
        auto accept_race = p.server.accept_stream() || sleep_ms(5);
        auto r = co_await std::move(accept_race);
        EXPECT_EQ(r.index(), 1u);
        auto out = co_await p.client.open_stream();
        auto in = co_await p.server.accept_stream();
        char buf[8];
        error_code ec;
        auto read_race = in->read_some(asio::buffer(buf), ec) || sleep_ms(5);
        auto r2 = co_await std::move(read_race);
        EXPECT_EQ(r2.index(), 1u);
        // The stream is intact after the cancelled read.
        co_await write_str(*out, "ok");
        auto n = co_await in->read_some(asio::buffer(buf), ec);
        EXPECT_FALSE(ec);
        EXPECT_EQ(std::string(buf, n), "ok");
    });
}

TEST(StreamMux, PingsAreAnsweredAndWindowViolationsEndTheConnection) {
    asio::io_context io;
    run_until_done(io, [&]() -> asio::awaitable<void> {
        auto [a, b] = duplex_pipe(io.get_executor());
        MuxConfig cfg;
        cfg.auto_tune = false;  // no pings of its own
        auto server = start_mux(std::move(b), MuxMode::Server, cfg);
        const std::string ping = frame({.type = yamux::TYPE_PING, .flags = yamux::FLAG_SYN, .length = 0x1234});
        error_code ec;
        co_await a->write_all(asio::buffer(ping), ec);
        std::uint8_t reply[yamux::HEADER_SIZE];
        std::size_t got = 0;
        while (got < sizeof reply) got += co_await a->read_some(asio::buffer(reply + got, sizeof reply - got), ec);
        EXPECT_EQ(yamux::decode_header(reply),
                  (yamux::Header{.type = yamux::TYPE_PING, .flags = yamux::FLAG_ACK, .length = 0x1234}));
        // Open stream 1, then send more data than the 256 KiB window allows.
        const std::string syn = frame({.type = yamux::TYPE_WINDOW_UPDATE, .flags = yamux::FLAG_SYN, .stream_id = 1});
        const std::string big = frame({.type = yamux::TYPE_DATA, .stream_id = 1, .length = 262145});
        co_await a->write_all(asio::buffer(syn), ec);
        co_await a->write_all(asio::buffer(big), ec);
        // The server answers with ACK and then GoAway(protocol error) and closes.
        std::vector<std::uint8_t> rest;
        std::uint8_t buf[256];
        for (;;) {
            auto n = co_await a->read_some(asio::buffer(buf), ec);
            if (ec || n == 0) break;
            rest.insert(rest.end(), buf, buf + n);
        }
        if (rest.size() < 2 * yamux::HEADER_SIZE) { ADD_FAILURE() << "short reply"; co_return; }
        EXPECT_EQ(yamux::decode_header(rest.data() + rest.size() - yamux::HEADER_SIZE),
                  (yamux::Header{.type = yamux::TYPE_GO_AWAY, .length = yamux::GO_AWAY_PROTOCOL_ERROR}));
    });
}

// Frames that arrive in one read of the byte stream fill a waiting read together; a read that
// fills up leaves the rest for the next one, and the stream's end (FIN or RST) arriving in the
// same round comes only after the bytes before it: what arrived before a reset stays readable.
TEST(StreamMux, ReadsGatherFramesThatArriveTogetherAndKeepTheirEnd) {
    auto data = [](std::string_view bytes) {
        return frame({.type = yamux::TYPE_DATA, .stream_id = 1, .length = std::uint32_t(bytes.size())}, bytes);
    };
    auto update = [](std::uint16_t flags) {
        return frame({.type = yamux::TYPE_WINDOW_UPDATE, .flags = flags, .stream_id = 1});
    };
    struct Case {
        const char* name;
        std::size_t buffer;
        std::uint16_t end_flags;
        std::vector<std::string> want;
        error_code end;
    };
    const Case cases[] = {
        {"fin", 64, yamux::FLAG_FIN, {"abcdefg"}, {}},
        {"rst", 64, yamux::FLAG_RST, {"abcdefg"}, make_error_code(mux_error::stream_reset)},
        {"read fills up", 5, yamux::FLAG_FIN, {"abcde", "fg"}, {}},
        {"read fills up, then rst", 5, yamux::FLAG_RST, {"abcde", "fg"}, make_error_code(mux_error::stream_reset)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        run_until_done(io, [&]() -> asio::awaitable<void> {
            auto [a, b] = duplex_pipe(io.get_executor());
            MuxConfig cfg;
            cfg.auto_tune = false;
            auto server = start_mux(std::move(b), MuxMode::Server, cfg);
            error_code ec;
            std::string syn = update(yamux::FLAG_SYN);
            co_await a->write_all(asio::buffer(syn), ec);
            auto in = co_await server.accept_stream();
            if (!in) { ADD_FAILURE() << "no stream"; co_return; }
            std::string rest = data("abc") + data("defg") + update(c.end_flags);
            std::vector<char> buf(c.buffer);
            std::vector<std::string> got;
            // The read is waiting before the frames arrive, all in one write.
            auto first = [&]() -> asio::awaitable<void> {
                error_code rec;
                auto n = co_await in->read_some(asio::buffer(buf), rec);
                EXPECT_FALSE(rec) << rec.message();
                got.emplace_back(buf.data(), n);
            };
            auto send = [&]() -> asio::awaitable<void> {
                error_code wec;
                co_await a->write_all(asio::buffer(rest), wec);
            };
            auto read_and_send = first() && send();
            co_await std::move(read_and_send);
            for (;;) {
                error_code rec;
                auto n = co_await in->read_some(asio::buffer(buf), rec);
                if (rec || n == 0) {
                    EXPECT_EQ(rec, c.end);
                    break;
                }
                got.emplace_back(buf.data(), n);
            }
            EXPECT_EQ(got, c.want);
        });
    }
}

namespace {

// A clock of the test's own for the connection: it stands still until the test moves it.
class TestClock {
public:
    std::function<std::chrono::steady_clock::time_point()> source() const {
        return [ms = ms_] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms->load())); };
    }
    void advance(int ms) { *ms_ += ms; }

private:
    std::shared_ptr<std::atomic<std::int64_t>> ms_ = std::make_shared<std::atomic<std::int64_t>>(1000);
};

// A raw peer of a server-mode connection, reading the frames it sends back (none carry payload
// here): the connection's own ping, the answers to the peer's pings, and stream 1's window credit.
struct RawPeer {
    explicit RawPeer(ostrad::ByteStream& s) : io(s) {}

    ostrad::ByteStream& io;
    std::optional<std::uint32_t> ping;  // the value of the connection's ping
    std::uint32_t answered = 0;         // the last of our pings it answered
    std::uint64_t granted = 0;          // credit for stream 1 beyond the initial window

    asio::awaitable<void> send(const std::string& bytes) {
        error_code ec;
        co_await io.write_all(asio::buffer(bytes), ec);
        EXPECT_FALSE(ec);
    }
    // Reads frames until `done()` holds or the connection ends.
    template <class Done>
    asio::awaitable<void> read_until(Done done) {
        while (!done()) {
            std::uint8_t h[yamux::HEADER_SIZE];
            for (std::size_t got = 0; got < sizeof h;) {
                error_code ec;
                auto n = co_await io.read_some(asio::buffer(h + got, sizeof h - got), ec);
                if (ec || n == 0) co_return;
                got += n;
            }
            const auto f = yamux::decode_header(h);
            if (f.type == yamux::TYPE_PING && (f.flags & yamux::FLAG_SYN)) ping = f.length;
            if (f.type == yamux::TYPE_PING && (f.flags & yamux::FLAG_ACK)) answered = f.length;
            if (f.type == yamux::TYPE_WINDOW_UPDATE && f.stream_id == 1) granted += f.length;
        }
    }
    asio::awaitable<void> answer_ping() {
        const std::string answer =
            frame({.type = yamux::TYPE_PING, .flags = yamux::FLAG_ACK, .length = ping.value_or(0)});
        co_await send(answer);
    }
    // Returns once everything the connection had queued before has been read: the answer to a
    // second ping sent after the first one's answer comes after it (control frames queued before
    // a ping is handled may go out in the same write as its answer, but behind it).
    asio::awaitable<void> sync() {
        for (std::uint32_t value : {100u, 101u}) {
            const std::string our_ping = frame({.type = yamux::TYPE_PING, .flags = yamux::FLAG_SYN, .length = value});
            co_await send(our_ping);
            co_await read_until([&] { return answered == value; });
        }
    }
};

// Bounds a step that waits for the connection; it fires only when the connection fails to answer.
constexpr int kHangGuardMs = 10000;

}  // namespace

// A stream's first window, drained at once, grows eightfold without more data arriving:
// - drained before the connection's first ping came back: judged when the answer arrives,
//   instead of a round trip later;
// - drained after it, read in pieces smaller than the grant threshold: the last piece, too small
//   to be granted on its own, still completes the window (it used to wait for the next data, so
//   the window grew a round trip late);
// - but not when draining it took longer than two round trips.
// The connection runs on the test's clock: the round trip is 10 ms and the window is drained in
// no time or in 30 ms, however busy the machine is.
TEST(StreamMux, AWindowDrainedAtOnceGrowsWithoutMoreData) {
    constexpr std::uint32_t kWindow = 262144;
    struct Case {
        const char* name;
        bool pong_first;         // answer the server's ping before sending the window
        std::size_t read_piece;  // the reader's read size
        int drain_ms;            // how long the reader takes over the window
        std::uint64_t want_granted;
    };
    const Case cases[] = {
        {"ping answered after the window was read", false, 65536, 0, 8u * kWindow},
        {"ping answered first, window read in small pieces", true, 5000, 0, 8u * kWindow},
        {"ping answered first, window read over three round trips", true, 5000, 30, kWindow},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        run_until_done(io, [&]() -> asio::awaitable<void> {
            auto [a, b] = duplex_pipe(io.get_executor());
            TestClock clock;
            MuxConfig cfg;
            cfg.clock = clock.source();
            auto server = start_mux(std::move(b), MuxMode::Server, cfg);
            RawPeer peer{*a};
            if (c.pong_first) {
                auto ping_read = peer.read_until([&] { return peer.ping.has_value(); }) || sleep_ms(kHangGuardMs);
                co_await std::move(ping_read);
                EXPECT_TRUE(peer.ping);
                clock.advance(10);
                co_await peer.answer_ping();
            }
            const std::string open_and_window =
                frame({.type = yamux::TYPE_WINDOW_UPDATE, .flags = yamux::FLAG_SYN, .stream_id = 1}) +
                frame({.type = yamux::TYPE_DATA, .stream_id = 1, .length = kWindow}, std::string(kWindow, 'x'));
            co_await peer.send(open_and_window);
            auto in = co_await server.accept_stream();
            if (!in) { ADD_FAILURE() << "no stream"; co_return; }
            std::vector<char> buf(c.read_piece);
            bool late = false;
            for (std::size_t total = 0; total < kWindow;) {
                if (!late && kWindow - total <= c.read_piece) {
                    // The read that drains the window comes `drain_ms` after the stream opened.
                    clock.advance(c.drain_ms);
                    late = true;
                }
                error_code ec;
                total += co_await in->read_some(asio::buffer(buf), ec);
                if (ec) { ADD_FAILURE() << ec.message(); co_return; }
            }
            if (!c.pong_first) {
                // The whole window was read and granted back; only now does the ping's answer come.
                auto grant_and_ping_read =
                    peer.read_until([&] { return peer.granted >= kWindow && peer.ping; }) || sleep_ms(kHangGuardMs);
                co_await std::move(grant_and_ping_read);
                EXPECT_TRUE(peer.ping);
                EXPECT_EQ(peer.granted, kWindow);
                clock.advance(10);
                co_await peer.answer_ping();
            }
            auto grants_read =
                peer.read_until([&] { return peer.granted >= c.want_granted; }) || sleep_ms(kHangGuardMs);
            co_await std::move(grants_read);
            auto synced = peer.sync() || sleep_ms(kHangGuardMs);
            co_await std::move(synced);
            EXPECT_EQ(peer.answered, 101u);
            EXPECT_EQ(peer.granted, c.want_granted);
        });
    }
}
