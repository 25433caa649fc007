// Stream frames: every multiplexed stream carries a sequence of MuxFrames, each behind a 4-byte
// big-endian length. These functions are the only code that reads or writes that outer framing.
#pragma once

#include "common/byte_stream.hpp"
#include "common/expected.hpp"
#include "tunnel/tunnel_error.hpp"
#include "wsproto/frame.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ostrad::tunnel {

// The largest frame body written or accepted (exactly this many bytes is allowed).
inline constexpr std::uint32_t STREAM_FRAME_CAP = 16777216;

// Reads one frame. nullopt: the stream ended cleanly before a frame began (also when it ended
// within the four length bytes). Errors: Proto "frame exceeds stream cap" (tested before any
// allocation), Io "early eof" for a body cut short, Io for other read errors, Proto with the
// codec's text for a body that does not decode.
boost::asio::awaitable<expected<std::optional<wsproto::MuxFrame>, TunnelError>> read_frame(ByteStream& s);

// Encodes `frame` and writes it behind its length. Errors: Proto "frame too large to
// length-prefix" / "frame exceeds stream cap" (nothing written), Io for write failures.
boost::asio::awaitable<expected<void, TunnelError>> write_frame(ByteStream& s, const wsproto::MuxFrame& frame);

// The outer framing alone (no codec): the body bytes of one frame, with the same rules.
boost::asio::awaitable<expected<std::optional<std::vector<std::uint8_t>>, TunnelError>> read_frame_body(ByteStream& s);
boost::asio::awaitable<expected<void, TunnelError>> write_frame_body(ByteStream& s, std::span<const std::uint8_t> body);

}  // namespace ostrad::tunnel
