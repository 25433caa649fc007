/*
 * Tests the stream form of multiplexer frames: a four-byte big-endian length followed by the
 * frame's encoding. parse_frame is checked on buffers in memory, and frame_prefix is checked
 * against encode_frame. read_frame and write_frame are checked over an in-process duplex pipe
 * whose writing end is dropped, so the reader then sees the end. Each asynchronous test gets its
 * own io_context and runs until no work is left.
 */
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
    // The write completes before any read starts in this same coroutine, so the second argument is
    // sized to take all of `bytes` at once, with some room to spare.
    auto [a, b] = duplex_pipe(ex, bytes.size() + 16);
    error_code ec;
    co_await a->write_all(asio::buffer(bytes), ec);
    // Dropping the writing end is what lets read_frame see the end after the bytes, which yields
    // either a clean end or an early eof.
    a.reset();
    co_return co_await read_frame(*b);
}

// `n` is written as the length whether or not it matches body.size(), so cases can claim lengths
// their bodies lack. For example, prefixed(5, {1, 0, 0, 0, 'x'}) gives 00 00 00 05 01 00 00 00 78.
std::vector<std::uint8_t> prefixed(std::uint32_t n, const std::vector<std::uint8_t>& body) {
    std::vector<std::uint8_t> out(4 + body.size());
    ostrad::store_be<std::uint32_t>(out.data(), n);
    std::copy(body.begin(), body.end(), out.begin() + 4);
    return out;
}

// Everything one end of a pipe receives until the other end is gone.
asio::awaitable<std::vector<std::uint8_t>> read_all(ostrad::ByteStream& s) {
    std::vector<std::uint8_t> out;
    std::uint8_t chunk[4096];
    for (;;) {
        error_code ec;
        // An error and a zero-length read both end the loop with whatever was gathered; the error
        // itself is dropped, so callers compare only the bytes.
        const std::size_t n = co_await s.read_some(asio::buffer(chunk), ec);
        if (ec || n == 0) co_return out;
        out.insert(out.end(), chunk, chunk + n);
    }
}

// `a` is taken by value so it can be appended to and returned without touching the caller's
// vector.
std::vector<std::uint8_t> concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

// parse_frame over buffers that hold a frame, part of one or a bad one. A frame is reported only
// once all of it is there, and a body is judged only then, as read_frame judges it.
TEST(StreamFrames, ParseFrameCases) {
    const MuxFrame f{{7, FrameKind::Data}, {1, 2, 3}};
    const auto body = ostrad::wsproto::encode_frame(f);
    const auto whole = prefixed(std::uint32_t(body.size()), body);
    const std::size_t size = whole.size();
    auto first = [&](std::size_t n) { return std::vector<std::uint8_t>(whole.begin(), whole.begin() + n); };
    // An empty-payload frame padded with 'x' up to exactly STREAM_FRAME_CAP bytes: the padding
    // becomes its payload, so the body sits exactly at the cap.
    auto cap_body = ostrad::wsproto::encode_frame({{1, FrameKind::Data}, {}});
    cap_body.resize(STREAM_FRAME_CAP, 'x');

    // Without an error, `size` is how many bytes the scan wants or used. It is 4 while the length
    // is incomplete, and 4 plus the length once the length is known, even if the body is missing.
    // The cap case with no body still reports 4 + STREAM_FRAME_CAP, so the length is judged
    // against the cap before any body byte arrives.
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::size_t size;             // FrameScan::size (0 when an error is expected)
        bool complete;                // a frame is reported
        const char* error = nullptr;  // the error's text
    } cases[] = {
        {"empty", {}, 4, false},
        {"partial prefix", first(3), 4, false},
        {"prefix only", first(4), size, false},
        {"partial body", first(size - 1), size, false},
        {"complete", whole, size, true},
        {"complete, the next frame begins behind it", concat(whole, first(6)), size, true},
        {"zero length", {0, 0, 0, 0}, 0, false, "wsproto error: truncated frame: need 4 bytes, have 0"},
        {"body of 3 bytes", {0, 0, 0, 3, 1, 2, 3}, 0, false, "wsproto error: truncated frame: need 4 bytes, have 3"},
        {"body of 3 bytes, not all there", {0, 0, 0, 3, 1}, 7, false},
        {"header longer than the body", prefixed(5, {10, 0, 0, 0, '{'}), 0, false,
         "wsproto error: truncated frame: need 14 bytes, have 5"},
        {"header not JSON", prefixed(5, {1, 0, 0, 0, 'x'}), 0, false,
         "wsproto error: serialization error: expected value at line 1 column 1"},
        {"length one above the cap", {0x01, 0x00, 0x00, 0x01}, 0, false, "wsproto error: frame exceeds stream cap"},
        {"length at the cap, body not there", {0x01, 0x00, 0x00, 0x00, 0}, 4 + STREAM_FRAME_CAP, false},
        {"length at the cap, body there", prefixed(STREAM_FRAME_CAP, cap_body), 4 + STREAM_FRAME_CAP, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto scan = parse_frame(c.bytes);
        if (c.error) {
            ASSERT_FALSE(scan.has_value());
            EXPECT_EQ(scan.error().to_string(), c.error);
            continue;
        }
        ASSERT_TRUE(scan.has_value()) << scan.error().to_string();
        EXPECT_EQ(scan->size, c.size);
        ASSERT_EQ(scan->frame.has_value(), c.complete);
        if (!c.complete) continue;
        // The payload is a view of the frame's last bytes, not a copy.
        const auto& payload = scan->frame->payload;
        // The payload ends exactly where the frame ends in c.bytes, which shows it points into the
        // input. In the case with a following frame, that end lies before the 6 extra bytes.
        EXPECT_EQ(payload.data() + payload.size(), c.bytes.data() + c.size);
        // Only the cases built from `whole` hold `f`; the cap case carries a different frame.
        if (c.size == size) {
            EXPECT_EQ(scan->frame->header, f.header);
            EXPECT_EQ(std::vector<std::uint8_t>(payload.begin(), payload.end()), f.payload);
        }
    }
}

// A prefix and its payload sent one after the other are exactly the stream form of the frame.
TEST(StreamFrames, FramePrefixCases) {
    // The encoding of the longest header with no payload, which is the fixed overhead of the cases
    // below. Their payload of STREAM_FRAME_CAP - max_header brings the body to exactly the cap.
    const std::size_t max_header = ostrad::wsproto::encode_frame({{4294967295u, FrameKind::Event}, {}}).size();
    struct Case {
        const char* name;
        ostrad::wsproto::FrameHeader header;
        std::size_t payload;
        const char* error = nullptr;
    } cases[] = {
        {"empty payload", {0, FrameKind::Close}, 0},
        {"longest header", {4294967295u, FrameKind::Event}, 10},
        {"body exactly at the cap", {4294967295u, FrameKind::Event}, STREAM_FRAME_CAP - max_header},
        {"body one above the cap", {4294967295u, FrameKind::Event}, STREAM_FRAME_CAP - max_header + 1,
         "wsproto error: frame exceeds stream cap"},
        {"body beyond 32 bits", {1, FrameKind::Data}, std::size_t(1) << 32,
         "wsproto error: frame too large to length-prefix"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto prefix = frame_prefix(c.header, c.payload);
        if (c.error) {
            ASSERT_FALSE(prefix.has_value());
            EXPECT_EQ(prefix.error().to_string(), c.error);
            continue;
        }
        ASSERT_TRUE(prefix.has_value());
        // The prefix holds the length and the encoded header but not the payload, so its size does
        // not change with the payload length.
        EXPECT_EQ(prefix->size, frame_prefix(c.header, 0)->size);
        const MuxFrame f{c.header, std::vector<std::uint8_t>(c.payload, 0x42)};
        const auto body = ostrad::wsproto::encode_frame(f);
        auto sent = std::vector<std::uint8_t>(prefix->view().begin(), prefix->view().end());
        sent.insert(sent.end(), f.payload.begin(), f.payload.end());
        // The payload is sent after the prefix as its own bytes, and the two together must match
        // the whole encoding, including a length that covers both.
        EXPECT_TRUE(sent == prefixed(std::uint32_t(body.size()), body));
    }
}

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
            auto reading = read_from(ex, c.bytes);
            auto r = co_await std::move(reading);
            // A clean end is a value holding an empty optional. A length cut short at the end
            // counts as clean, while a body cut short is an early eof.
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

TEST(StreamFrames, FramesBackToBackWithExactBytes) {
    run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
        // The pipe holds both frames, so both writes finish before read_all starts in this same
        // coroutine.
        auto [a, b] = duplex_pipe(ex, 1 << 20);
        MuxFrame f1{{1, FrameKind::Open}, {}};
        MuxFrame f2{{2, FrameKind::Data}, std::vector<std::uint8_t>(1000, 0x5a)};
        EXPECT_TRUE((co_await write_frame(*a, f1)).has_value());
        EXPECT_TRUE((co_await write_frame(*a, f2)).has_value());
        // Drops the writer so that read_all returns once the two frames are read.
        a.reset();
        // On the stream: exactly the length and the encoding of each, back to back.
        const auto l1 = ostrad::wsproto::encode_frame(f1), l2 = ostrad::wsproto::encode_frame(f2);
        EXPECT_TRUE(co_await read_all(*b) == concat(prefixed(std::uint32_t(l1.size()), l1),
                                                    prefixed(std::uint32_t(l2.size()), l2)));
    });
}

TEST(StreamFrames, CapBoundaryOnReadAndWrite) {
    run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
        // A frame whose encoding is exactly the cap is read back.
        MuxFrame f{{3, FrameKind::Data}, {}};
        // The encoding without payload is the overhead, so a payload of STREAM_FRAME_CAP -
        // overhead makes the encoding exactly the cap.
        std::size_t overhead = ostrad::wsproto::encode_frame(f).size();
        f.payload.assign(STREAM_FRAME_CAP - overhead, 0x11);
        // This pipe is smaller than the frame, so the reader must run beside write_frame to drain
        // it; that is why it is spawned rather than awaited afterwards.
        auto [a, b] = duplex_pipe(ex, 1 << 16);
        // The initial value is a clean end, so the later check fails unless the spawned read
        // actually stored a frame.
        ostrad::expected<std::optional<MuxFrame>, TunnelError> got = std::optional<MuxFrame>();
        bool read_done = false;
        // `rd` points at `b`, which outlives the spawned reader because the loop below waits for
        // read_done before the coroutine goes on.
        asio::co_spawn(ex, [&, rd = b.get()]() -> asio::awaitable<void> {
            got = co_await read_frame(*rd);
            read_done = true;
        }, asio::detached);
        EXPECT_TRUE((co_await write_frame(*a, f)).has_value());
        a.reset();
        // The detached reader only sets a flag, so the test polls it every millisecond.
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
        // Once the writer is gone, an empty read shows that the refused write_frame put no bytes
        // on the stream.
        c.reset();
        EXPECT_TRUE((co_await read_all(*d)).empty());
    });
}
