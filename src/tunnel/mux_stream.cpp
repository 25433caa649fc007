// The multiplexer's handles: streams (and their halves) and the StreamMux. Each operation posts
// to the connection's strand and waits, parked, for the connection to complete it.
#include "tunnel/detail/mux_connection.hpp"

#include "common/async.hpp"

#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace asio = boost::asio;
using boost::system::error_code;

namespace ostrad::tunnel {

// ---- error category ----

namespace {
// Gives the mux_error values their texts; a value outside the enum falls through to the generic
// "mux error".
class MuxCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "mux"; }
    std::string message(int ev) const override {
        switch (static_cast<mux_error>(ev)) {
        case mux_error::stream_reset: return "stream reset by peer";
        case mux_error::connection_closed: return "connection closed";
        case mux_error::write_closed: return "stream closed for writing";
        }
        return "mux error";
    }
};
}  // namespace

// The single category instance is a function-local static, so every error_code made by
// make_error_code refers to the same object.
const boost::system::error_category& mux_category() noexcept {
    static const MuxCategory cat;
    return cat;
}
boost::system::error_code make_error_code(mux_error e) noexcept { return {static_cast<int>(e), mux_category()}; }

namespace detail {

using ostrad::detail::async_park;

// Hands back whichever directions this reference still owns. It returns early when there is no
// connection or when both flags are cleared, as split does for the whole-stream reference. The
// lambda copies the connection and stream pointers, so they outlive this object until the drops
// run on the strand.
MuxStreamRef::~MuxStreamRef() {
    if (!conn || (!can_read && !can_write)) return;
    asio::post(conn->strand, [c = conn, s = st, r = can_read, w = can_write] {
        if (r) c->drop_read(s);
        if (w) c->drop_write(s);
    });
}

namespace {

// Fails at once with operation_not_supported when there is no reference or it does not own the
// read direction (a write half). Otherwise it parks until the connection completes the read with
// an error and a byte count.
asio::awaitable<std::size_t> stream_read(const std::shared_ptr<MuxStreamRef>& ref, asio::mutable_buffer buf,
                                         error_code& ec) {
    if (!ref || !ref->can_read) {
        ec = asio::error::operation_not_supported;
        co_return 0;
    }
    auto start = [conn = ref->conn, st = ref->st, buf](auto parking) {
        // Each op gets its own id, and the cancel action below carries it, so the connection can
        // tell whether a cancel still concerns the read it is holding.
        const std::uint64_t id = conn->next_op_id++;
        auto op = std::move(parking).park(id, [conn, st, id] {
            asio::post(conn->strand, [conn, st, id] { conn->cancel_read(st, id); });
        });
        // Deferred: the caller suspends at once, so the connection's side continues its work and
        // can run on this worker thread without waking another.
        asio::defer(conn->strand, [conn, st, buf, op = std::move(op)]() mutable { conn->read(st, buf, std::move(op)); });
    };
    auto [e, n] = co_await async_park<error_code, std::size_t>(std::move(start));
    ec = e;
    co_return n;
}

// Has the same shape as stream_read but completes with an error code only, and needs the write
// direction.
asio::awaitable<void> stream_write(const std::shared_ptr<MuxStreamRef>& ref, asio::const_buffer buf, error_code& ec) {
    if (!ref || !ref->can_write) {
        ec = asio::error::operation_not_supported;
        co_return;
    }
    auto start = [conn = ref->conn, st = ref->st, buf](auto parking) {
        const std::uint64_t id = conn->next_op_id++;
        auto op = std::move(parking).park(id, [conn, st, id] {
            asio::post(conn->strand, [conn, st, id] { conn->cancel_write(st, id); });
        });
        asio::defer(conn->strand, [conn, st, buf, op = std::move(op)]() mutable { conn->write(st, buf, std::move(op)); });
    };
    auto [e] = co_await async_park<error_code>(std::move(start));
    ec = e;
}

// Needs the write direction. The op is parked without an id or cancel action, so a shutdown, once
// posted, is left to the connection to complete.
asio::awaitable<void> stream_shutdown(const std::shared_ptr<MuxStreamRef>& ref, error_code& ec) {
    if (!ref || !ref->can_write) {
        ec = asio::error::operation_not_supported;
        co_return;
    }
    auto start = [conn = ref->conn, st = ref->st](auto parking) {
        auto op = std::move(parking).park();
        asio::post(conn->strand, [conn, st, op = std::move(op)]() mutable { conn->shutdown(st, std::move(op)); });
    };
    auto [e] = co_await async_park<error_code>(std::move(start));
    ec = e;
}

}  // namespace
}  // namespace detail

// ---- MuxStream and halves ----

namespace detail {
MuxHandle::MuxHandle(std::shared_ptr<MuxStreamRef> r) noexcept : ref_(std::move(r)) {}
MuxHandle::MuxHandle(MuxHandle&&) noexcept = default;
MuxHandle& MuxHandle::operator=(MuxHandle&&) noexcept = default;
MuxHandle::~MuxHandle() = default;

asio::awaitable<std::size_t> MuxHandle::read_some(asio::mutable_buffer buf, error_code& ec) {
    return stream_read(ref_, buf, ec);
}
asio::awaitable<void> MuxHandle::write_all(asio::const_buffer buf, error_code& ec) {
    return stream_write(ref_, buf, ec);
}
asio::awaitable<void> MuxHandle::shutdown_write(error_code& ec) { return stream_shutdown(ref_, ec); }
asio::any_io_executor MuxHandle::get_executor() { return ref_->conn->io_ex; }
}  // namespace detail

// Returns 0 when the stream holds no reference, as after split has taken it.
std::uint32_t MuxStream::id() const noexcept { return ref_ ? ref_->st->id : 0; }

// Clearing both flags before reset stops ~MuxStreamRef from dropping the read and write
// directions; the two new references then each own one direction of the same stream.
std::pair<MuxReadHalf, MuxWriteHalf> MuxStream::split() && {
    auto conn = ref_->conn;
    auto st = ref_->st;
    // The whole-stream reference hands its duties to the two halves.
    ref_->can_read = false;
    ref_->can_write = false;
    ref_.reset();
    return {MuxReadHalf(std::make_shared<detail::MuxStreamRef>(conn, st, true, false)),
            MuxWriteHalf(std::make_shared<detail::MuxStreamRef>(conn, st, false, true))};
}

// ---- StreamMux ----

StreamMux::StreamMux(std::shared_ptr<detail::MuxConn> c) : conn_(std::move(c)), accept_lock_(std::make_unique<AsyncMutex>()) {}
StreamMux::StreamMux(StreamMux&&) noexcept = default;
// Releases the mux this object held before taking the other's; self-assignment changes nothing.
StreamMux& StreamMux::operator=(StreamMux&& other) noexcept {
    if (this != &other) {
        if (conn_) asio::post(conn_->strand, [c = conn_] { c->release_mux(); });
        conn_ = std::move(other.conn_);
        accept_lock_ = std::move(other.accept_lock_);
    }
    return *this;
}
// A moved-from StreamMux has no connection and posts nothing.
StreamMux::~StreamMux() {
    if (conn_) asio::post(conn_->strand, [c = conn_] { c->release_mux(); });
}

// Three outcomes: an error code becomes an IoError; a null stream with no error is a refusal whose
// text becomes a mux error; otherwise the MuxStream owns both directions.
asio::awaitable<expected<MuxStream, TunnelError>> StreamMux::open_stream() {
    auto conn = conn_;
    // An open is answered at once by the connection, so there is nothing to cancel in between;
    // a cancelled caller simply drops the stream it gets (which closes it).
    auto start = [conn](auto parking) {
        asio::post(conn->strand, [conn, op = std::move(parking).park()]() mutable { conn->open(std::move(op)); });
    };
    auto [ec, st, refusal] =
        co_await detail::async_park<error_code, std::shared_ptr<detail::Stream>, std::string>(std::move(start));
    if (ec) co_return unexpected(TunnelError(IoError::from_error_code(ec)));
    if (!st) co_return unexpected(TunnelError::mux(std::move(refusal)));
    co_return MuxStream(std::make_shared<detail::MuxStreamRef>(conn, std::move(st), true, true));
}

asio::awaitable<expected<MuxStream, TunnelError>> StreamMux::accept_stream() {
    auto conn = conn_;
    // accept_lock_ lets only one accept from this StreamMux be pending on the connection at a
    // time. The guard is held until the coroutine returns, and a lock that fails with a
    // system_error comes back as an IoError.
    AsyncMutex::Guard guard;
    try {
        guard = co_await accept_lock_->lock();
    } catch (const boost::system::system_error& e) {
        co_return unexpected(TunnelError(IoError::from_error_code(e.code())));
    }
    auto start = [conn](auto parking) {
        const std::uint64_t id = conn->next_op_id++;
        auto op = std::move(parking).park(id, [conn, id] {
            asio::post(conn->strand, [conn, id] { conn->cancel_accept(id); });
        });
        asio::post(conn->strand, [conn, op = std::move(op)]() mutable { conn->accept(std::move(op)); });
    };
    auto [ec, st] = co_await detail::async_park<error_code, std::shared_ptr<detail::Stream>>(std::move(start));
    // eof from the connection means no further inbound streams will come, and it is reported as a
    // mux error with that text rather than as an I/O error.
    if (ec == asio::error::eof) co_return unexpected(TunnelError::mux(std::string(MUX_TEXT_NO_INBOUND)));
    if (ec) co_return unexpected(TunnelError(IoError::from_error_code(ec)));
    co_return MuxStream(std::make_shared<detail::MuxStreamRef>(conn, std::move(st), true, true));
}

}  // namespace ostrad::tunnel
