// Stream frames: every multiplexed stream carries a sequence of MuxFrames, each behind a 4-byte
// big-endian length. parse_frame and frame_prefix are the only code that reads or writes that
// outer framing; read_frame and write_frame run them over a byte stream, and the data-stream proxy
// runs them over its own buffers so that payloads move without copies.
#pragma once

#include "common/byte_stream.hpp"
#include "common/expected.hpp"
#include "tunnel/tunnel_error.hpp"
#include "wsproto/frame.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace ostrad::tunnel {

// The largest frame body written or accepted (exactly this many bytes is allowed).
inline constexpr std::uint32_t STREAM_FRAME_CAP = 16777216;

// What the front of a byte buffer holds.
struct FrameScan {
    // The whole first frame, its payload pointing into the scanned bytes; unset while incomplete.
    std::optional<wsproto::FrameView> frame;
    // With a frame: the bytes it takes (4 + body). Without: how many bytes the buffer must hold
    // before scanning again can get further (4 until the length is in, then 4 + body).
    std::size_t size = 0;
};

// Looks for one frame at the front of `bytes`, copying nothing. Errors, as read_frame has them:
// Proto "frame exceeds stream cap" as soon as the length is in; Proto with the codec's text once
// the whole body is in and does not decode (a body shorter than 4 bytes among them: "truncated
// frame: need 4 bytes, have N").
expected<FrameScan, TunnelError> parse_frame(std::span<const std::uint8_t> bytes);

// The bytes that go in front of a frame's payload on a stream: the outer length, the header length
// and the header text. Their number depends on the header alone, not on the payload's size.
struct FramePrefix {
    std::array<std::uint8_t, 4 + wsproto::MAX_ENCODED_HEADER> bytes;
    std::size_t size = 0;

    std::span<const std::uint8_t> view() const noexcept { return {bytes.data(), size}; }
};

// The prefix of a frame with `header` and `payload_size` payload bytes, which the caller sends
// directly after it. Errors: Proto "frame too large to length-prefix" / "frame exceeds stream cap".
expected<FramePrefix, TunnelError> frame_prefix(const wsproto::FrameHeader& header, std::size_t payload_size);

// Reads one frame. nullopt: the stream ended cleanly before a frame began (also when it ended
// within the four length bytes). Errors: those of parse_frame (the cap is tested before the body
// is read), Io "early eof" for a body cut short, Io for other read errors.
boost::asio::awaitable<expected<std::optional<wsproto::MuxFrame>, TunnelError>> read_frame(ByteStream& s);

// Writes `frame` behind its length. Errors: those of frame_prefix (nothing written), Io for write
// failures.
boost::asio::awaitable<expected<void, TunnelError>> write_frame(ByteStream& s, const wsproto::MuxFrame& frame);

}  // namespace ostrad::tunnel
