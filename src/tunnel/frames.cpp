/*
 * Reads and writes the length-prefixed MuxFrames that multiplexed streams carry. parse_frame scans
 * a buffer without copying and reports either one complete frame or how many bytes it needs.
 * read_frame calls parse_frame in a loop, grows its buffer only as bytes arrive, and copies the
 * payload into an owned MuxFrame. frame_prefix encodes the 4-byte length together with the header,
 * so write_frame sends that prefix and then the payload straight from the caller's frame. Both
 * directions apply STREAM_FRAME_CAP to the body length.
 */
#include "tunnel/frames.hpp"

#include "common/byte_order.hpp"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <vector>

namespace asio = boost::asio;
using boost::system::error_code;

namespace ostrad::tunnel {

namespace {
// The size the buffer first jumps to once a body is expected. Later growth doubles, and it never
// grows past what the frame needs.
constexpr std::size_t kFirstChunk = 65536;
}

expected<FrameScan, TunnelError> parse_frame(std::span<const std::uint8_t> bytes) {
    // With fewer than 4 bytes the length is unknown, so the scan asks for 4.
    if (bytes.size() < 4) return FrameScan{std::nullopt, 4};
    const std::uint32_t body_len = load_be<std::uint32_t>(bytes.data());
    // The cap is tested on the length alone, so an oversized announcement fails before any body
    // byte is read.
    if (body_len > STREAM_FRAME_CAP) return unexpected(TunnelError::proto("frame exceeds stream cap"));
    const std::size_t size = 4 + std::size_t(body_len);
    // For example, a length of 100 with 50 bytes buffered reports size 104 and no frame.
    if (bytes.size() < size) return FrameScan{std::nullopt, size};
    // The view's payload points into bytes, so the caller's buffer must stay unchanged while the
    // returned frame is used.
    auto frame = wsproto::decode_frame_view(bytes.subspan(4, body_len));
    if (!frame) return unexpected(TunnelError::proto(frame.error().to_string()));
    return FrameScan{*frame, size};
}

expected<FramePrefix, TunnelError> frame_prefix(const wsproto::FrameHeader& header, std::size_t payload_size) {
    FramePrefix prefix;
    // The header is encoded after the 4 length bytes, into the array's remaining
    // MAX_ENCODED_HEADER bytes.
    const std::size_t header_size =
        wsproto::encode_frame_header(header, std::span(prefix.bytes).subspan<4, wsproto::MAX_ENCODED_HEADER>());
    // 64-bit arithmetic: a payload near the top of size_t must not wrap around.
    const std::uint64_t body_len = std::uint64_t(header_size) + payload_size;
    // A body beyond 32 bits cannot be stored in the length field. Anything that passes this test
    // but exceeds STREAM_FRAME_CAP fails the next one.
    if (body_len > 0xffffffffull) return unexpected(TunnelError::proto("frame too large to length-prefix"));
    if (body_len > STREAM_FRAME_CAP) return unexpected(TunnelError::proto("frame exceeds stream cap"));
    // The length counts header plus payload, while the prefix holds only the length and the
    // header. A 10-byte header with a 1000-byte payload gives length 1010 and prefix size 14.
    store_be<std::uint32_t>(prefix.bytes.data(), static_cast<std::uint32_t>(body_len));
    prefix.size = 4 + header_size;
    return prefix;
}

asio::awaitable<expected<std::optional<wsproto::MuxFrame>, TunnelError>> read_frame(ByteStream& s) {
    // Starts with room for the length only; the body's room comes from the growth below.
    std::vector<std::uint8_t> buf(4);
    std::size_t have = 0;
    while (have < 4) {
        error_code ec;
        std::size_t n = co_await s.read_some(asio::buffer(buf.data() + have, 4 - have), ec);
        // The stream ending anywhere inside the length is a clean end of the frame sequence.
        if (ec == asio::error::eof || (!ec && n == 0)) co_return std::nullopt;
        if (ec) co_return unexpected(TunnelError(IoError::from_error_code(ec)));
        have += n;
    }
    auto scan = parse_frame(buf);
    // The buffer grows as bytes arrive, so a peer that announces a large frame and sends little
    // costs little.
    while (scan && !scan->frame) {
        const std::size_t need = scan->size;
        while (have < need) {
            // Grows only when full: first to 64 KiB or to need if that is smaller, then by
            // doubling, capped at need. With need 200000 the sizes go 4, 65536, 131072, 200000.
            if (have == buf.size()) buf.resize(std::min(need, std::max(kFirstChunk, buf.size() * 2)));
            error_code ec;
            std::size_t n = co_await s.read_some(asio::buffer(buf.data() + have, buf.size() - have), ec);
            // Once the length is in, the stream ending is an early eof, unlike an end inside the
            // length itself.
            if (ec == asio::error::eof || (!ec && n == 0)) co_return unexpected(TunnelError(IoError::early_eof()));
            if (ec) co_return unexpected(TunnelError(IoError::from_error_code(ec)));
            have += n;
        }
        // Rescans everything received so far; with need bytes present, the scan yields a frame or
        // an error.
        scan = parse_frame(std::span(buf.data(), have));
    }
    if (!scan) co_return unexpected(std::move(scan).error());
    const wsproto::FrameView& frame = *scan->frame;
    // Copies the payload out of buf, which is freed when the coroutine returns.
    co_return std::optional<wsproto::MuxFrame>(
        wsproto::MuxFrame{frame.header, {frame.payload.begin(), frame.payload.end()}});
}

asio::awaitable<expected<void, TunnelError>> write_frame(ByteStream& s, const wsproto::MuxFrame& frame) {
    const auto prefix = frame_prefix(frame.header, frame.payload.size());
    if (!prefix) co_return unexpected(prefix.error());
    // The payload goes out from where it is, straight after the prefix.
    error_code ec;
    co_await s.write_all(asio::buffer(prefix->bytes.data(), prefix->size), ec);
    // An empty payload sends the prefix alone. The payload is written only if the prefix went out
    // without error.
    if (!ec && !frame.payload.empty()) co_await s.write_all(asio::buffer(frame.payload), ec);
    if (ec) co_return unexpected(TunnelError(IoError::from_error_code(ec)));
    co_return expected<void, TunnelError>{};
}

}  // namespace ostrad::tunnel
