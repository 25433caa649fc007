#include "tunnel/wsbytes.hpp"

#include "tunnel/wsbytes_beast.hpp"

#include "common/parked_op.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/websocket/error.hpp>

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

namespace ostrad::tunnel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

// ---- the transport under the WebSocket layer ----

namespace {
// The transport's read-ahead buffer: one read of the socket brings many messages of the
// multiplexer's size.
constexpr std::size_t kReadAhead = 256 * 1024;
// Write-behind: a write completes at once while at most this much waits for the socket.
constexpr std::size_t kWriteBehind = 256 * 1024;
}  // namespace

template <class Next, bool WriteBehind>
struct WsTransport<Next, WriteBehind>::State {
    Next* next = nullptr;  // null once the transport is gone

    // Read ahead: bytes [rpos, rend) of rbuf are the transport's next bytes.
    std::unique_ptr<std::uint8_t[]> rbuf;  // uninitialised: only bytes read in are handed out
    std::size_t rpos = 0, rend = 0;
    // Completing in turn (see complete_in_turn): a read served from rbuf meanwhile waits here.
    bool completing = false;
    asio::any_completion_handler<void(error_code, std::size_t)> next_read;
    std::size_t next_read_bytes = 0;
    // Writes that the write-behind completes meanwhile, in order.
    struct Done {
        asio::any_completion_handler<void(error_code, std::size_t)> handler;
        error_code ec;
        std::size_t bytes;
    };
    std::deque<Done> done_writes;

    bool busy = false;  // a write is on the transport (or its turn has been handed over)
    bool kept = false;  // the adapter keeps the turn: its next part runs before any other write
    std::deque<ostrad::detail::ParkedOp<error_code>> waiting;  // writes waiting for their turn
    std::uint64_t last_id = 0;

    // Write-behind (WriteBehind): the bytes of writes that have completed and that the socket has
    // not taken yet. wb_fill collects them while wb_send is on its way.
    std::vector<std::uint8_t> wb_fill, wb_send;
    bool wb_sending = false;
    error_code wb_error;  // the socket's write failed: every later write fails with it
    struct Held {
        ostrad::detail::ParkedOp<error_code, std::size_t> op;
        std::size_t bytes;
    };
    std::deque<Held> wb_held;                   // writes beyond kWriteBehind: done once their send starts
    ostrad::detail::ParkedOp<error_code> wb_drained;  // a teardown waiting for the socket to take it all
};

namespace {

using TransportHandler = asio::any_completion_handler<void(error_code, std::size_t)>;

// Completes `handler` on its own executor (at once when the caller already runs there).
void finish(TransportHandler handler, error_code ec, std::size_t n) {
    asio::dispatch(beast::bind_front_handler(std::move(handler), ec, n));
}

// Completes an operation of the transport, then every read that the completions start and rbuf
// serves and every write that the write-behind takes, one after another in this same handler. Such
// an operation completes without any I/O, yet never inside the call that started it; posting each
// completion would cost a round of the scheduler (a poll of the reactor) for every one of the two
// reads per message that Beast makes, and for every TLS record that ssl::stream reads or writes,
// so the operations a completion starts wait in `next_read` and `done_writes` until it has
// returned.
template <class State>
void complete_in_turn(const std::shared_ptr<State>& st, TransportHandler handler, error_code ec, std::size_t n) {
    st->completing = true;
    finish(std::move(handler), ec, n);
    for (;;) {
        if (st->next_read) {
            finish(std::exchange(st->next_read, nullptr), error_code{}, st->next_read_bytes);
        } else if (!st->done_writes.empty()) {
            auto d = std::move(st->done_writes.front());
            st->done_writes.pop_front();
            finish(std::move(d.handler), d.ec, d.bytes);
        } else {
            break;
        }
    }
    st->completing = false;
}

template <class State>
void next_turn(const std::shared_ptr<State>& st) {
    if (st->waiting.empty()) {
        st->busy = false;
        return;
    }
    auto op = std::move(st->waiting.front());
    st->waiting.pop_front();
    op.complete(st->next ? error_code{} : error_code(asio::error::operation_aborted));
}

// Writes `buffers` whole; then the next waiting write gets the turn, unless `keep_turn` (and the
// write succeeded): the adapter's next part follows first.
template <class State, class Buffers>
void run_write(const std::shared_ptr<State>& st, const Buffers& buffers, bool keep_turn, TransportHandler handler) {
    if (!st->next) return finish(std::move(handler), asio::error::operation_aborted, 0);
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto done = [st, keep_turn, h = std::move(handler)](error_code ec, std::size_t n) mutable {
        st->kept = keep_turn && !ec;
        if (!st->kept) next_turn(st);
        finish(std::move(h), ec, n);
    };
    asio::async_write(*st->next, buffers, asio::bind_cancellation_slot(slot, std::move(done)));
}

// Sends what wb_fill holds; the writes held back for room are done once their bytes are on the
// way. Runs until wb_fill stays empty or the socket fails.
template <class State>
void start_flush(const std::shared_ptr<State>& st) {
    st->wb_sending = true;
    std::swap(st->wb_fill, st->wb_send);
    st->wb_fill.clear();
    auto held = std::move(st->wb_held);
    st->wb_held.clear();
    for (auto& h : held) h.op.complete(error_code{}, h.bytes);
    asio::async_write(*st->next, asio::buffer(st->wb_send), [st](error_code ec, std::size_t) {
        st->wb_sending = false;
        if (ec) {
            st->wb_error = ec;
            auto held = std::move(st->wb_held);
            st->wb_held.clear();
            for (auto& h : held) h.op.complete(ec, 0);
        } else if (st->next && !st->wb_fill.empty()) {
            return start_flush(st);
        }
        if (st->wb_drained) st->wb_drained.complete(st->wb_error);
    });
}

// A write of the write-behind transport: its bytes join wb_fill, and it completes at once unless
// more than kWriteBehind waits for the socket (then once its bytes are on their way). Writes go
// out in the order they were started; a write cancelled while it is held back is reported
// cancelled, although its bytes still go out (the stream above is broken by then either way).
template <class State>
void write_behind(const std::shared_ptr<State>& st, const std::vector<asio::const_buffer>& buffers,
                  TransportHandler handler, const asio::any_io_executor& ex) {
    error_code ec;
    std::size_t n = 0;
    if (!st->next) {
        ec = asio::error::operation_aborted;
    } else if (st->wb_error) {
        ec = st->wb_error;
    } else {
        for (const auto& b : buffers) {
            const auto* p = static_cast<const std::uint8_t*>(b.data());
            st->wb_fill.insert(st->wb_fill.end(), p, p + b.size());
            n += b.size();
        }
    }
    if (ec || st->wb_fill.size() <= kWriteBehind) {
        if (st->completing) {
            st->done_writes.push_back({std::move(handler), ec, n});
        } else {
            asio::post(ex, [st, h = std::move(handler), ec, n]() mutable { complete_in_turn(st, std::move(h), ec, n); });
        }
        if (!ec && !st->wb_sending && !st->wb_fill.empty()) start_flush(st);
        return;
    }
    // Held back until its bytes are on their way.
    const std::uint64_t id = ++st->last_id;
    auto slot = asio::get_associated_cancellation_slot(handler);
    ostrad::detail::ParkedOp<error_code, std::size_t> op(
        [h = std::move(handler)](error_code e, std::size_t k) mutable { finish(std::move(h), e, k); }, ex, id);
    if (slot.is_connected()) {
        slot.assign([st, id, ex](asio::cancellation_type) {
            asio::post(ex, [st, id] {
                auto it = std::find_if(st->wb_held.begin(), st->wb_held.end(),
                                       [id](const auto& h) { return h.op.id() == id; });
                if (it == st->wb_held.end()) return;
                auto h = std::move(*it);
                st->wb_held.erase(it);
                h.op.complete(asio::error::operation_aborted, 0);
            });
        });
    }
    st->wb_held.push_back({std::move(op), n});
    if (!st->wb_sending) start_flush(st);
}

}  // namespace

template <class Next, bool WriteBehind>
WsTransport<Next, WriteBehind>::~WsTransport() {
    if (!state_) return;
    state_->next = nullptr;
    auto waiting = std::move(state_->waiting);
    state_->waiting.clear();
    for (auto& op : waiting) op.complete(asio::error::operation_aborted);
    auto held = std::move(state_->wb_held);
    state_->wb_held.clear();
    for (auto& h : held) h.op.complete(asio::error::operation_aborted, 0);
    if (state_->wb_drained) state_->wb_drained.complete(asio::error::operation_aborted);
}

template <class Next, bool WriteBehind>
typename WsTransport<Next, WriteBehind>::State& WsTransport<Next, WriteBehind>::state() {
    if (!state_) {
        state_ = std::make_shared<State>();
        state_->next = &next_;
    }
    return *state_;
}

template <class Next, bool WriteBehind>
std::size_t WsTransport<Next, WriteBehind>::buffered() const noexcept {
    return state_ ? state_->rend - state_->rpos : 0;
}

template <class Next, bool WriteBehind>
void WsTransport<Next, WriteBehind>::start_read(ReadBuffers target, Handler handler) {
    state();
    auto st = state_;
    auto copy_out = [](State& s, const ReadBuffers& t) {
        const std::size_t n = asio::buffer_copy(std::span(t.b.data(), t.count),
                                                asio::const_buffer(s.rbuf.get() + s.rpos, s.rend - s.rpos));
        s.rpos += n;
        return n;
    };
    if (st->rpos < st->rend || target.count == 0) {
        const std::size_t n = copy_out(*st, target);
        if (st->completing) {
            st->next_read.swap(handler);  // (Asio 1.81's move assignment of the handler recurses)
            st->next_read_bytes = n;
            return;
        }
        asio::post(next_.get_executor(), [st, h = std::move(handler), n]() mutable {
            complete_in_turn(st, std::move(h), error_code{}, n);
        });
        return;
    }
    if (!st->rbuf) st->rbuf = std::make_unique_for_overwrite<std::uint8_t[]>(kReadAhead);
    st->rpos = st->rend = 0;
    auto slot = asio::get_associated_cancellation_slot(handler);
    next_.async_read_some(
        asio::buffer(st->rbuf.get(), kReadAhead),
        asio::bind_cancellation_slot(slot, [st, target, copy_out, h = std::move(handler)](error_code ec,
                                                                                         std::size_t n) mutable {
            st->rend = n;
            // Bytes that came with an error are handed out first; the error comes again on the
            // next read.
            const std::size_t k = copy_out(*st, target);
            complete_in_turn(st, std::move(h), k ? error_code{} : ec, k);
        }));
}

template <class Next, bool WriteBehind>
void WsTransport<Next, WriteBehind>::start_write(std::vector<asio::const_buffer> buffers, bool keep_turn, Handler handler) {
    state();
    auto st = state_;
    if constexpr (WriteBehind) return write_behind(st, buffers, std::move(handler), next_.get_executor());
    if (!st->busy) {
        st->busy = true;
        return run_write(st, buffers, keep_turn, std::move(handler));
    }
    // Another write is on the transport: wait for the turn, which the write before hands over.
    const std::uint64_t id = ++st->last_id;
    const asio::any_io_executor ex = next_.get_executor();
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
        slot.assign([st, id, ex](asio::cancellation_type) {
            asio::post(ex, [st, id] {
                auto it = std::find_if(st->waiting.begin(), st->waiting.end(),
                                       [id](const auto& op) { return op.id() == id; });
                if (it == st->waiting.end()) return;
                auto op = std::move(*it);
                st->waiting.erase(it);
                op.complete(asio::error::operation_aborted);
            });
        });
    }
    auto turn = [st, keep_turn, b = std::move(buffers), h = std::move(handler)](error_code ec) mutable {
        if (ec) return finish(std::move(h), ec, 0);
        run_write(st, b, keep_turn, std::move(h));
    };
    st->waiting.push_back(ostrad::detail::ParkedOp<error_code>(std::move(turn), ex, id));
}

template <class Next, bool WriteBehind>
void WsTransport<Next, WriteBehind>::start_part(asio::const_buffer buffer, bool keep_turn, Handler handler) {
    state();
    if (state_->kept) {
        // The turn the adapter kept: nothing else has run since its last part.
        state_->kept = false;
        return run_write(state_, buffer, keep_turn, std::move(handler));
    }
    start_write({buffer}, keep_turn, std::move(handler));
}

template <class Next, bool WriteBehind>
void WsTransport<Next, WriteBehind>::start_drain(DrainHandler handler) {
    state();
    auto st = state_;
    ostrad::detail::ParkedOp<error_code> op(
        [h = std::move(handler)](error_code e) mutable { asio::dispatch(beast::bind_front_handler(std::move(h), e)); },
        next_.get_executor());
    if (!st->wb_sending || st->wb_drained) return op.complete(st->wb_error);
    st->wb_drained = std::move(op);
}

template class WsTransport<beast::tcp_stream>;
template class WsTransport<beast::tcp_stream, true>;
template class WsTransport<asio::ssl::stream<WsTransport<beast::tcp_stream, true>>>;

namespace {

// True for the outcomes that mean "the connection is over" rather than "it failed".
bool is_normal_end(const error_code& ec) {
    return ec == websocket::error::closed || ec == asio::error::eof;
}

// What the adapter reads into: the bytes of the binary message at hand, handed out from `pos`.
constexpr std::size_t kReadChunk = 256 * 1024;

// The adapter writes its messages itself (RFC 6455 framing), several complete messages per write
// to the transport: one message per write is one transport write, and over TLS one or two TLS
// records, each; a 16 KiB multiplexer frame per message then costs several times the batch.
// kWriteChunk bounds the wire bytes of one transport write (a longer message spans writes).
constexpr std::size_t kWriteChunk = 256 * 1024;
constexpr std::size_t kMaxFrameHeader = 14;  // 2 + 8 (64-bit length) + 4 (masking key)
constexpr std::size_t kMaskKeys = 64;        // masking keys drawn from the random source at once

// Writes the header of one unfragmented binary message of `n` payload bytes at `out` and returns
// its length: FIN and the binary opcode, the length in 7, 7+16 or 7+64 bits, and for a client the
// mask bit and the masking key.
std::size_t put_frame_header(std::uint8_t* out, std::uint64_t n, const std::uint8_t* key) {
    std::size_t len = 2;
    out[0] = 0x80 | 0x2;
    const std::uint8_t mask_bit = key ? 0x80 : 0;
    if (n < 126) {
        out[1] = std::uint8_t(mask_bit | n);
    } else if (n <= 0xffff) {
        out[1] = mask_bit | 126;
        out[2] = std::uint8_t(n >> 8);
        out[3] = std::uint8_t(n);
        len = 4;
    } else {
        out[1] = mask_bit | 127;
        for (int i = 0; i < 8; ++i) out[2 + i] = std::uint8_t(n >> (56 - 8 * i));
        len = 10;
    }
    if (key) {
        std::memcpy(out + len, key, 4);
        len += 4;
    }
    return len;
}

// Copies `n` payload bytes to `dst` XORed with the masking key, from byte `offset` of the payload.
void mask_copy(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, const std::uint8_t* key,
               std::size_t offset) {
    std::uint8_t k[8];
    for (std::size_t i = 0; i < 8; ++i) k[i] = key[(offset + i) & 3];
    std::uint64_t k8;
    std::memcpy(&k8, k, 8);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, src + i, 8);
        w ^= k8;
        std::memcpy(dst + i, &w, 8);
    }
    for (; i < n; ++i) dst[i] = src[i] ^ k[i & 7];
}

// The connection and everything the reads share. Every member is touched on the connection's
// strand only.
//
// Reads of the WebSocket itself are never cancelled: Beast gives up on a connection whose read
// was cancelled (it marks the stream failed), yet a caller's read must be free to lose a race
// against a timer and leave the stream whole. So the connection is read into `in` by a fill of
// its own, which runs whatever happens to the caller who asked for it; the caller only waits for
// the fill, and that wait is what a cancellation ends. Bytes a fill brings after its caller gave
// up stay for the next read.
//
// The fill reads ahead while `in` has room, message after message: a message of the
// multiplexer's size costs Beast two reads (a frame header and the start of the payload, then the
// rest), and a reader that found them waiting gets the message at once instead of waking up twice
// per message. `bounds` keeps where the messages end, so that no read spans two of them.
template <class Ws>
struct Conn : std::enable_shared_from_this<Conn<Ws>> {
    Conn(Ws w, bool masks, std::chrono::milliseconds close_timeout)
        : ws(std::move(w)),
          in(std::make_unique_for_overwrite<std::uint8_t[]>(kReadChunk)),
          close_timeout(close_timeout),
          close_timer(ws.get_executor()),
          client(masks) {}

    Ws ws;
    std::unique_ptr<std::uint8_t[]> in;  // uninitialised: only bytes read in are handed out
    std::size_t pos = 0, end = 0;        // [pos, end): read in, not handed out yet
    std::deque<std::size_t> bounds;      // ends of the whole messages in [pos, end), in order
    std::size_t message_bytes = 0;       // binary bytes of the message being read so far
    std::atomic<bool> filling{false};  // a read of the connection is in flight (read by the destructor)
    bool ended = false;      // the fill has reached the end: reads report it once `in` is empty
    error_code failure;      // what ended the reads, reported by the next read only
    bool closed = false;     // the connection ended normally: closing again succeeds
    bool close_received = false;  // the peer's close message arrived
    bool close_sent = false;      // our closing handshake completed
    ostrad::detail::ParkedOp<error_code> waiter;  // a read waiting for the fill
    std::uint64_t next_waiter = 0;
    std::chrono::milliseconds close_timeout;
    asio::steady_timer close_timer;  // bounds the closing handshake
    bool deadline_started = false;

    // The write side (one writer at a time).
    const bool client;                    // masks what it sends
    std::unique_ptr<std::uint8_t[]> out;  // wire bytes of the messages being written (kWriteChunk)
    std::size_t out_len = 0;
    bool writing = false;
    bool write_broken = false;  // a write failed or was cancelled part-way: the connection was closed
    std::array<std::uint8_t, 4 * kMaskKeys> keys{};
    std::size_t keys_used = kMaskKeys;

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

    // The bytes the next read may hand out: up to the end of the message at hand.
    std::size_t readable() const { return (bounds.empty() ? end : bounds.front()) - pos; }

    // Hands out up to `n` bytes into `dst`.
    std::size_t take(std::uint8_t* dst, std::size_t n) {
        n = std::min(n, readable());
        std::memcpy(dst, in.get() + pos, n);
        pos += n;
        if (!bounds.empty() && pos == bounds.front()) bounds.pop_front();
        maybe_fill();
        return n;
    }

    // Starts the next fill unless one runs (it reads into `in` at `end`), the end has come, or
    // `in` is full. The bytes not handed out yet move to the front once less than a quarter of
    // `in` is left behind them.
    void maybe_fill() {
        if (filling.load(std::memory_order_relaxed) || ended) return;
        if (pos == end) {
            pos = end = 0;
        } else if (kReadChunk - end < kReadChunk / 4) {
            std::memmove(in.get(), in.get() + pos, end - pos);
            for (auto& b : bounds) b -= pos;
            end -= pos;
            pos = 0;
        }
        if (end == kReadChunk) return;
        filling.store(true, std::memory_order_release);
        ws.async_read_some(asio::buffer(in.get() + end, kReadChunk - end),
                           [self = this->shared_from_this()](error_code ec, std::size_t n) { self->filled(ec, n); });
    }

    void filled(error_code ec, std::size_t n) {
        filling.store(false, std::memory_order_release);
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
        } else if (!ws.got_text()) {
            // Text messages carry nothing for the byte stream: their bytes are dropped (left
            // behind `end`). An empty binary message yields nothing either.
            end += n;
            message_bytes += n;
            if (ws.is_message_done()) {
                if (message_bytes > 0) bounds.push_back(end);
                message_bytes = 0;
            }
        }
        // While the transport holds more bytes, the next fill completes at once: a waiting
        // reader is woken once it has brought them all (or `in` is full), not once per message.
        const bool more_at_hand = ws.next_layer().buffered() > 0;
        maybe_fill();
        if (waiter && (readable() > 0 || ended) && !(more_at_hand && filling.load(std::memory_order_relaxed)))
            waiter.complete(error_code{});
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
    BasicImpl(Ws ws, bool client, std::chrono::milliseconds close_timeout)
        : c_(std::make_shared<Conn<Ws>>(std::move(ws), client, close_timeout)) {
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
            if (c.readable() > 0) co_return c.take(static_cast<std::uint8_t*>(buf.data()), buf.size());
            if (c.failure) {
                ec = std::exchange(c.failure, {});  // after a failure the stream is over for every later read
                co_return 0;
            }
            if (c.ended) co_return 0;
            if (c.waiter) {
                ec = asio::error::in_progress;
                co_return 0;
            }
            c.maybe_fill();
            ec = co_await wait_for_fill();
            if (ec) co_return 0;
        }
    }

    asio::awaitable<void> write_batch(std::span<const asio::const_buffer> writes, error_code& ec) override {
        ec = {};
        Conn<Ws>& c = *c_;
        if (c.writing) {
            ec = asio::error::in_progress;
            co_return;
        }
        if (c.write_broken) {
            ec = asio::error::broken_pipe;
            co_return;
        }
        // A connection that is no longer open but has not ended is in a closing handshake that
        // Beast started by itself: after a protocol error of the peer, a read answers with a
        // close message and then waits, with no time limit, for the peer to close TCP. The next
        // write (the multiplexer writes at least a heartbeat every interval) bounds it.
        if (!c.ws.is_open() && !c.ended) c.start_close_deadline();
        if (!c.ws.is_open() || c.close_received || c.close_sent) {
            ec = c.ended_error();
            co_return;
        }
        if (!c.out) c.out = std::make_unique_for_overwrite<std::uint8_t[]>(kWriteChunk);
        c.writing = true;
        for (const asio::const_buffer& w : writes) {
            const auto* p = static_cast<const std::uint8_t*>(w.data());
            const std::size_t n = w.size();
            if (kWriteChunk - c.out_len < kMaxFrameHeader && !co_await flush(false, ec)) break;
            const std::uint8_t* key = nullptr;
            if (c.client) {
                if (c.keys_used == kMaskKeys) {
                    if (RAND_bytes(c.keys.data(), int(c.keys.size())) != 1) {
                        ec = boost::system::errc::make_error_code(boost::system::errc::io_error);
                        break;
                    }
                    c.keys_used = 0;
                }
                key = c.keys.data() + 4 * c.keys_used++;
            }
            c.out_len += put_frame_header(c.out.get() + c.out_len, n, key);
            for (std::size_t done = 0; done < n;) {
                if (c.out_len == kWriteChunk && !co_await flush(true, ec)) break;
                const std::size_t k = std::min(kWriteChunk - c.out_len, n - done);
                if (key) {
                    mask_copy(c.out.get() + c.out_len, p + done, k, key, done);
                } else {
                    std::memcpy(c.out.get() + c.out_len, p + done, k);
                }
                c.out_len += k;
                done += k;
            }
            if (ec) break;
        }
        if (!ec && c.out_len > 0) co_await flush(false, ec);
        c.out_len = 0;
        c.writing = false;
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
    // Hands the wire bytes gathered so far to the transport; false with `ec` set when that failed.
    // `mid_message`: they end inside a message, and Beast's frames (a pong) must wait until the
    // rest has been written. A failed or cancelled write may have cut a message short, so the
    // connection is closed.
    asio::awaitable<bool> flush(bool mid_message, error_code& ec) {
        Conn<Ws>& c = *c_;
        co_await c.ws.next_layer().async_write_part(asio::buffer(c.out.get(), c.out_len), mid_message,
                                                    asio::redirect_error(asio::use_awaitable, ec));
        c.out_len = 0;
        if (!ec) co_return true;
        co_await explain_abort(ec);
        c.write_broken = true;
        error_code ignored;
        beast::get_lowest_layer(c.ws).socket().close(ignored);
        co_return false;
    }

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

    // An operation on a connection that has already ended (Beast's, or a write whose socket was
    // closed under it) reports operation_aborted, which the caller would take for its own
    // cancellation: unless the caller was cancelled, say how the connection ended instead.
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
    co_await on_strand<void>(impl, [&impl, buf, &ec] { return impl.write_batch(std::span(&buf, 1), ec); });
}

asio::awaitable<void> WsBytes::write_batch(std::span<const asio::const_buffer> writes, error_code& ec) {
    Impl& impl = *impl_;
    co_await on_strand<void>(impl, [&impl, writes, &ec] { return impl.write_batch(writes, ec); });
}

asio::awaitable<void> WsBytes::shutdown_write(error_code& ec) {
    Impl& impl = *impl_;
    co_await on_strand<void>(impl, [&impl, &ec] { return impl.close(ec); });
}

std::unique_ptr<WsBytes> make_ws_bytes(PlainWebSocket ws, beast::role_type role,
                                       std::chrono::milliseconds close_timeout) {
    return std::make_unique<WsBytes>(std::make_unique<BasicImpl<PlainWebSocket>>(
        std::move(ws), role == beast::role_type::client, close_timeout));
}

std::unique_ptr<WsBytes> make_ws_bytes(TlsWebSocket ws, beast::role_type role,
                                       std::chrono::milliseconds close_timeout) {
    return std::make_unique<WsBytes>(std::make_unique<BasicImpl<TlsWebSocket>>(
        std::move(ws), role == beast::role_type::client, close_timeout));
}

}  // namespace ostrad::tunnel
