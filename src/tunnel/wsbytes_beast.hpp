// How a WsBytes is made from an open Beast WebSocket stream. Only the relay connection and the
// tests include this (Beast and the TLS headers are heavy).
#pragma once

#include "tunnel/wsbytes.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace ostrad::tunnel {

using PlainWebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// TLS is Asio's ssl::stream; Beast's websocket/ssl.hpp gives it the WebSocket teardown (the TLS
// close_notify, then the TCP teardown). The flat_stream in front hands every write to TLS as one
// buffer: ssl::stream takes one buffer of a sequence per TLS record, and Beast writes a frame as
// two (header, payload), which would cost a second record and TCP segment per message. These are
// the two layers of beast::ssl_stream, whose own teardown overloads are ambiguous under clang 16
// and later (Boost 1.81).
using TlsStream = boost::beast::flat_stream<boost::asio::ssl::stream<boost::beast::tcp_stream>>;
using TlsWebSocket = boost::beast::websocket::stream<TlsStream>;

// The settings every relay WebSocket uses: binary messages never fragmented by the sender, no
// time limits, no compression (the stream is built without permessage-deflate). The client masks
// what it sends through a write buffer, one write to the transport per buffer: Beast's 4 KiB
// default caps a connection at a few hundred MB/s on loopback, 64 KiB lets it run at the
// transport's speed. Call before the opening handshake (Beast fixes the buffer then).
template <class Ws>
void apply_ws_settings(Ws& ws) {
    namespace websocket = boost::beast::websocket;
    ws.auto_fragment(false);
    ws.binary(true);
    ws.write_buffer_bytes(64 * 1024);
    ws.set_option(websocket::stream_base::timeout{
        websocket::stream_base::none(), websocket::stream_base::none(), false});
}

class WsBytes::Impl {
public:
    virtual ~Impl() = default;
    virtual boost::asio::any_io_executor executor() = 0;
    virtual boost::asio::awaitable<std::size_t> read_some(boost::asio::mutable_buffer buf,
                                                          boost::system::error_code& ec) = 0;
    virtual boost::asio::awaitable<void> write_all(boost::asio::const_buffer buf,
                                                   boost::system::error_code& ec) = 0;
    virtual boost::asio::awaitable<void> close(boost::system::error_code& ec) = 0;
};

// How long a closing handshake may take, ours or the peer's, before the TCP connection is dropped.
// Beast's closing handshake waits for the peer's close message and then for the peer to close
// TCP; with every WebSocket timeout off, a peer that does neither would keep the connection (and
// what holds it) forever.
inline constexpr std::chrono::milliseconds WS_CLOSE_TIMEOUT{5000};

// Wraps an open WebSocket (its opening handshake done). The stream's executor should be a strand:
// every operation runs on it. Bytes that Beast already holds stay for the first read.
std::unique_ptr<WsBytes> make_ws_bytes(PlainWebSocket ws, std::chrono::milliseconds close_timeout = WS_CLOSE_TIMEOUT);
std::unique_ptr<WsBytes> make_ws_bytes(TlsWebSocket ws, std::chrono::milliseconds close_timeout = WS_CLOSE_TIMEOUT);

}  // namespace ostrad::tunnel
