// The one interface through which the multiplexer, the frame reader/writer and the proxies see a
// reliable byte stream: a TCP socket, a WebSocket adapter, one side of an in-memory pipe, or one
// multiplexed stream. Every operation is an Asio coroutine and honours per-operation
// cancellation (it completes with operation_aborted when its cancellation slot fires).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace ostrad {

class ByteStream {
public:
    virtual ~ByteStream() = default;

    // Reads at least one byte into `buf` and returns how many; returns 0 with no error only at
    // the clean end of the stream (and at every read after it). On failure sets `ec` and returns
    // 0. A cancelled read takes nothing: what arrives afterwards is there for the next read.
    virtual boost::asio::awaitable<std::size_t> read_some(boost::asio::mutable_buffer buf,
                                                          boost::system::error_code& ec) = 0;

    // Writes every byte of `buf` (or fails, setting `ec`).
    virtual boost::asio::awaitable<void> write_all(boost::asio::const_buffer buf,
                                                   boost::system::error_code& ec) = 0;

    // Writes the buffers in order as one write_all each would, in as few writes to the transport
    // as the stream can manage. A stream that keeps the boundaries of writes (the WebSocket
    // adapter sends one message per write) keeps one per buffer; a plain byte stream has none to
    // keep, and by default buffers that lie next to each other in memory go out as one write_all.
    virtual boost::asio::awaitable<void> write_batch(std::span<const boost::asio::const_buffer> writes,
                                                     boost::system::error_code& ec);

    // Ends the write direction: the peer reads the end of the stream once it has read everything
    // written before. Streams without half-close close entirely.
    virtual boost::asio::awaitable<void> shutdown_write(boost::system::error_code& ec) = 0;

    virtual boost::asio::any_io_executor get_executor() = 0;
};

inline boost::asio::awaitable<void> ByteStream::write_batch(std::span<const boost::asio::const_buffer> writes,
                                                           boost::system::error_code& ec) {
    ec = {};
    for (std::size_t i = 0; i < writes.size() && !ec;) {
        const auto* start = static_cast<const std::uint8_t*>(writes[i].data());
        std::size_t len = writes[i].size();
        for (++i; i < writes.size() && writes[i].data() == start + len; ++i) len += writes[i].size();
        co_await write_all(boost::asio::const_buffer(start, len), ec);
    }
}

using ByteStreamPtr = std::unique_ptr<ByteStream>;

}  // namespace ostrad
