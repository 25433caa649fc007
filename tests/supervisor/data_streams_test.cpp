// Data streams: the health reply, the two-way proxy to a real TCP server, and the refusals.
#include "supervisor/supervisor_support.hpp"

#include "support/loopback.hpp"
#include "wsproto/stream_records.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace ostrad::test {
namespace {

using tcp = asio::ip::tcp;
using wsproto::FrameKind;

// A fixed workspace id shared by these tests. The harness registers it in the table for proxying,
// and the expected log lines embed its text form. The parse result is dereferenced, so the literal
// must parse.
const wsproto::Uuid kWs = *wsproto::Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");

// Builds the JSON body of an Open frame by joining strings. The channel goes between quotes
// exactly as given, so callers pass plain names. The refusal cases use this to send a wrongly
// cased channel and a workspace id that is never registered.
std::string open_payload(const wsproto::Uuid& ws, std::string_view channel) {
    return R"({"workspace":")" + ws.to_string() + R"(","channel":")" + std::string(channel) + "\"}";
}

// A frame as it stands on a stream: its prefix, then its payload.
std::vector<std::uint8_t> stream_bytes(const wsproto::MuxFrame& f) {
    // frame_prefix is given the header and the payload length, and its result is dereferenced.
    // This helper therefore relies on a prefix being buildable for every payload size these tests
    // use.
    const auto prefix = tunnel::frame_prefix(f.header, f.payload.size());
    // The prefix followed by the payload gives the exact bytes a writer of this frame puts on the
    // stream. Tests use this to splice raw or malformed bytes between well-formed frames.
    std::vector<std::uint8_t> out(prefix->view().begin(), prefix->view().end());
    out.insert(out.end(), f.payload.begin(), f.payload.end());
    return out;
}

// The relay side of one session's data streams: the daemon's acceptor runs on `daemon`.
struct DataHarness {
    // Two connected ends of a mux. The test keeps the relay end, and start moves the daemon end
    // into the acceptor, so only mux.relay is usable afterwards.
    MuxPair mux;
    // Shared with the acceptor. Entries written through add are what the acceptor looks up when an
    // Open frame asks for a workspace.
    std::shared_ptr<WorkspaceTable> table = std::make_shared<WorkspaceTable>();
    TaskHandle acceptor;

    // `started` is handed to the acceptor as the time the health reply measures uptime from. The
    // tests pass a moment 42 seconds ago, the present moment, and the largest int64.
    static asio::awaitable<std::unique_ptr<DataHarness>> start(std::int64_t started) {
        auto ex = co_await asio::this_coro::executor;
        auto h = std::unique_ptr<DataHarness>(new DataHarness{MuxPair::make(ex)});
        // The daemon end leaves h->mux here and is owned through a shared StreamMux passed to the
        // acceptor.
        auto daemon_mux = std::make_shared<tunnel::StreamMux>(std::move(h->mux.daemon));
        // "0.1.0" is the version string the health reply reports back.
        h->acceptor = spawn_task(ex, accept_data_streams(daemon_mux, "0.1.0", h->table, started), "acceptor");
        co_return h;
    }

    asio::awaitable<void> add(const wsproto::Uuid& ws, std::uint16_t port) {
        // The insert happens while the table's lock is held. insert_or_assign means adding the
        // same workspace twice keeps only the latest port.
        auto t = co_await table->lock();
        t->insert_or_assign(ws, WorkspaceEntry{{"h", ws}, port});
    }

    // Opens a data stream and writes its first frame (or whatever bytes it is given).
    asio::awaitable<tunnel::MuxStream> open(const std::vector<std::uint8_t>& first) {
        // A failed open or a failed write throws, so the failure surfaces from run() instead of
        // leaving a half-set-up stream.
        auto s = co_await mux.relay.open_stream();
        if (!s) throw std::runtime_error("open_stream failed");
        boost::system::error_code ec;
        // The bytes are written as given, so the Refusals test can open a stream whose first bytes
        // are not a well-formed frame.
        co_await s->write_all(asio::buffer(first), ec);
        if (ec) throw std::runtime_error("write failed");
        co_return std::move(*s);
    }
    asio::awaitable<tunnel::MuxStream> open(const wsproto::MuxFrame& first) {
        const std::vector<std::uint8_t> bytes = stream_bytes(first);
        co_return co_await open(bytes);
    }

    // Every frame until the daemon ends the stream.
    static asio::awaitable<std::vector<wsproto::MuxFrame>> drain(tunnel::MuxStream& s) {
        std::vector<wsproto::MuxFrame> frames;
        for (;;) {
            // Both a failed read and a clean end of stream (an empty inner result) stop the loop.
            // To the caller the two look alike: it gets the frames collected so far.
            auto f = co_await tunnel::read_frame(s);
            if (!f || !*f) co_return frames;
            frames.push_back(std::move(**f));
        }
    }
};

// A health request on stream 7 must get a single Data frame back on stream 7, after which the
// daemon ends the stream without sending a Close frame.
TEST(DataStreams, HealthReplyOnTheOpenFramesStreamNumber) {
    LogCapture logs;
    // The session appears to have started 42 seconds ago. The reply may therefore report 42 to 45
    // seconds of uptime, allowing up to 3 seconds for the test to run.
    const std::int64_t started = unix_now_secs() - 42;
    auto frames = run([&]() -> asio::awaitable<std::vector<wsproto::MuxFrame>> {
        auto h = co_await DataHarness::start(started);
        const auto open_frame = raw_frame(7, FrameKind::Open, open_payload(kWs, "health"));
        auto s = co_await h->open(open_frame);
        co_return co_await DataHarness::drain(s);
    }());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].header, (wsproto::FrameHeader{7, FrameKind::Data}));
    const std::string body(frames[0].payload.begin(), frames[0].payload.end());
    const auto j = nlohmann::json::parse(body);
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["version"], "0.1.0");
    EXPECT_GE(j["uptime_secs"].get<std::int64_t>(), 42);
    EXPECT_LE(j["uptime_secs"].get<std::int64_t>(), 45);
    // rfind with position 0 is a starts-with check on the raw body. It pins the key order ok,
    // version, uptime_secs, which the parsed JSON above cannot show.
    EXPECT_EQ(body.rfind(R"({"ok":true,"version":"0.1.0","uptime_secs":)", 0), 0u);
    EXPECT_TRUE(logs.has("DEBUG ostrad::supervisor: served health on data stream workspace=" + kWs.to_string()));
}

TEST(DataStreams, HealthUptimeNeverNegative) {
    auto frames = run([&]() -> asio::awaitable<std::vector<wsproto::MuxFrame>> {
        // A start time of int64 max lies in the future, so now minus start is negative. The reply
        // must report 0 instead.
        auto h = co_await DataHarness::start(std::numeric_limits<std::int64_t>::max());
        const auto open_frame = raw_frame(1, FrameKind::Open, open_payload(kWs, "health"));
        auto s = co_await h->open(open_frame);
        co_return co_await DataHarness::drain(s);
    }());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(frames[0].payload)["uptime_secs"], 0);
}

// A loopback server that reads its whole input (until the proxy half-closes it), then answers
// with a reply of `reply_size` bytes derived from the input, and closes.
struct ReplyServer {
    tcp::acceptor acceptor;
    std::string received;

    // Binding to port 0 lets the OS pick a free loopback port, which port() reads back for the
    // workspace table.
    explicit ReplyServer(asio::any_io_executor ex) : acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
    std::uint16_t port() const { return acceptor.local_endpoint().port(); }

    asio::awaitable<void> serve(std::size_t reply_size) {
        // Accepts exactly one connection, the one the proxy opens for stream 5.
        tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
        // Reads to the client's end of data; how the read ended does not matter to the reply.
        (void)co_await asio::async_read(s, asio::dynamic_buffer(received), asio::as_tuple(asio::use_awaitable));
        std::string reply(reply_size, '\0');
        // Byte i of the reply is received[i % size]. For example, input "abc" with reply_size 5
        // gives "abcab". With no input at all, every byte is 'x'.
        for (std::size_t i = 0; i < reply_size; ++i) reply[i] = received.empty() ? 'x' : received[i % received.size()];
        co_await asio::async_write(s, asio::buffer(reply), asio::use_awaitable);
        // Shutting down the send side lets the proxy see the end of the workspace's data. The
        // tests then expect a Close frame as the last frame.
        s.shutdown(tcp::socket::shutdown_send);
    }
};

// One proxied stream to a ReplyServer that answers with `reply_size` bytes. `send` writes the
// relay's side after the open frame (stream 5, channel `channel`).
struct Proxied {
    std::string received;                   // what the server read
    std::vector<wsproto::MuxFrame> frames;  // what the daemon sent back
};
template <class Send>
Proxied proxy_once(std::string_view channel, std::size_t reply_size, Send send) {
    // The order matters. The workspace is registered and the server task spawned before the Open
    // frame is written, so the daemon finds the port and a pending accept.
    return run([&]() -> asio::awaitable<Proxied> {
        auto ex = co_await asio::this_coro::executor;
        auto h = co_await DataHarness::start(unix_now_secs());
        ReplyServer server(ex);
        co_await h->add(kWs, server.port());
        TaskHandle serving = spawn_task(ex, server.serve(reply_size), "server");
        const auto open_frame = raw_frame(5, FrameKind::Open, open_payload(kWs, channel));
        auto s = co_await h->open(open_frame);
        co_await send(s);
        Proxied out;
        out.frames = co_await DataHarness::drain(s);
        // Waiting for the server before copying `received` makes sure its read has finished and
        // the text is complete.
        co_await serving.wait();
        out.received = server.received;
        co_return out;
    }());
}

TEST(DataStreams, ProxyBothWaysWithHalfClose) {
    LogCapture logs;
    // With payloads capped at 16384 bytes, a reply of 1000000 bytes needs at least 62 Data frames.
    constexpr std::size_t kReply = 1000000;  // several full reads of the proxy's buffer
    // Only the Data payloads may reach the server. The Event and Ping frames are dropped, and the
    // empty Data frame adds nothing. The final Close half-closes the relay's direction, which ends
    // the server's read.
    const std::vector<wsproto::MuxFrame> script = {
        raw_frame(5, FrameKind::Data, "GET / HTTP/1.0\r\n"),
        raw_frame(5, FrameKind::Event, "ignored event"),
        raw_frame(5, FrameKind::Data, ""),
        raw_frame(5, FrameKind::Ping, "ignored ping"),
        raw_frame(5, FrameKind::Data, std::string(300000, 'z')),  // larger than one read of the stream
        raw_frame(5, FrameKind::Data, "\r\n"),
        raw_frame(5, FrameKind::Close, ""),
    };
    const auto [received, frames] = proxy_once("http", kReply, [&](tunnel::MuxStream& s) -> asio::awaitable<void> {
        for (const auto& f : script) EXPECT_TRUE(co_await tunnel::write_frame(s, f));
    });
    // The server sees the three non-empty Data payloads joined, in order, and nothing from the
    // other frame kinds.
    EXPECT_EQ(received, "GET / HTTP/1.0\r\n" + std::string(300000, 'z') + "\r\n");
    ASSERT_GE(frames.size(), 2u);
    std::string reply;
    // Every frame but the last must be a Data frame on stream 5 with 1 to 16384 bytes: no empty
    // reads are forwarded and no chunk is larger.
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
        EXPECT_EQ(frames[i].header, (wsproto::FrameHeader{5, FrameKind::Data}));
        EXPECT_GE(frames[i].payload.size(), 1u);
        EXPECT_LE(frames[i].payload.size(), 16384u);
        reply.append(frames[i].payload.begin(), frames[i].payload.end());
    }
    EXPECT_EQ(frames.back(), raw_frame(5, FrameKind::Close, ""));
    ASSERT_EQ(reply.size(), kReply);
    // Checks the reply against the pattern ReplyServer derives from its input. It stops at the
    // first mismatch so that a wrong reply reports one failure instead of up to a million.
    for (std::size_t i = 0; i < kReply; ++i) {
        if (reply[i] != received[i % received.size()]) {
            ADD_FAILURE() << "reply differs at byte " << i;
            break;
        }
    }
    // The expected text stops at "port=" because the server's port is chosen by the OS at run
    // time.
    EXPECT_TRUE(logs.has("DEBUG ostrad::supervisor: proxying data stream to workspace workspace=" + kWs.to_string() +
                         " channel=http port="));
}

// A frame that does not decode ends the relay's direction as the end of the stream would: what
// came before it reaches the workspace and nothing after it does, the workspace sees the end of its
// input, and its answer still comes back, followed by a close frame.
TEST(DataStreams, ProxyStopsReadingTheStreamAtABadFrame) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bad;
    } cases[] = {
        {"body shorter than 4 bytes", {0, 0, 0, 2, 'a', 'b'}},
        {"header longer than the body", {0, 0, 0, 5, 10, 0, 0, 0, '{'}},
        {"length above the cap", {0x01, 0x00, 0x00, 0x01}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With reply_size 3, the server answers with the first three bytes of what it read, "bef".
        const auto [received, frames] = proxy_once("ws", 3, [&](tunnel::MuxStream& s) -> asio::awaitable<void> {
            // A good "before" frame, then the bad bytes, then a good "after" frame, all sent in
            // one write, so the daemon meets them back to back on the stream.
            std::vector<std::uint8_t> bytes = stream_bytes(raw_frame(5, FrameKind::Data, "before"));
            bytes.insert(bytes.end(), c.bad.begin(), c.bad.end());
            const auto after = stream_bytes(raw_frame(5, FrameKind::Data, "after"));
            bytes.insert(bytes.end(), after.begin(), after.end());
            boost::system::error_code ec;
            // The write's error is not checked. The assertions look only at what the server
            // received and at the frames sent back.
            co_await s.write_all(asio::buffer(bytes), ec);
        });
        EXPECT_EQ(received, "before");
        // "after" never reaches the server, yet the workspace's answer and a closing frame still
        // come back on stream 5.
        EXPECT_EQ(frames, (std::vector{raw_frame(5, FrameKind::Data, "bef"), raw_frame(5, FrameKind::Close, "")}));
    }
}

// Streams that get a close frame, or nothing at all, and what each logs.
TEST(DataStreams, Refusals) {
    // Registered for kWs in every case, so the "file" channel case tries to connect to it and
    // fails, and its port shows up in the expected log line.
    const std::uint16_t dead_port = closed_loopback_port();
    struct Case {
        const char* name;
        std::vector<std::uint8_t> first;
        std::vector<wsproto::MuxFrame> reply;
        std::string log;
    };
    auto framed = [](std::uint32_t n, FrameKind kind, std::string_view payload) {
        return stream_bytes(raw_frame(n, kind, payload));
    };
    // The first two cases are refused with a Close frame on their own stream number. The others
    // get no frame at all and log a handler error. Channel matching is case-sensitive: "WS" is
    // refused while "ws" is proxied in the test above. The unknown workspace is a
    // default-constructed Uuid that is never added to the table.
    const std::vector<Case> cases = {
        {"channel differs in case", framed(3, FrameKind::Open, open_payload(kWs, "WS")),
         {raw_frame(3, FrameKind::Close, "")},
         "WARN ostrad::supervisor: unknown data channel; closing channel=WS workspace=" + kWs.to_string()},
        {"unknown workspace", framed(4, FrameKind::Open, open_payload(wsproto::Uuid{}, "ws")),
         {raw_frame(4, FrameKind::Close, "")},
         "WARN ostrad::supervisor: data stream for unknown/closed workspace; closing workspace=" +
             wsproto::Uuid{}.to_string()},
        {"nothing listening", framed(5, FrameKind::Open, open_payload(kWs, "file")), {},
         "WARN ostrad::supervisor: data stream handler error error=\"connect workspace server on 127.0.0.1:" +
             std::to_string(dead_port) + "\"\n"},
        {"data frame first", framed(6, FrameKind::Data, open_payload(kWs, "health")), {},
         "WARN ostrad::supervisor: data stream handler error error=\"data stream did not open with an Open frame (got "
         "Data)\"\n"},
        {"undecodable open", framed(6, FrameKind::Open, "{}"), {},
         "WARN ostrad::supervisor: data stream handler error error=\"decode OpenStream\"\n"},
        {"first frame's body shorter than 4 bytes", {0, 0, 0, 2, 'a', 'b'}, {},
         "WARN ostrad::supervisor: data stream handler error error=\"recv data-stream open frame\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        auto frames = run([&]() -> asio::awaitable<std::vector<wsproto::MuxFrame>> {
            auto h = co_await DataHarness::start(unix_now_secs());
            co_await h->add(kWs, dead_port);
            auto s = co_await h->open(c.first);
            co_return co_await DataHarness::drain(s);
        }());
        // An empty expected reply means the daemon ends the stream without writing any frame.
        EXPECT_EQ(frames, c.reply);
        // On failure, the whole captured log is printed, so a changed wording shows up directly.
        EXPECT_TRUE(logs.has(c.log)) << logs.text();
    }
}

TEST(DataStreams, AcceptorEndsOnceWhenTheConnectionCloses) {
    LogCapture logs;
    run([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // Only the daemon end gets a mux, in Client mode. The relay end stays a raw pipe end, so
        // no stream is ever opened.
        auto [daemon_end, relay_end] = tunnel::duplex_pipe(ex, tunnel::PIPE_CAPACITY);
        auto mux = std::make_shared<tunnel::StreamMux>(tunnel::start_mux(std::move(daemon_end), tunnel::MuxMode::Client));
        TaskHandle acceptor = spawn_task(
            ex, accept_data_streams(mux, "0.1.0", std::make_shared<WorkspaceTable>(), unix_now_secs()), "acceptor");
        // Dropping the relay end closes the connection, which makes the acceptor's next accept
        // fail and the task return.
        relay_end.reset();  // the relay's side of the connection goes away
        co_await acceptor.wait();
    }());
    // Exactly one "accept ended" line: the acceptor stops when the mux closes instead of retrying
    // the accept.
    EXPECT_EQ(logs.count("DEBUG ostrad::supervisor: data-stream accept ended (mux closed) error="), 1u);
}

}  // namespace
}  // namespace ostrad::test
