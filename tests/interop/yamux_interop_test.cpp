// Our multiplexer against the Go yamux implementation, in both directions, over loopback TCP.
#include "common/log.hpp"
#include "tunnel/mux.hpp"
#include "tunnel/tcp_bytes.hpp"
#include "support/child_process.hpp"
#include "support/run_await.hpp"
#include "support/sha256.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace ostrad::tunnel;
using boost::system::error_code;

namespace {

// Payload bytes that depend only on the index and the seed: byte i is (i*7 + 3 + seed) % 251, so
// index 0 with seed 0 is 3, and index 1 with seed 9 is 19. The "source" command below always uses
// seed 0.
std::vector<std::uint8_t> pattern(std::size_t n, int seed) {
    std::vector<std::uint8_t> b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t((i * 7 + 3 + seed) % 251);
    return b;
}

// Views the bytes as chars so they can go to the shared SHA-256 helper, which gives a hex digest.
std::string hex_sha256(const std::uint8_t* p, std::size_t n) {
    return ostrad::test::sha256_hex(std::string_view(reinterpret_cast<const char*>(p), n));
}

// Reads in 64 KiB chunks until a read returns 0 bytes (the peer's FIN) or fails. The error is left
// in ec, and the bytes read before it are still returned.
asio::awaitable<std::vector<std::uint8_t>> read_all(ostrad::ByteStream& s, error_code& ec) {
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        auto n = co_await s.read_some(asio::buffer(buf), ec);
        if (ec || n == 0) co_return out;
        out.insert(out.end(), buf.begin(), buf.begin() + n);
    }
}

// Reads one byte at a time so that nothing after the newline leaves the stream; the payload that
// follows a command line stays for the handler. The line comes back without '\n'. On an error or
// end of stream it holds what was read so far.
asio::awaitable<std::string> read_line(ostrad::ByteStream& s) {
    std::string line;
    char c;
    for (;;) {
        error_code ec;
        auto n = co_await s.read_some(asio::buffer(&c, 1), ec);
        if (ec || n == 0 || c == '\n') co_return line;
        line += c;
    }
}

// The multiplexer's tests run on four threads, and end when the test body has finished.
constexpr int kThreads = 4;

// Streams the peer asked us to keep open (handlers run on several threads).
struct Held {
    // Held by its mutex, since handlers for different streams may push at the same time on
    // different threads.
    std::mutex m;
    std::vector<std::shared_ptr<MuxStream>> streams;
};

// Serves the peer's command protocol on one accepted stream (see tests/interop/yamux_peer).
asio::awaitable<void> serve_command(std::shared_ptr<MuxStream> s, std::shared_ptr<Held> held) {
    // A line that matches no command falls through every branch, and the stream only has its write
    // side shut.
    std::string line = co_await read_line(*s);
    error_code ec;
    if (line == "echo") {
        std::vector<std::uint8_t> buf(65536);
        for (;;) {
            // Echo sends back each chunk as it arrives and stops at the peer's FIN or at the first
            // error.
            auto n = co_await s->read_some(asio::buffer(buf), ec);
            if (ec || n == 0) break;
            co_await s->write_all(asio::buffer(buf.data(), n), ec);
            if (ec) break;
        }
    } else if (line == "sink") {
        // Sink takes everything up to the peer's FIN and only then answers with the digest and a
        // newline.
        auto all = co_await read_all(*s, ec);
        std::string d = hex_sha256(all.data(), all.size()) + "\n";
        co_await s->write_all(asio::buffer(d), ec);
    } else if (line.rfind("source ", 0) == 0) {
        // The number after "source " is the byte count, so "source 2097152" writes 2 MiB of the
        // seed-0 pattern.
        auto data = pattern(std::stoul(line.substr(7)), 0);
        co_await s->write_all(asio::buffer(data), ec);
    } else if (line == "hold") {
        std::lock_guard lk(held->m);
        // Returns before the shutdown below, so this stream stays open for as long as held keeps
        // its reference.
        held->streams.push_back(s);  // kept open until the test ends
        co_return;
    }
    // The FIN marks the end of the answer. For echo it is what lets the Go side's read finish.
    co_await s->shutdown_write(ec);
}

}  // namespace

TEST(YamuxInterop, GoClientAgainstOurServer) {
    ostrad::log::init_logging_for_test(std::getenv("OSTRAD_LOG"), false, 2);
    asio::io_context io;
    ostrad::test::ProcessResult go_client;
    ostrad::test::run_until_done(io, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // Port 0 lets the OS pick a free loopback port, which is handed to the Go client as an
        // argument.
        asio::ip::tcp::acceptor acc(ex, {asio::ip::address_v4::loopback(), 0});
        const std::string port = std::to_string(acc.local_endpoint().port());
        // run_process blocks, so it runs on its own thread. go_client is written there and read
        // only after the join.
        std::thread go([&] {
            ostrad::test::ProcessOptions options{"client", port};
            options.timeout = std::chrono::minutes(4);
            go_client = ostrad::test::run_process(YAMUX_PEER_BIN, options);
        });
        auto sock = co_await acc.async_accept(asio::use_awaitable);
        auto server = start_mux(make_tcp_bytes(std::move(sock)), MuxMode::Server);
        auto held = std::make_shared<Held>();
        for (;;) {
            // An empty result means the session is over.
            auto s = co_await server.accept_stream();
            if (!s) break;  // the Go client closed the session
            // Moved into a shared_ptr so that the detached handler keeps the stream alive after
            // this loop iteration ends.
            auto st = std::make_shared<MuxStream>(std::move(*s));
            asio::co_spawn(ex, serve_command(st, held), asio::detached);
        }
        go.join();
    }, kThreads);
    // All the checks are made by the Go client, so its exit status is the verdict.
    EXPECT_EQ(go_client.exit_status, 0) << "go client " << go_client.describe() << "\n" << go_client.err;
}

TEST(YamuxInterop, OurClientAgainstGoServer) {
    ostrad::test::BackgroundProcess peer(YAMUX_PEER_BIN, {"server"});
    const unsigned short port = peer.listen_address().port;
    asio::io_context io;
    ostrad::test::run_until_done(io, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::ip::tcp::socket sock(ex);
        co_await sock.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
        auto client = start_mux(make_tcp_bytes(std::move(sock)), MuxMode::Client);

        // 16 concurrent echo streams of 4 MiB: 64 MiB each way, SHA-256 checked per stream.
        std::atomic<int> finished{0};
        // The streams are opened one after another, but their detached writers and readers run
        // concurrently on the four threads.
        for (int i = 0; i < 16; ++i) {
            auto s = co_await client.open_stream();
            EXPECT_TRUE(s.has_value());
            auto st = std::make_shared<MuxStream>(std::move(*s));
            auto data = std::make_shared<std::vector<std::uint8_t>>(pattern(4 << 20, i));
            // Writing and reading are separate coroutines, so the echoed data is read while the
            // rest is still being sent. Writing all 4 MiB before reading could stall on flow
            // control.
            asio::co_spawn(ex, [st, data]() -> asio::awaitable<void> {
                error_code ec;
                // The length is explicit: asio::buffer of a string literal would also send its
                // terminating NUL.
                co_await st->write_all(asio::buffer("echo\n", 5), ec);
                co_await st->write_all(asio::buffer(*data), ec);
                EXPECT_FALSE(ec);
                co_await st->shutdown_write(ec);
            }, asio::detached);
            // finished is captured by reference. This is valid only because the loop at the end
            // keeps this frame alive until every reader has counted.
            asio::co_spawn(ex, [st, data, &finished]() -> asio::awaitable<void> {
                error_code ec;
                auto back = co_await read_all(*st, ec);
                EXPECT_FALSE(ec);
                EXPECT_EQ(hex_sha256(back.data(), back.size()), hex_sha256(data->data(), data->size()));
                ++finished;
            }, asio::detached);
        }

        // Half-close: the Go side reads to our FIN and then answers on the same stream.
        {
            auto s = co_await client.open_stream();
            auto data = pattern(1 << 20, 9);
            error_code ec;
            co_await s->write_all(asio::buffer("sink\n", 5), ec);
            co_await s->write_all(asio::buffer(data), ec);
            co_await s->shutdown_write(ec);
            // Blocks until the Go side has read up to our FIN and sent back its digest line.
            auto ans = co_await read_line(*s);
            EXPECT_EQ(ans, hex_sha256(data.data(), data.size()));
        }
        // Window exhausted and refilled: the Go side starts reading only after 300 ms, so our
        // 2 MiB write waits on its 256 KiB window several times.
        {
            auto s = co_await client.open_stream();
            auto data = pattern(2 << 20, 3);
            error_code ec;
            co_await s->write_all(asio::buffer("slowsink 300\n", 13), ec);
            co_await s->write_all(asio::buffer(data), ec);
            EXPECT_FALSE(ec);
            co_await s->shutdown_write(ec);
            EXPECT_EQ(co_await read_line(*s), hex_sha256(data.data(), data.size()));
        }
        // The Go side writes 2 MiB while we read late.
        {
            auto s = co_await client.open_stream();
            error_code ec;
            co_await s->write_all(asio::buffer("source 2097152\n", 15), ec);
            // We wait 200 ms before reading, so the Go writer fills our receive window first and
            // must wait for it to reopen.
            asio::steady_timer t(ex, std::chrono::milliseconds(200));
            co_await t.async_wait(asio::use_awaitable);
            auto got = co_await read_all(*s, ec);
            EXPECT_FALSE(ec);
            EXPECT_TRUE(got == pattern(2 << 20, 0));
        }
        // Polls every 5 ms, because the detached readers can only signal through the counter.
        // Returning earlier would end the test body and destroy finished.
        while (finished < 16) {
            asio::steady_timer t(ex, std::chrono::milliseconds(5));
            co_await t.async_wait(asio::use_awaitable);
        }
    }, kThreads);
}
