// A WebSocket connection seen as a plain byte stream: every write becomes one binary message (so
// the writer sets the size of the messages the peer sees), and reads return the payloads of the
// binary messages that arrive, in order, without regard to message boundaries. The relay link runs
// the session handshake and then the multiplexer over it.
#pragma once

#include "common/byte_stream.hpp"

#include <memory>

namespace ostrad::tunnel {

class WsBytes final : public ByteStream {
public:
    // The connection behind the adapter; defined in tunnel/detail/wsbytes_beast.hpp, where the
    // adapter is made from an open WebSocket stream.
    class Impl;

    explicit WsBytes(std::unique_ptr<Impl> impl);
    ~WsBytes() override;
    WsBytes(const WsBytes&) = delete;
    WsBytes& operator=(const WsBytes&) = delete;

    // Fills `buf` from the current binary message, taking the next one when it is used up.
    // Empty binary messages, text messages, pings and pongs are skipped. A close message, the end
    // of the connection, or any read after a failed one is the end of the stream (0, no error).
    // A read never spans two messages, and a message is handed out as soon as its bytes have
    // arrived. A cancelled read leaves the connection as it was: what arrives is kept for the
    // next read.
    boost::asio::awaitable<std::size_t> read_some(boost::asio::mutable_buffer buf,
                                                  boost::system::error_code& ec) override;

    // Sends `buf` as one unfragmented binary message. Once a close message has passed either way
    // a write fails with websocket::error::closed (no data follows a close message), once the
    // connection has ended otherwise with broken_pipe. A write that is cancelled or fails part-way
    // may leave a message cut short: the connection is then closed, and later writes fail with
    // broken_pipe. One cancelled before any of it went out leaves the connection as it was. A
    // cancel is an error value (operation_aborted), also from another strand.
    boost::asio::awaitable<void> write_all(boost::asio::const_buffer buf,
                                           boost::system::error_code& ec) override;

    // Sends each buffer as one unfragmented binary message, as write_all would, with as many
    // messages as fit in each write to the connection (up to 256 KiB of them).
    boost::asio::awaitable<void> write_batch(std::span<const boost::asio::const_buffer> writes,
                                             boost::system::error_code& ec) override;

    // Runs the WebSocket closing handshake (a close message without a status code) and waits,
    // bounded, for its end. A connection that is already closed normally counts as success. A
    // write under way ends at its next message boundary (closed), and from our close frame on a
    // read gets the rest of the stream in order or its end, never bytes after a gap.
    boost::asio::awaitable<void> shutdown_write(boost::system::error_code& ec) override;

    // The connection's strand: callers running on it skip the hop onto it that every operation
    // otherwise makes.
    boost::asio::any_io_executor get_executor() override;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace ostrad::tunnel
