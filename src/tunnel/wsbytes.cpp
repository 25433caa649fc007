#include "tunnel/detail/wsbytes.hpp"

#include "tunnel/detail/wsbytes_beast.hpp"

#include "common/byte_order.hpp"
#include "common/detail/parked_op.hpp"
#include "common/detail/strand_hop.hpp"
#include "tunnel/detail/ws_frames.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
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
#include <optional>
#include <type_traits>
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

    // Under the WebSocket stream: how much of the HTTP head's end ("\r\n\r\n") the bytes handed
    // out so far end with, and whether the head has been handed out whole.
    int head_match = 0;
    bool head_done = false;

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
// completion would cost a round of the scheduler (a poll of the reactor) for every TLS record that
// ssl::stream reads or writes (and for every read of a peer that reads through Beast),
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

// Sends what wb_fill holds; the writes held back for room are done once their bytes are on the
// way. Runs until wb_fill stays empty or the socket fails.
//
// The bytes go out one write_some at a time rather than by a composed write: a composed write
// holds the stream itself and starts its next step on it, and the transport (with the stream it
// owns) may be gone by then, dropped with the connection while its last bytes were on their way.
// Each step here first looks whether the transport is still there.
template <class State>
void flush_from(const std::shared_ptr<State>& st, std::size_t sent);

template <class State>
void start_flush(const std::shared_ptr<State>& st) {
    st->wb_sending = true;
    std::swap(st->wb_fill, st->wb_send);
    st->wb_fill.clear();
    auto held = std::move(st->wb_held);
    st->wb_held.clear();
    for (auto& h : held) h.op.complete(error_code{}, h.bytes);
    flush_from(st, 0);
}

template <class State>
void flush_from(const std::shared_ptr<State>& st, std::size_t sent) {
    st->next->async_write_some(asio::buffer(st->wb_send) + sent, [st, sent](error_code ec, std::size_t n) {
        if (!st->next && !ec) ec = asio::error::operation_aborted;  // the transport is gone
        if (!ec && sent + n < st->wb_send.size()) return flush_from(st, sent + n);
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
std::size_t WsTransport<Next, WriteBehind>::take_read_ahead(std::span<std::uint8_t> dst) {
    if (!state_) return 0;
    State& st = *state_;
    const std::size_t n = std::min(dst.size(), st.rend - st.rpos);
    if (n > 0) std::memcpy(dst.data(), st.rbuf.get() + st.rpos, n);
    st.rpos += n;
    if (st.rpos == st.rend) {
        st.rbuf.reset();
        st.rpos = st.rend = 0;
    }
    return n;
}

namespace {

// How many of the `n` bytes at `p` a read under the WebSocket stream may hand out: all of them,
// or, while the HTTP head is being read, those up to its end ("\r\n\r\n"), which may lie
// across reads (`match` carries the part seen so far).
std::size_t head_limit(const std::uint8_t* p, std::size_t n, int& match, bool& done) {
    static constexpr char kEnd[] = "\r\n\r\n";
    if (done) return n;
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] == std::uint8_t(kEnd[match])) {
            if (++match == 4) {
                done = true;
                return i + 1;
            }
        } else {
            match = p[i] == '\r' ? 1 : 0;
        }
    }
    return n;
}

}  // namespace

template <class Next, bool WriteBehind>
void WsTransport<Next, WriteBehind>::start_read(ReadBuffers target, Handler handler) {
    state();
    auto st = state_;
    auto copy_out = [](State& s, const ReadBuffers& t) {
        std::size_t avail = s.rend - s.rpos;
        if constexpr (!WriteBehind) {
            // Only what the handshake's HTTP parser may see, the head and nothing after it.
            const std::size_t wanted = std::min(avail, asio::buffer_size(std::span(t.b.data(), t.count)));
            avail = head_limit(s.rbuf.get() + s.rpos, wanted, s.head_match, s.head_done);
        }
        const std::size_t n = asio::buffer_copy(std::span(t.b.data(), t.count),
                                                asio::const_buffer(s.rbuf.get() + s.rpos, avail));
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
void WsTransport<Next, WriteBehind>::start_write(std::vector<asio::const_buffer> buffers, Handler handler) {
    state();
    write_behind(state_, buffers, std::move(handler), next_.get_executor());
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

using Kind = WsFrameReader::Kind;

// The adapter writes its messages itself, several complete messages per write to the link: one
// message per write is one write of the link, and over TLS one or two TLS records, each; a
// 16 KiB multiplexer frame per message then costs several times the batch. kWriteChunk bounds
// the wire bytes of one write (a longer message spans writes).
constexpr std::size_t kWriteChunk = 256 * 1024;
constexpr std::size_t kMaskKeys = 64;  // masking keys drawn from the random source at once
// Room for the control frames that may wait at once: a pong and a close frame.
constexpr std::size_t kControlRoom = 2 * (kWsMaxHeader + kWsMaxControlPayload);

// The connection and everything its operations share. Every member is touched on the
// connection's strand only.
//
// Beast ran the opening handshake; from then on the adapter alone reads and writes the link (the
// TCP stream, or the TLS stream, below the transport the handshake went through), so message
// boundaries, fragments and control frames are handled in one place, the frame reader.
//
// Reading: the link is read into the frame reader by a fill of the adapter's own, which runs
// whatever happens to the caller who asked for it (a TLS stream must not lose a read half-way);
// a caller only waits for a fill, and that wait is what its cancellation ends. Fills go on ahead
// of the callers while the reader has room, so one read of the link brings many messages and a
// caller that finds them parsed gets each at once. Every fill that brings bytes wakes a waiting
// caller, which parses them: a complete message is never held back for a later one.
//
// Writing: one writer at a time owns the link's write side: a batch of messages, or the control
// frames (a pong, a close frame) when no batch runs; a batch puts the control frames that wait
// between its messages, and a batch that waits gets the write side as soon as the control write
// in flight is done. Of several pings that wait for their answer only the latest gets one. Once a
// close frame has been put, no data frame follows it.
//
// Closing: our close frame, or our answer to the peer's, is the last frame we send. When both
// close frames have passed, a server drops the connection and a client reads on until the server
// has; after a framing error of the peer the connection goes as soon as our close frame is out.
// Every closing handshake is bounded by close_timeout.
template <class Ws>
struct Conn : std::enable_shared_from_this<Conn<Ws>> {
    using Link = std::remove_reference_t<decltype(std::declval<Ws&>().next_layer().next_layer())>;
    static constexpr bool kTls = !std::is_same_v<Link, beast::tcp_stream>;

    Conn(Ws w, bool is_client, std::chrono::milliseconds timeout)
        : ws(std::move(w)),
          reader(!is_client),
          client(is_client),
          close_timeout(timeout),
          close_timer(ws.get_executor()) {
        // What arrived after the handshake's HTTP head is the start of the frames.
        while (const std::size_t n = ws.next_layer().take_read_ahead(reader.space())) reader.commit(n);
    }

    Ws ws;  // owns the transports; Beast's part ended with the opening handshake
    WsFrameReader reader;
    const bool client;  // masks what it sends, and waits for the server to end TCP

    // ---- reading ----
    std::atomic<bool> filling{false};  // a read of the link is in flight (read by the destructor)
    bool link_ended = false;           // the link has given its last bytes
    bool peer_ended = false;           // ... because the peer ended it (not because we closed it)
    error_code link_error;             // how it failed, when it did not end cleanly
    bool read_end = false;             // reads report the end from now on
    error_code failure;                // reported by the next read only
    ostrad::detail::ParkedOp<error_code> waiter;  // a read waiting for a fill

    // ---- closing ----
    bool close_queued = false;    // our close frame (or reply) is waiting or sent: no data after it
    bool close_written = false;   // ... and it has been written
    bool close_received = false;  // the peer's close frame arrived
    bool drop_after_close = false;  // the peer broke the framing rules: no waiting for its answer
    bool done = false;            // the link is closed; nothing more goes in or out
    error_code end_error;         // what ended the connection, when it did not end cleanly
    ostrad::detail::ParkedOp<error_code> close_waiter;  // a close() waiting for the end
    std::chrono::milliseconds close_timeout;
    asio::steady_timer close_timer;
    bool deadline_started = false;

    // ---- writing ----
    bool writing = false;       // the write side is in use (a batch, or control frames)
    bool batch_active = false;  // a write_batch call is running
    bool write_broken = false;  // a write failed or was cancelled part-way
    ostrad::detail::ParkedOp<error_code> write_waiter;  // a batch waiting for control frames to go out
    std::unique_ptr<std::uint8_t[]> out;  // wire bytes of the messages being written (kWriteChunk)
    std::size_t out_len = 0;
    bool close_in_out = false;  // `out` holds our close frame
    bool pong_pending = false;
    std::array<std::uint8_t, kWsMaxControlPayload> pong{};
    std::size_t pong_len = 0;
    bool close_pending = false;
    std::optional<std::uint16_t> close_code;
    std::array<std::uint8_t, 4 * kMaskKeys> keys{};
    std::size_t keys_used = kMaskKeys;

    std::uint64_t next_park_id = 0;

    Link& link() { return ws.next_layer().next_layer(); }

    void close_socket() {
        error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
    }

    // ---- reading ----

    // Starts the next read of the link, unless one runs, the link has ended or the reader has no
    // room (its caller has not taken what it holds).
    void maybe_fill() {
        if (filling.load(std::memory_order_relaxed) || link_ended || done) return;
        const std::span<std::uint8_t> room = reader.space();
        if (room.empty()) return;
        filling.store(true, std::memory_order_release);
        link().async_read_some(asio::buffer(room.data(), room.size()),
                               [self = this->shared_from_this()](error_code ec, std::size_t n) { self->filled(ec, n); });
    }

    void filled(error_code ec, std::size_t n) {
        filling.store(false, std::memory_order_release);
        if (n > 0) reader.commit(n);
        // A fill that completes after the link was closed (its bytes were already on their way)
        // ends the link too: no further fill follows.
        if (ec || done) {
            link_ended = true;
            peer_ended = !done;
            // After the peer's close frame, or once we dropped the link, however it ends is the
            // end; before that anything but a clean end of TCP is a failure.
            if (!close_received && !done && ec != asio::error::eof) link_error = ec;
        }
        if (waiter) {
            waiter.complete(error_code{});
        } else if (close_queued && !close_received) {
            drain();  // nobody reads: look for the peer's close frame ourselves
        }
        if (link_ended) return finish(link_error);
        maybe_fill();
    }

    // Parses what has arrived for a connection whose closing handshake we started, with no read
    // waiting to take it: the peer's close frame is what is looked for, and the data before it is
    // dropped. Reads end where data was dropped (a read that comes later gets the end of the
    // stream, never the bytes after a gap).
    void drain() {
        while (!close_received && !drop_after_close) {
            const auto ev = reader.next(nullptr, 0);
            if (ev.kind == Kind::NeedMore) break;
            if (ev.kind == Kind::Data) {
                read_end = true;
                continue;
            }
            on_event(ev);
        }
    }

    // A ping, the peer's close frame or a framing error.
    void on_event(const WsFrameReader::Event& ev) {
        switch (ev.kind) {
            case Kind::Ping:
                // Answered, unless our close frame is on its way: nothing may follow that.
                if (close_queued || done) break;
                std::copy(ev.payload.begin(), ev.payload.end(), pong.begin());
                pong_len = ev.payload.size();
                pong_pending = true;
                kick_writer();
                break;
            case Kind::Close:
                read_end = true;
                close_received = true;
                start_close_deadline();
                if (!close_queued) queue_close(ev.code);  // the answer carries the peer's status code
                check_closed();
                break;
            case Kind::Error:
                // The connection has failed: our close frame says so (unless one is on its way), and
                // the link goes once it is out.
                read_end = true;
                failure = ev.error;
                if (!end_error) end_error = ev.error;
                drop_after_close = true;
                if (!close_queued) queue_close(ws_close_code_for(ev.error));
                start_close_deadline();
                check_closed();
                break;
            default:
                break;
        }
    }

    // ---- closing ----

    void queue_close(std::optional<std::uint16_t> code) {
        close_queued = true;
        close_pending = true;
        close_code = code;
        kick_writer();
    }

    // Called whenever our close frame has gone out or the peer's has come in.
    void check_closed() {
        if (done || !close_written) return;
        if (drop_after_close) return finish(end_error, true);
        if (!close_received) return;  // the peer's answer is still to come
        if (!client || link_ended) return finish({}, true);
        maybe_fill();  // a client reads on until the server ends TCP
    }

    void start_close_deadline() {
        if (deadline_started || done) return;
        deadline_started = true;
        close_timer.expires_after(close_timeout);
        close_timer.async_wait([weak = this->weak_from_this()](const error_code& ec) {
            if (ec) return;
            if (auto c = weak.lock()) {
                c->finish(asio::error::timed_out);
                c->close_socket();  // also when it was waiting for its last bytes to go out
            }
        });
    }

    // Closes the link; every operation still waiting on the connection returns. With
    // `flush_first` (the closing handshake is over) the bytes that TLS's write-behind still holds,
    // our close frame among them, reach the socket first; the deadline bounds that wait.
    void finish(error_code why, bool flush_first = false) {
        if (done) return;
        done = true;
        if (!end_error) end_error = why;
        if constexpr (kTls) {
            if (flush_first) {
                link().next_layer().async_drain([self = this->shared_from_this()](error_code) {
                    self->close_timer.cancel();
                    self->close_socket();
                });
            }
        }
        if (!kTls || !flush_first) {
            close_timer.cancel();
            close_socket();
        }
        if (!filling.load(std::memory_order_relaxed)) link_ended = true;  // else the fill ends it
        if (waiter) waiter.complete(error_code{});
        if (close_waiter) close_waiter.complete(error_code{});
        if (write_waiter) write_waiter.complete(error_code{});
    }

    // What close() reports once the connection is over: success when both close frames passed
    // (or the peer simply ended TCP), otherwise what ended it.
    error_code close_result() const {
        if (close_written && close_received) return {};
        return end_error;
    }

    // What a write on a connection that is closing or over reports: closed once a close frame has
    // passed either way, broken_pipe (as a pipe or socket would) otherwise.
    error_code ended_error() const {
        if (close_received || close_queued) return websocket::error::closed;
        return asio::error::broken_pipe;
    }

    // ---- writing ----

    // The next masking key (a client's), or null with `ec` set when the random source failed.
    const std::uint8_t* next_key(error_code& ec) {
        if (keys_used == kMaskKeys) {
            if (RAND_bytes(keys.data(), int(keys.size())) != 1) {
                ec = boost::system::errc::make_error_code(boost::system::errc::io_error);
                return nullptr;
            }
            keys_used = 0;
        }
        return keys.data() + 4 * keys_used++;
    }

    // Writes the control frames that wait (a pong, then a close frame) at `dst` (kControlRoom
    // bytes) and returns their length; `carries_close` when the close frame is among them.
    std::size_t put_control_frames(std::uint8_t* dst, bool& carries_close, error_code& ec) {
        std::size_t len = 0;
        auto put = [&](std::uint8_t opcode, const std::uint8_t* payload, std::size_t n) {
            const std::uint8_t* key = nullptr;
            if (client && !(key = next_key(ec))) return;
            len += put_ws_header(dst + len, opcode, n, key);
            if (key) {
                ws_mask_copy(dst + len, payload, n, key, 0);
            } else if (n > 0) {
                std::memcpy(dst + len, payload, n);
            }
            len += n;
        };
        if (pong_pending) {
            pong_pending = false;
            put(ws_opcode::kPong, pong.data(), pong_len);
        }
        if (close_pending && !ec) {
            close_pending = false;
            std::uint8_t code[2];
            if (close_code) store_be<std::uint16_t>(code, *close_code);
            put(ws_opcode::kClose, code, close_code ? 2 : 0);
            carries_close = !ec;
        }
        return len;
    }

    // Sends the control frames that wait when no batch holds the write side or waits for it (a
    // batch puts them between its messages).
    void kick_writer() {
        if (writing || batch_active || done || write_broken || !(pong_pending || close_pending)) return;
        writing = true;
        asio::co_spawn(ws.get_executor(), write_control_frames(this->shared_from_this()), asio::detached);
    }

    static asio::awaitable<void> write_control_frames(std::shared_ptr<Conn> self) {
        Conn& c = *self;
        std::array<std::uint8_t, kControlRoom> frames;
        try {
            while ((c.pong_pending || c.close_pending) && !c.done && !c.write_broken) {
                bool carries_close = false;
                error_code ec;
                const std::size_t len = c.put_control_frames(frames.data(), carries_close, ec);
                if (!ec) {
                    auto [wec, n] = co_await asio::async_write(c.link(), asio::buffer(frames.data(), len),
                                                               asio::as_tuple(asio::use_awaitable));
                    ec = wec;
                }
                if (ec) {
                    c.write_failed(ec);
                    break;
                }
                if (carries_close) {
                    c.close_written = true;
                    c.check_closed();
                }
                // A batch waits: the write side is its turn now. Each of its messages may carry the
                // control frames that wait, so a flood of pings slows the data down but never stops it.
                if (c.write_waiter) break;
            }
        } catch (...) {
            c.write_failed(asio::error::operation_aborted);  // a frame may have gone out in part
        }
        c.writing = false;
        if (c.write_waiter) c.write_waiter.complete(error_code{});
    }

    // A write failed or was cut short: a message may be half sent, so the connection cannot go on.
    void write_failed(error_code ec) {
        write_broken = true;
        finish(ec);
    }
};

template <class Ws>
class BasicImpl final : public WsBytes::Impl {
public:
    BasicImpl(Ws ws, bool client, std::chrono::milliseconds close_timeout)
        : c_(std::make_shared<Conn<Ws>>(std::move(ws), client, close_timeout)) {}

    ~BasicImpl() override {
        // Dropping the adapter drops the connection. What is still in flight (a read of the link,
        // control frames, a closing handshake) holds the connection: closing it, on its strand,
        // ends them. With nothing in flight nothing else can touch it and it goes at once.
        Conn<Ws>& c = *c_;
        if (c.filling.load(std::memory_order_acquire) || c.writing || (c.deadline_started && !c.done)) {
            auto ex = c.ws.get_executor();
            asio::post(ex, [c = std::move(c_)] { c->finish(asio::error::operation_aborted); });
        } else {
            c.close_socket();
        }
    }

    asio::any_io_executor executor() override { return c_->ws.get_executor(); }

    asio::awaitable<std::size_t> read_some(asio::mutable_buffer buf, error_code& ec) override {
        ec = {};
        if (buf.size() == 0) co_return 0;
        Conn<Ws>& c = *c_;
        auto* dst = static_cast<std::uint8_t*>(buf.data());
        for (;;) {
            if (c.read_end) {
                ec = std::exchange(c.failure, {});  // a failure is reported once; after it, the end
                co_return 0;
            }
            const auto ev = c.reader.next(dst, buf.size());
            if (ev.kind == Kind::Data) {
                c.maybe_fill();
                co_return ev.bytes;
            }
            if (ev.kind != Kind::NeedMore) {
                c.on_event(ev);
                continue;
            }
            if (c.link_ended) {
                c.read_end = true;
                c.failure = std::exchange(c.link_error, {});
                // The peer ended the connection inside a frame or a message: the stream was cut
                // short, not ended (over TLS, a cut without TLS's own end says the same).
                if (!c.failure && c.peer_ended && c.reader.mid_message())
                    c.failure = asio::ssl::error::stream_truncated;
                continue;
            }
            if (c.waiter) {
                ec = asio::error::in_progress;
                co_return 0;
            }
            c.maybe_fill();
            ec = co_await park(&Conn<Ws>::waiter);
            if (ec) co_return 0;
        }
    }

    asio::awaitable<void> write_batch(std::span<const asio::const_buffer> writes, error_code& ec) override {
        ec = {};
        Conn<Ws>& c = *c_;
        if (c.batch_active) {
            ec = asio::error::in_progress;
            co_return;
        }
        c.batch_active = true;
        bool holds_write_side = false;
        try {
            // Control frames on their way keep the write side until they are out.
            while (c.writing && !c.done && !ec) ec = co_await park(&Conn<Ws>::write_waiter);
            if (!ec) {
                if (c.write_broken) {
                    ec = asio::error::broken_pipe;
                } else if (c.done || c.close_queued) {
                    ec = c.ended_error();
                }
            }
            if (!ec) {
                // Cancelled before a byte of it went out: the batch ends here, the link intact.
                const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
                if (cs.cancelled() != asio::cancellation_type::none) ec = asio::error::operation_aborted;
            }
            if (!ec) {
                c.writing = holds_write_side = true;
                co_await write_messages(writes, ec);
                c.writing = holds_write_side = false;
            }
        } catch (...) {
            // Whatever leaves the batch this way (the caller's coroutine throwing at an await, an
            // allocation failing), the write side is given back; a message may have gone out in
            // part, so the connection ends as after a write cancelled part-way.
            if (holds_write_side) {
                c.out_len = 0;
                c.writing = false;
                c.write_failed(asio::error::operation_aborted);
            }
            c.batch_active = false;
            c.kick_writer();
            throw;
        }
        c.batch_active = false;
        c.kick_writer();  // control frames that came during the last write
    }

    asio::awaitable<void> close(error_code& ec) override {
        ec = {};
        Conn<Ws>& c = *c_;
        if (!c.done) {
            if (c.close_waiter) {
                ec = asio::error::in_progress;
                co_return;
            }
            if (!c.close_queued) c.queue_close(std::nullopt);
            c.start_close_deadline();
            if (!c.waiter) c.drain();  // the peer's close frame may be here already
            c.maybe_fill();
            if (!c.done) {
                ec = co_await park(&Conn<Ws>::close_waiter);
                if (ec) co_return;
            }
        }
        ec = c.close_result();
    }

private:
    // Frames each buffer as one unfragmented binary message into `out` (masked for a client) and
    // writes `out` whenever it is full, then what is left. Control frames that wait go between two
    // messages; after a close frame no message follows (closed).
    asio::awaitable<void> write_messages(std::span<const asio::const_buffer> writes, error_code& ec) {
        Conn<Ws>& c = *c_;
        if (!c.out) c.out = std::make_unique_for_overwrite<std::uint8_t[]>(kWriteChunk);
        for (const asio::const_buffer& w : writes) {
            if (!co_await put_control_frames(ec)) break;
            if (c.close_queued) {
                ec = c.ended_error();
                break;
            }
            const auto* p = static_cast<const std::uint8_t*>(w.data());
            const std::size_t n = w.size();
            if (kWriteChunk - c.out_len < kWsMaxHeader && !co_await flush(ec)) break;
            const std::uint8_t* key = nullptr;
            if (c.client && !(key = c.next_key(ec))) break;
            c.out_len += put_ws_header(c.out.get() + c.out_len, ws_opcode::kBinary, n, key);
            for (std::size_t done = 0; done < n;) {
                if (c.out_len == kWriteChunk && !co_await flush(ec)) break;
                const std::size_t k = std::min(kWriteChunk - c.out_len, n - done);
                if (key) {
                    ws_mask_copy(c.out.get() + c.out_len, p + done, k, key, done);
                } else {
                    std::memcpy(c.out.get() + c.out_len, p + done, k);
                }
                c.out_len += k;
                done += k;
            }
            if (ec) break;
        }
        // What has been gathered ends at a message boundary (unless a write failed, which ends
        // the connection): it goes out, with the control frames that wait behind it.
        if (!c.write_broken && !c.done) {
            error_code last;
            if (co_await put_control_frames(last) && c.out_len > 0) co_await flush(last);
            if (!ec) ec = last;
        }
        c.out_len = 0;
    }

    // Puts the control frames that wait into `out`, writing it first when they would not fit.
    asio::awaitable<bool> put_control_frames(error_code& ec) {
        Conn<Ws>& c = *c_;
        if (!(c.pong_pending || c.close_pending)) co_return true;
        if (kWriteChunk - c.out_len < kControlRoom && !co_await flush(ec)) co_return false;
        bool carries_close = false;
        c.out_len += c.put_control_frames(c.out.get() + c.out_len, carries_close, ec);
        if (carries_close) c.close_in_out = true;
        co_return !ec;
    }

    // Writes the wire bytes gathered in `out`; false with `ec` set when that failed. A cancel that
    // came while the last write was completing reached no operation: this write ends at once, as
    // a cancelled write of the link would.
    asio::awaitable<bool> flush(error_code& ec) {
        Conn<Ws>& c = *c_;
        const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
        error_code e = asio::error::operation_aborted;
        if (cs.cancelled() == asio::cancellation_type::none) {
            auto [we, n] = co_await asio::async_write(c.link(), asio::buffer(c.out.get(), c.out_len),
                                                      asio::as_tuple(asio::use_awaitable));
            e = we;
        }
        c.out_len = 0;
        if (!e) {
            if (std::exchange(c.close_in_out, false)) {
                c.close_written = true;
                c.check_closed();
            }
            co_return true;
        }
        // A write on a connection that has ended meanwhile fails with whatever the closed socket
        // says: unless the caller was cancelled, say how the connection ended instead.
        if (c.done && cs.cancelled() == asio::cancellation_type::none) e = c.ended_error();
        ec = e;
        c.write_failed(e);
        co_return false;
    }

    // Parks the caller in `slot` until the connection completes it; operation_aborted when the
    // caller's cancellation fires first (the work it waited for goes on), or has fired already: a
    // cancel that came while the caller's last wait was completing reached no operation.
    asio::awaitable<error_code> park(ostrad::detail::ParkedOp<error_code> Conn<Ws>::*slot) {
        const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) co_return asio::error::operation_aborted;
        auto start = [c = c_, slot](auto parking) {
            const std::uint64_t id = ++c->next_park_id;
            c.get()->*slot = std::move(parking).park(id, [c, slot, id] {
                asio::post(c->ws.get_executor(), [c, slot, id] {
                    auto& op = c.get()->*slot;
                    if (op && op.id() == id) op.complete(asio::error::operation_aborted);
                });
            });
        };
        auto [e] = co_await ostrad::detail::async_park<error_code>(start);
        co_return e;
    }

    std::shared_ptr<Conn<Ws>> c_;
};

// Runs `op` on the connection's strand: directly when the caller already runs there, otherwise
// hopped onto it (the caller's cancellation reaches it as a cancel posted onto the strand).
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
    auto task = op();
    auto on_strand = ostrad::detail::run_on_strand<T>(std::move(ex), std::move(task));
    co_return co_await std::move(on_strand);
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
