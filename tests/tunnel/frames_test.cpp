#include "tunnel/frames.hpp"
#include "common/byte_order.hpp"
#include "tunnel/pipe.hpp"
#include "support/run_await.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace asio = boost::asio;
using namespace ostrad::tunnel;
using ostrad::wsproto::FrameKind;
using ostrad::wsproto::MuxFrame;
using boost::system::error_code;

namespace {

// Runs a test body that takes the executor, until the runtime has no work left.
template <class F>
void run_test(F f) {
    asio::io_context io;
    ostrad::test::run_await(io, [&] { return f(io.get_executor()); });
}

// Writes `bytes` into one end of a pipe, closes it, and reads one frame from the other end.
asio::awaitable<ostrad::expected<std::optional<MuxFrame>, TunnelError>> read_from(asio::any_io_executor ex,
                                                                                   std::vector<std::uint8_t> bytes) {
    auto [a, b] = duplex_pipe(ex, bytes.size() + 16);
    error_code ec;
    co_await a->write_all(asio::buffer(bytes), ec);
    a.reset();
    co_return co_await read_frame(*b);
}

std::vector<std::uint8_t> prefixed(std::uint32_t n, const std::vector<std::uint8_t>& body) {
    std::vector<std::uint8_t> out(4 + body.size());
    ostrad::store_be<std::uint32_t>(out.data(), n);
    std::copy(body.begin(), body.end(), out.begin() + 4);
    return out;
}

}  // namespace

TEST(StreamFrames, CleanEndsAndErrors) {
    run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
        MuxFrame f{{7, FrameKind::Data}, {1, 2, 3}};
        auto good = ostrad::wsproto::encode_frame(f);
        struct Case {
            const char* name;
            std::vector<std::uint8_t> bytes;
            const char* error;  // nullptr: clean end (none)
        } cases[] = {
            {"empty stream", {}, nullptr},
            {"two of four length bytes", {0, 0}, nullptr},
            {"zero length", {0, 0, 0, 0}, "wsproto error: truncated frame: need 4 bytes, have 0"},
            {"above cap", {0x01, 0x00, 0x00, 0x01, 9, 9}, "wsproto error: frame exceeds stream cap"},
            {"body cut short", prefixed(std::uint32_t(good.size()), {good.begin(), good.begin() + 3}), "io error: early eof"},
        };
        for (auto& c : cases) {
            auto r = co_await read_from(ex, c.bytes);
            if (!c.error) {
                EXPECT_TRUE(r.has_value() && !r->has_value()) << c.name;
            } else {
                EXPECT_FALSE(r.has_value()) << c.name;
                if (!r) {
                    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
                }
            }
        }
    });
}

TEST(StreamFrames, FramesRoundTripBackToBackWithExactBytes) {
    run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto [a, b] = duplex_pipe(ex, 1 << 20);
        MuxFrame f1{{1, FrameKind::Open}, {}};
        MuxFrame f2{{2, FrameKind::Data}, std::vector<std::uint8_t>(1000, 0x5a)};
        EXPECT_TRUE((co_await write_frame(*a, f1)).has_value());
        EXPECT_TRUE((co_await write_frame(*a, f2)).has_value());
        a.reset();
        auto l1 = ostrad::wsproto::encode_frame(f1).size(), l2 = ostrad::wsproto::encode_frame(f2).size();
        // Read the raw bytes through the body reader: exactly 4 + L1 + 4 + L2.
        auto r1 = co_await read_frame_body(*b);
        auto r2 = co_await read_frame_body(*b);
        auto r3 = co_await read_frame_body(*b);
        EXPECT_EQ((*r1)->size(), l1);
        EXPECT_EQ((*r2)->size(), l2);
        EXPECT_TRUE(r3.has_value() && !r3->has_value());
        EXPECT_EQ(ostrad::wsproto::decode_frame(**r2).value(), f2);
    });
}

TEST(StreamFrames, CapBoundaryOnReadAndWrite) {
    run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
        // A frame whose encoding is exactly the cap is read back.
        MuxFrame f{{3, FrameKind::Data}, {}};
        std::size_t overhead = ostrad::wsproto::encode_frame(f).size();
        f.payload.assign(STREAM_FRAME_CAP - overhead, 0x11);
        auto [a, b] = duplex_pipe(ex, 1 << 16);
        ostrad::expected<std::optional<MuxFrame>, TunnelError> got = std::optional<MuxFrame>();
        bool read_done = false;
        asio::co_spawn(ex, [&, rd = b.get()]() -> asio::awaitable<void> {
            got = co_await read_frame(*rd);
            read_done = true;
        }, asio::detached);
        EXPECT_TRUE((co_await write_frame(*a, f)).has_value());
        a.reset();
        while (!read_done) {
            asio::steady_timer t(ex, std::chrono::milliseconds(1));
            co_await t.async_wait(asio::use_awaitable);
        }
        EXPECT_TRUE(got.has_value() && got->has_value() && (*got)->payload.size() == f.payload.size());
        // One byte more is refused before anything is written.
        f.payload.push_back(0);
        auto [c, d] = duplex_pipe(ex);
        auto w = co_await write_frame(*c, f);
        EXPECT_FALSE(w.has_value());
        if (!w) {
            EXPECT_EQ(w.error().to_string(), "wsproto error: frame exceeds stream cap");
        }
        c.reset();
        auto after = co_await read_frame_body(*d);
        EXPECT_TRUE(after.has_value() && !after->has_value());
    });
}
