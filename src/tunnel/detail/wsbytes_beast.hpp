// How a WsBytes is made from an open Beast WebSocket stream. Only the relay connection and the
// tests include this (Beast and the TLS headers are heavy).
#pragma once

#include "tunnel/detail/wsbytes.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace ostrad::tunnel {

// The transport under Beast's WebSocket stream, and (with WriteBehind) under TLS.
//
// Under the WebSocket stream it serves Beast's opening handshake: reads go through a read-ahead
// buffer (Beast reads a frame header and the start of a payload into a buffer of 1.5 KiB, which
// without it would cost a read of the socket per message), and until the end of the HTTP head
// (its blank line) no read hands out a byte beyond it. So when the handshake is done Beast holds
// nothing of what came after the head: the adapter takes that from take_read_ahead() and reads
// and writes every frame itself, on the layer below this one. Writes go straight to that layer.
//
// Under TLS (WriteBehind), ssl::stream moves one TLS record (at most 16 KiB) per operation on
// the layer below it: reads come from a read-ahead of 256 KiB, so one socket read brings many
// records, and a write completes as soon as its bytes are copied into the transport's own
// buffer, unless more than 256 KiB already waits for the socket; the socket takes them in the
// background, in order, and a failure of that write fails every later write. A teardown first
// waits until the socket has taken them all. All of it runs on the connection's strand.
template <class Next, bool WriteBehind = false>
class WsTransport {
public:
    using next_layer_type = Next;
    using executor_type = typename Next::executor_type;
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

    template <class... Args>
    explicit WsTransport(Args&&... args) : next_(std::forward<Args>(args)...) {}
    ~WsTransport();
    WsTransport(const WsTransport&) = delete;
    WsTransport& operator=(const WsTransport&) = delete;

    // Moves the bytes read ahead and not handed out yet into `dst` (as many as fit) and returns
    // how many; the read-ahead buffer is released once it is empty.
    std::size_t take_read_ahead(std::span<std::uint8_t> dst);

    // For a layer above that asks for the lowest layer (asio's ssl::stream takes its executor).
    using lowest_layer_type = boost::beast::lowest_layer_type<Next>;
    lowest_layer_type& lowest_layer() noexcept { return boost::beast::get_lowest_layer(next_); }

    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }
    executor_type get_executor() noexcept { return next_.get_executor(); }

    // Bytes read ahead, from the read-ahead buffer; when it is empty, one read of the transport
    // refills it.
    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const MutableBufferSequence& b) {
                ReadBuffers r;
                for (auto it = boost::asio::buffer_sequence_begin(b);
                     it != boost::asio::buffer_sequence_end(b) && r.count < r.b.size(); ++it) {
                    if (boost::asio::mutable_buffer m(*it); m.size() != 0) r.b[r.count++] = m;
                }
                start_read(r, std::move(handler));
            },
            token, buffers);
    }

    // Under the WebSocket stream: the layer below's own write. With WriteBehind: all of
    // `buffers` (a write never completes with part of them written), in the order writes were
    // started.
    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        if constexpr (WriteBehind) {
            return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
                [this](auto handler, const ConstBufferSequence& b) {
                    start_write(std::vector<boost::asio::const_buffer>(boost::asio::buffer_sequence_begin(b),
                                                                       boost::asio::buffer_sequence_end(b)),
                                std::move(handler));
                },
                token, buffers);
        } else {
            return next_.async_write_some(buffers, std::forward<Token>(token));
        }
    }

    // Completes once every byte written so far has been taken by the socket (or its write failed).
    template <class Token>
    auto async_drain(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler) { start_drain(std::move(handler)); }, token);
    }

    struct State;  // wsbytes.cpp

private:
    // The first buffers of a read (a read may fill fewer than it is given).
    struct ReadBuffers {
        std::array<boost::asio::mutable_buffer, 4> b{};
        std::size_t count = 0;
    };
    void start_read(ReadBuffers target, Handler handler);
    void start_write(std::vector<boost::asio::const_buffer> buffers, Handler handler);
    using DrainHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
    void start_drain(DrainHandler handler);
    State& state();

    Next next_;
    std::shared_ptr<State> state_;
};

// What Beast's WebSocket layer calls to tear the connection down (the tests' and benchmarks'
// peers that speak through Beast; the adapter ends its connections itself).
template <class Next, bool WriteBehind>
void teardown(boost::beast::role_type role, WsTransport<Next, WriteBehind>& t, boost::system::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, t.next_layer(), ec);
}
template <class Next, bool WriteBehind, class Handler>
void async_teardown(boost::beast::role_type role, WsTransport<Next, WriteBehind>& t, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    if constexpr (WriteBehind) {
        // What waits to be written (the TLS close_notify among it) goes first.
        t.async_drain([role, &t, h = std::forward<Handler>(handler)](boost::system::error_code) mutable {
            async_teardown(role, t.next_layer(), std::move(h));
        });
    } else {
        async_teardown(role, t.next_layer(), std::forward<Handler>(handler));
    }
}

using PlainTransport = WsTransport<boost::beast::tcp_stream>;
using PlainWebSocket = boost::beast::websocket::stream<PlainTransport>;

// TLS is Asio's ssl::stream; Beast's websocket/ssl.hpp gives it the WebSocket teardown (the TLS
// close_notify, then the TCP teardown) for peers that close through Beast. The adapter hands TLS
// one contiguous buffer of many messages per write. ssl::stream moves one TLS record (at most 16
// KiB) per operation on the layer below it, so that layer is a transport too, with write-behind:
// the records a write produces join one buffer and leave in one socket write while TLS goes on,
// and one socket read brings many records (about 1.4x the multiplexer's throughput over wss
// compared with ssl::stream straight on the socket). (Beast's ssl_stream, a flat_stream in front
// of the same ssl::stream, has teardown overloads that are ambiguous under clang 16 and later,
// Boost 1.81.)
using TlsTransport = WsTransport<boost::asio::ssl::stream<WsTransport<boost::beast::tcp_stream, true>>>;
using TlsWebSocket = boost::beast::websocket::stream<TlsTransport>;

extern template class WsTransport<boost::beast::tcp_stream>;
extern template class WsTransport<boost::beast::tcp_stream, true>;
extern template class WsTransport<boost::asio::ssl::stream<WsTransport<boost::beast::tcp_stream, true>>>;

// The settings every relay WebSocket uses for its opening handshake: no time limits, no
// compression (the stream is built without permessage-deflate, so no extension is offered).
// After the handshake the adapter frames every message itself; the remaining settings (binary,
// never fragmented) only matter to peers that send through Beast. Call before the handshake.
template <class Ws>
void apply_ws_settings(Ws& ws) {
    namespace websocket = boost::beast::websocket;
    ws.auto_fragment(false);
    ws.binary(true);
    ws.set_option(websocket::stream_base::timeout{
        websocket::stream_base::none(), websocket::stream_base::none(), false});
}

class WsBytes::Impl {
public:
    virtual ~Impl() = default;
    virtual boost::asio::any_io_executor executor() = 0;
    virtual boost::asio::awaitable<std::size_t> read_some(boost::asio::mutable_buffer buf,
                                                          boost::system::error_code& ec) = 0;
    virtual boost::asio::awaitable<void> write_batch(std::span<const boost::asio::const_buffer> writes,
                                                     boost::system::error_code& ec) = 0;
    virtual boost::asio::awaitable<void> close(boost::system::error_code& ec) = 0;
};

// How long a closing handshake may take, ours or the peer's, before the TCP connection is dropped.
// A client waits for the peer's close message and then for the peer to close TCP; a peer that
// does neither would otherwise keep the connection (and what holds it) forever.
inline constexpr std::chrono::milliseconds WS_CLOSE_TIMEOUT{5000};

// Wraps an open WebSocket (its opening handshake done, through the transport above) of the given
// role: a client masks what it sends, a server does not. The stream's executor should be a
// strand: every operation runs on it. Bytes that arrived after the handshake's HTTP head stay for
// the first read.
std::unique_ptr<WsBytes> make_ws_bytes(PlainWebSocket ws,
                                       boost::beast::role_type role = boost::beast::role_type::client,
                                       std::chrono::milliseconds close_timeout = WS_CLOSE_TIMEOUT);
std::unique_ptr<WsBytes> make_ws_bytes(TlsWebSocket ws,
                                       boost::beast::role_type role = boost::beast::role_type::client,
                                       std::chrono::milliseconds close_timeout = WS_CLOSE_TIMEOUT);

}  // namespace ostrad::tunnel
