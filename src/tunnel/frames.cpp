#include "tunnel/frames.hpp"

#include "common/byte_order.hpp"

#include <boost/asio/error.hpp>

#include <algorithm>

namespace asio = boost::asio;
using boost::system::error_code;

namespace ostrad::tunnel {

namespace {
constexpr std::size_t kFirstChunk = 65536;
}

asio::awaitable<expected<std::optional<std::vector<std::uint8_t>>, TunnelError>> read_frame_body(ByteStream& s) {
    std::uint8_t len[4];
    std::size_t got = 0;
    while (got < 4) {
        error_code ec;
        std::size_t n = co_await s.read_some(asio::buffer(len + got, 4 - got), ec);
        // The stream ending anywhere inside the length is a clean end of the frame sequence.
        if (ec == asio::error::eof || (!ec && n == 0)) co_return std::nullopt;
        if (ec) co_return unexpected(TunnelError(IoError::from_error_code(ec)));
        got += n;
    }
    const std::uint32_t body_len = load_be<std::uint32_t>(len);
    if (body_len > STREAM_FRAME_CAP) co_return unexpected(TunnelError::proto("frame exceeds stream cap"));

    // The buffer grows as bytes arrive, so a peer that announces a large frame and sends little
    // costs little.
    std::vector<std::uint8_t> body;
    std::size_t have = 0;
    while (have < body_len) {
        if (have == body.size())
            body.resize(std::min<std::size_t>(body_len, std::max(kFirstChunk, body.size() * 2)));
        error_code ec;
        std::size_t n = co_await s.read_some(asio::buffer(body.data() + have, body.size() - have), ec);
        if (ec == asio::error::eof || (!ec && n == 0)) co_return unexpected(TunnelError(IoError::early_eof()));
        if (ec) co_return unexpected(TunnelError(IoError::from_error_code(ec)));
        have += n;
    }
    co_return std::optional<std::vector<std::uint8_t>>(std::move(body));
}

asio::awaitable<expected<void, TunnelError>> write_frame_body(ByteStream& s, std::span<const std::uint8_t> body) {
    if (body.size() > 0xffffffffull) co_return unexpected(TunnelError::proto("frame too large to length-prefix"));
    if (body.size() > STREAM_FRAME_CAP) co_return unexpected(TunnelError::proto("frame exceeds stream cap"));
    std::uint8_t len[4];
    store_be<std::uint32_t>(len, body.size());
    error_code ec;
    co_await s.write_all(asio::buffer(len), ec);
    if (ec) co_return unexpected(TunnelError(IoError::from_error_code(ec)));
    co_await s.write_all(asio::buffer(body.data(), body.size()), ec);
    if (ec) co_return unexpected(TunnelError(IoError::from_error_code(ec)));
    co_return expected<void, TunnelError>{};
}

asio::awaitable<expected<std::optional<wsproto::MuxFrame>, TunnelError>> read_frame(ByteStream& s) {
    auto body = co_await read_frame_body(s);
    if (!body) co_return unexpected(std::move(body).error());
    if (!body->has_value()) co_return std::optional<wsproto::MuxFrame>();
    auto frame = wsproto::decode_frame(**body);
    if (!frame) co_return unexpected(TunnelError::proto(frame.error().to_string()));
    co_return std::optional<wsproto::MuxFrame>(std::move(*frame));
}

asio::awaitable<expected<void, TunnelError>> write_frame(ByteStream& s, const wsproto::MuxFrame& frame) {
    const std::vector<std::uint8_t> bytes = wsproto::encode_frame(frame);
    co_return co_await write_frame_body(s, bytes);
}

}  // namespace ostrad::tunnel
