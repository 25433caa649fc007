// The stream multiplexer: the yamux protocol over one byte stream, handing out independent,
// ordered, flow-controlled streams.
//
// One connection = one strand that alone touches the connection state: a reader loop (frames in),
// a writer loop (frames out, batched into one write per round), and the handling of open
// requests, all on that strand. The `StreamMux` and the stream handles reach it only by posting
// to the strand, so the whole thing is correct on a multi-threaded io_context.
//
// Every awaited operation (open_stream, accept_stream, MuxStream::read_some/write_all) can be
// cancelled on its own through its cancellation slot (for example by losing an `||` race): it
// then completes at once with operation_aborted and leaves the connection intact.
#pragma once

#include "common/byte_stream.hpp"
#include "common/expected.hpp"
#include "tunnel/tunnel_error.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace ostrad {
class AsyncMutex;
}

namespace ostrad::tunnel {

namespace detail {
struct MuxConn;
struct MuxStreamRef;

// What a stream and its halves share: the reference to the stream that every operation goes
// through. A half refuses the direction it does not own with operation_not_supported.
class MuxHandle : public ByteStream {
public:
    MuxHandle(MuxHandle&&) noexcept;
    MuxHandle& operator=(MuxHandle&&) noexcept;
    ~MuxHandle() override;

    boost::asio::awaitable<std::size_t> read_some(boost::asio::mutable_buffer buf,
                                                  boost::system::error_code& ec) final;
    boost::asio::awaitable<void> write_all(boost::asio::const_buffer buf, boost::system::error_code& ec) final;
    boost::asio::awaitable<void> shutdown_write(boost::system::error_code& ec) final;
    boost::asio::any_io_executor get_executor() final;

protected:
    explicit MuxHandle(std::shared_ptr<MuxStreamRef> r) noexcept;
    std::shared_ptr<MuxStreamRef> ref_;
};
}  // namespace detail

// Client streams get odd ids (1, 3, 5 ...), server streams even ids (2, 4, 6 ...).
enum class MuxMode { Client, Server };

// The buffer of the open-request and inbound-stream queues; one inbound stream more may wait
// beyond it (33 in all) before the connection stops reading.
inline constexpr std::size_t MUX_CHANNEL_BUFFER = 32;

// The multiplexer's settings. `start_mux(io, mode)` uses these defaults unchanged; the overload
// taking a MuxConfig exists for tests and benchmarks.
struct MuxConfig {
    std::uint32_t max_open_streams = 512;
    // Outbound streams not yet acknowledged by the peer; a further open gets the pending answer.
    std::uint32_t max_unacked_outbound = 256;
    // The protocol's initial window of each stream, in both directions.
    std::uint32_t initial_stream_window = 262144;
    // The largest window a stream's receive window grows to by auto-tuning.
    std::uint32_t max_stream_window = 16u * 1024 * 1024;
    // The sum of all streams' receive windows stays below this.
    std::uint64_t max_connection_window = 1073741824;
    // Writes are split into data frames of at most this many bytes.
    std::uint32_t max_data_frame = 16384;
    // Grow a stream's receive window when the reader drains it within about one round trip.
    bool auto_tune = true;
    // The clock that times round trips and window drains; empty: std::chrono::steady_clock. Tests
    // set their own so that auto-tuning does not depend on how fast the machine runs them.
    std::function<std::chrono::steady_clock::time_point()> clock;
};

class MuxStream;

// The read half of a split stream (a ByteStream whose write operations fail with
// operation_not_supported). Dropping it means nothing more will be read: what it had not read and
// what arrives later is discarded, its window granted back so that the peer is not stalled. The
// stream is not reset for it: the peer may still be reading what this side wrote, and a reset
// would throw that away (Go's yamux drops a reset stream's unread bytes), so the peer's writes
// keep succeeding until it sees the end of the stream and stops, as it does with Go's yamux.
class MuxReadHalf final : public detail::MuxHandle {
private:
    friend class MuxStream;
    explicit MuxReadHalf(std::shared_ptr<detail::MuxStreamRef> r) noexcept : MuxHandle(std::move(r)) {}
};

// The write half of a split stream (its read_some fails with operation_not_supported). Dropping
// it half-closes the stream (FIN) unless that was done already.
class MuxWriteHalf final : public detail::MuxHandle {
private:
    friend class MuxStream;
    explicit MuxWriteHalf(std::shared_ptr<detail::MuxStreamRef> r) noexcept : MuxHandle(std::move(r)) {}
};

// One multiplexed stream, owned. Outbound and inbound streams have this same type.
//
// - read_some: returns buffered bytes as soon as there are any; 0 with no error at the peer's
//   FIN once everything before it was read; data received before the peer closed or reset the
//   stream stays readable. Errors: mux_error::stream_reset (peer reset the stream; once the
//   bytes before the reset have been read), mux_error::connection_closed (the connection ended
//   without the stream being finished; when a failure of the byte stream ended it, that failure
//   instead, such as the WebSocket's framing violation), operation_aborted (cancelled).
// - write_all: returns once every byte has been handed to the connection (flow control can make
//   it wait for the peer's window); no separate flush is needed. Errors as for read_some, plus
//   mux_error::write_closed after shutdown_write.
// - shutdown_write: half-close (FIN); the peer reads the end after all data written before.
// - Dropping the stream closes it: FIN if not sent yet; data arriving afterwards is discarded (see
//   MuxReadHalf).
class MuxStream final : public detail::MuxHandle {
public:
    // The yamux stream id.
    std::uint32_t id() const noexcept;
    // Splits into independent halves, each usable by its own task.
    std::pair<MuxReadHalf, MuxWriteHalf> split() &&;

private:
    friend class StreamMux;
    explicit MuxStream(std::shared_ptr<detail::MuxStreamRef> r) noexcept : MuxHandle(std::move(r)) {}
};

// The multiplexer's own error codes, as seen through stream operations.
enum class mux_error {
    stream_reset = 1,       // "stream reset by peer"
    connection_closed,      // "connection closed"
    write_closed,           // "stream closed for writing"
};
const boost::system::error_category& mux_category() noexcept;
boost::system::error_code make_error_code(mux_error e) noexcept;

// Error texts of the multiplexer.
inline constexpr std::string_view MUX_TEXT_PENDING = "outbound stream limit reached; retry";
inline constexpr std::string_view MUX_TEXT_DRIVER_GONE = "mux driver gone";
inline constexpr std::string_view MUX_TEXT_REQUEST_DROPPED = "mux driver dropped open request";
inline constexpr std::string_view MUX_TEXT_NO_INBOUND = "connection closed before inbound stream";
// The connection's own refusals of a new outbound stream.
inline constexpr std::string_view MUX_TEXT_TOO_MANY_STREAMS = "maximum number of streams reached";
inline constexpr std::string_view MUX_TEXT_IDS_EXHAUSTED = "number of stream ids has been exhausted";
inline constexpr std::string_view MUX_TEXT_CLOSED = "connection is closed";

class StreamMux {
public:
    StreamMux(StreamMux&&) noexcept;
    StreamMux& operator=(StreamMux&&) noexcept;
    // Releases the multiplexer. The connection stays up until the peer closes it or it fails;
    // streams that are waiting to be accepted, and every stream the peer opens from now on, are
    // closed at once.
    ~StreamMux();

    // A new outbound stream, or Mux with: the connection's refusal text, "outbound stream limit
    // reached; retry" (256 streams wait for the peer's acknowledgement), "mux driver gone" (the
    // connection has ended). Safe from any number of tasks at once. Cancelled: Io(operation
    // canceled).
    boost::asio::awaitable<expected<MuxStream, TunnelError>> open_stream();
    // The next stream the peer opened, in arrival order, or Mux "connection closed before inbound
    // stream" once the connection has ended and no stream waits. Concurrent callers are served
    // one after another in the order they asked. Cancelled: Io(operation canceled).
    boost::asio::awaitable<expected<MuxStream, TunnelError>> accept_stream();

private:
    friend StreamMux start_mux(ByteStreamPtr io, MuxMode mode, const MuxConfig& config);
    StreamMux(std::shared_ptr<detail::MuxConn> c);
    std::shared_ptr<detail::MuxConn> conn_;
    std::unique_ptr<AsyncMutex> accept_lock_;
};

// Starts the multiplexer over `io` (owned from now on by the connection) in the given mode.
// Cannot fail. The connection runs on a strand of io->get_executor().
StreamMux start_mux(ByteStreamPtr io, MuxMode mode);
StreamMux start_mux(ByteStreamPtr io, MuxMode mode, const MuxConfig& config);

}  // namespace ostrad::tunnel

namespace boost::system {
template <>
struct is_error_code_enum<ostrad::tunnel::mux_error> : std::true_type {};
}  // namespace boost::system
