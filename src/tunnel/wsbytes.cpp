#include "tunnel/wsbytes.hpp"

#include "tunnel/wsbytes_beast.hpp"

#include "common/parked_op.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/error.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <utility>

namespace ostrad::tunnel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace {

// True for the outcomes that mean "the connection is over" rather than "it failed".
bool is_normal_end(const error_code& ec) {
    return ec == websocket::error::closed || ec == asio::error::eof;
}

// What the adapter reads into: the bytes of the binary message at hand, handed out from `pos`.
// Big enough that a frame of the multiplexer's largest batch takes two reads of the connection.
constexpr std::size_t kReadChunk = 256 * 1024;

// The connection and everything the reads share. Every member is touched on the connection's
// strand only.
//
// Reads of the WebSocket itself are never cancelled: Beast gives up on a connection whose read
// was cancelled (it marks the stream failed), yet a caller's read must be free to lose a race
// against a timer and leave the stream whole. So the connection is read into `in` by a fill of
// its own, which runs until a message's bytes (or the end) arrive, whatever happens to the
// caller who asked for it; the caller only waits for the fill, and that wait is what a
// cancellation ends. Bytes a fill brings after its caller gave up stay for the next read.
template <class Ws>
struct Conn : std::enable_shared_from_this<Conn<Ws>> {
    Conn(Ws w, std::chrono::milliseconds close_timeout)
        : ws(std::move(w)),
          in(std::make_unique_for_overwrite<std::uint8_t[]>(kReadChunk)),
          close_timeout(close_timeout),
          close_timer(ws.get_executor()) {}

    Ws ws;
    std::unique_ptr<std::uint8_t[]> in;  // uninitialised: only bytes read in are handed out
    std::size_t pos = 0, end = 0;
    std::atomic<bool> filling{false};  // a read of the connection is in flight (read by the destructor)
    bool ended = false;      // reads report the end of the stream
    error_code failure;      // what ended the reads, reported by the next read only
    bool closed = false;     // the connection ended normally: closing again succeeds
    bool close_received = false;  // the peer's close message arrived
    bool close_sent = false;      // our closing handshake completed
    ostrad::detail::ParkedOp<error_code> waiter;  // a read waiting for the fill
    std::uint64_t next_waiter = 0;
    std::chrono::milliseconds close_timeout;
    asio::steady_timer close_timer;  // bounds the closing handshake
    bool deadline_started = false;

    // Bounds a closing handshake, ours or the peer's: when it has not ended within close_timeout,
    // the TCP connection is dropped, which ends every operation still waiting on it. Beast's
    // handshake waits for the peer's close message and then for the peer to close TCP; every other
    // wait keeps no time limit.
    void start_close_deadline() {
        if (deadline_started) return;
        deadline_started = true;
        close_timer.expires_after(close_timeout);
        close_timer.async_wait([weak = this->weak_from_this()](const error_code& ec) {
            if (ec) return;
            auto c = weak.lock();
            if (!c) return;
            error_code ignored;
            beast::get_lowest_layer(c->ws).socket().close(ignored);
        });
    }

    void start_fill() {
        filling.store(true, std::memory_order_release);
        ws.async_read_some(asio::buffer(in.get(), kReadChunk),
                           [self = this->shared_from_this()](error_code ec, std::size_t n) { self->filled(ec, n); });
    }

    void filled(error_code ec, std::size_t n) {
        if (ec) {
            ended = true;
            // Beast answers a read of a connection that has already failed or closed with
            // operation_aborted (the fill itself is never cancelled): that too is the end.
            // A close message ends the stream even when Beast's reply to it or the transport's
            // teardown fails afterwards (a relay that closes its socket right after its close
            // message): the read then reports that failure, and close_received tells the two apart.
            if (is_normal_end(ec) || close_received || ec == asio::error::operation_aborted) {
                closed = closed || is_normal_end(ec) || close_received;
            } else {
                failure = ec;
            }
        } else if (n == 0 || ws.got_text()) {
            // Text messages carry nothing for the byte stream: their bytes are dropped. An empty
            // binary message (or the empty end of one) yields nothing either; read on.
            start_fill();
            return;
        } else {
            pos = 0;
            end = n;
        }
        filling.store(false, std::memory_order_release);
        if (waiter) waiter.complete(error_code{});
    }

    // What a write or close on a connection that has already ended reports: closed after a
    // closing handshake, broken_pipe (as a pipe or socket would) otherwise.
    error_code ended_error() const {
        if (close_received || close_sent) return websocket::error::closed;
        return asio::error::broken_pipe;
    }
};

template <class Ws>
class BasicImpl final : public WsBytes::Impl {
public:
    BasicImpl(Ws ws, std::chrono::milliseconds close_timeout)
        : c_(std::make_shared<Conn<Ws>>(std::move(ws), close_timeout)) {
        // The callback lives in the connection it points to.
        c_->ws.control_callback([c = c_.get()](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::close) {
                c->close_received = true;
                // Beast now answers and waits for the peer to close TCP.
                c->start_close_deadline();
            }
        });
    }

    ~BasicImpl() override {
        // Dropping the adapter drops the connection. A fill still in flight (its caller gave up)
        // holds the connection: closing the socket, on the strand, ends it. Without one nothing
        // else can touch the connection any more and it goes at once.
        if (c_->filling.load(std::memory_order_acquire)) {
            auto ex = c_->ws.get_executor();
            asio::post(ex, [c = std::move(c_)] {
                error_code ignored;
                beast::get_lowest_layer(c->ws).socket().close(ignored);
            });
        }
    }

    asio::any_io_executor executor() override { return c_->ws.get_executor(); }

    asio::awaitable<std::size_t> read_some(asio::mutable_buffer buf, error_code& ec) override {
        ec = {};
        if (buf.size() == 0) co_return 0;
        Conn<Ws>& c = *c_;
        for (;;) {
            if (c.pos < c.end) {
                const std::size_t n = std::min(buf.size(), c.end - c.pos);
                std::memcpy(buf.data(), c.in.get() + c.pos, n);
                c.pos += n;
                co_return n;
            }
            if (c.failure) {
                ec = std::exchange(c.failure, {});  // after a failure the stream is over for every later read
                co_return 0;
            }
            if (c.ended) co_return 0;
            if (c.waiter) {
                ec = asio::error::in_progress;
                co_return 0;
            }
            if (!c.filling) c.start_fill();
            ec = co_await wait_for_fill();
            if (ec) co_return 0;
        }
    }

    asio::awaitable<void> write_all(asio::const_buffer buf, error_code& ec) override {
        ec = {};
        // A connection that is no longer open but has not ended is in a closing handshake that
        // Beast started by itself: after a protocol error of the peer, a read answers with a
        // close message and then waits, with no time limit, for the peer to close TCP, and this
        // write waits behind it. The next write (the multiplexer writes at least a heartbeat
        // every interval) bounds that handshake too.
        if (!c_->ws.is_open() && !c_->ended) c_->start_close_deadline();
        co_await c_->ws.async_write(buf, asio::redirect_error(asio::use_awaitable, ec));
        co_await explain_abort(ec);
    }

    asio::awaitable<void> close(error_code& ec) override {
        ec = {};
        Conn<Ws>& c = *c_;
        if (c.closed) co_return;
        c.start_close_deadline();
        co_await c.ws.async_close(websocket::close_reason{}, asio::redirect_error(asio::use_awaitable, ec));
        c.close_timer.cancel();
        co_await explain_abort(ec);
        if (ec == websocket::error::closed) ec = {};
        if (!ec) c.closed = c.ended = c.close_sent = true;
    }

private:
    // Parks the caller until the fill has finished; operation_aborted when the caller's
    // cancellation slot fires first (the fill goes on).
    asio::awaitable<error_code> wait_for_fill() {
        auto ex = co_await asio::this_coro::executor;
        auto init = [c = c_, ex](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            const std::uint64_t id = ++c->next_waiter;
            if (slot.is_connected()) {
                slot.assign([c, id](asio::cancellation_type) {
                    asio::post(c->ws.get_executor(), [c, id] {
                        if (c->waiter && c->waiter.id() == id) c->waiter.complete(asio::error::operation_aborted);
                    });
                });
            }
            c->waiter = ostrad::detail::ParkedOp<error_code>(std::move(handler), ex, id);
        };
        auto tok = asio::as_tuple(asio::use_awaitable);
        auto [e] = co_await asio::async_initiate<decltype(tok), void(error_code)>(init, tok);
        co_return e;
    }

    // Beast reports an operation on a connection that has already ended as operation_aborted,
    // which the caller would take for its own cancellation: unless the caller was cancelled, say
    // how the connection ended instead.
    asio::awaitable<void> explain_abort(error_code& ec) {
        if (ec != asio::error::operation_aborted || c_->ws.is_open()) co_return;
        const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() == asio::cancellation_type::none) ec = c_->ended_error();
    }

    std::shared_ptr<Conn<Ws>> c_;
};

// Runs `op` on the connection's strand: directly when the caller already runs there, otherwise
// as a short coroutine spawned onto it (cancellation of the caller reaches it).
// A caller whose executor is the strand itself, or a strand layered on it (the multiplexer runs
// on a strand of get_executor()), already runs every completion through it.
template <class T, class Op>
asio::awaitable<T> on_strand(WsBytes::Impl& impl, Op op) {
    auto ex = impl.executor();
    auto caller = co_await asio::this_coro::executor;
    if (caller == ex) co_return co_await op();
    if (auto* outer = caller.template target<asio::strand<asio::any_io_executor>>();
        outer != nullptr && outer->get_inner_executor() == ex) {
        co_return co_await op();
    }
    co_return co_await asio::co_spawn(ex, op(), asio::use_awaitable);
}

}  // namespace

WsBytes::WsBytes(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsBytes::~WsBytes() = default;

asio::any_io_executor WsBytes::get_executor() { return impl_->executor(); }

asio::awaitable<std::size_t> WsBytes::read_some(asio::mutable_buffer buf, error_code& ec) {
    Impl& impl = *impl_;
    co_return co_await on_strand<std::size_t>(impl, [&impl, buf, &ec] { return impl.read_some(buf, ec); });
}

asio::awaitable<void> WsBytes::write_all(asio::const_buffer buf, error_code& ec) {
    Impl& impl = *impl_;
    co_await on_strand<void>(impl, [&impl, buf, &ec] { return impl.write_all(buf, ec); });
}

asio::awaitable<void> WsBytes::shutdown_write(error_code& ec) {
    Impl& impl = *impl_;
    co_await on_strand<void>(impl, [&impl, &ec] { return impl.close(ec); });
}

std::unique_ptr<WsBytes> make_ws_bytes(PlainWebSocket ws, std::chrono::milliseconds close_timeout) {
    return std::make_unique<WsBytes>(std::make_unique<BasicImpl<PlainWebSocket>>(std::move(ws), close_timeout));
}

std::unique_ptr<WsBytes> make_ws_bytes(TlsWebSocket ws, std::chrono::milliseconds close_timeout) {
    return std::make_unique<WsBytes>(std::make_unique<BasicImpl<TlsWebSocket>>(std::move(ws), close_timeout));
}

}  // namespace ostrad::tunnel
