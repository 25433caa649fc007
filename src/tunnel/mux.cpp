// yamux over one ByteStream. See mux.hpp for the threading model.
//
// Data path, per direction, in copies: a write is copied once from the caller's buffer into the
// outgoing batch (one write to the byte stream per batch); a read is copied once from the
// incoming read buffer straight into a waiting reader's buffer, or into the stream's receive
// buffer and from there into the reader's buffer when nobody waited.
#include "tunnel/mux.hpp"

#include "common/async.hpp"
#include "common/log.hpp"
#include "common/parked_op.hpp"
#include "tunnel/mux_window.hpp"
#include "tunnel/yamux_wire.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace ostrad::tunnel {

// ---- error category ----

namespace {
// Gives mux_error values their texts; a value outside the enum gives "mux error".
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

const boost::system::error_category& mux_category() noexcept {
    // A single function-local instance, so error codes made by make_error_code all share one
    // category object and compare by value.
    static const MuxCategory cat;
    return cat;
}
boost::system::error_code make_error_code(mux_error e) noexcept { return {static_cast<int>(e), mux_category()}; }

namespace detail {

using ostrad::detail::ParkedOp;

// The reader's single buffer. Each read fills from end to the buffer's limit, and a partial header
// near the limit is moved to the front.
constexpr std::size_t kReadBuffer = 256 * 1024;
// build_batch stops taking streams once the batch reaches this size. The test runs before each
// turn, so one turn of frames can take a batch past it.
constexpr std::size_t kBatchMax = 512 * 1024;
// Data frames one stream may put into a batch before the next stream's turn. A few consecutive
// frames of one stream let the peer hand them to its reader in one piece (with one frame per
// turn, 16 busy streams cost the receiver one wake-up per frame); 64 KiB per turn is still fine
// grained next to the batch.
constexpr int kFramesPerTurn = 4;
// The accept backlog at which the reader pauses: one more than MUX_CHANNEL_BUFFER.
constexpr std::size_t kInboundLimit = MUX_CHANNEL_BUFFER + 1;
constexpr std::size_t kCtrlBacklogLimit = 4096;  // queued control frames before reading pauses

inline void put_header(std::vector<std::uint8_t>& out, const yamux::Header& h) {
    const auto bytes = yamux::encode_header(h);
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// A growable ring of received bytes (bounded by the stream's receive window).
class RingBuf {
public:
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    void clear() noexcept {
        size_ = 0;
        head_ = 0;
    }
    // Grows first if the bytes do not fit, then writes in at most two pieces around the ring's
    // end. With cap 16, head 10, size 4 and n 5, tail is 14: 2 bytes go to 14..15 and 3 bytes to
    // 0..2.
    void append(const std::uint8_t* p, std::size_t n) {
        if (n == 0) return;
        if (size_ + n > cap_) grow(size_ + n);
        std::size_t tail = (head_ + size_) % cap_;
        std::size_t first = std::min(n, cap_ - tail);
        std::memcpy(data_.get() + tail, p, first);
        std::memcpy(data_.get(), p + first, n - first);
        size_ += n;
    }
    // Copies up to n bytes in at most two pieces. When the ring empties, head returns to 0 so
    // later appends start at the front.
    std::size_t read(std::uint8_t* dst, std::size_t n) {
        n = std::min(n, size_);
        if (n == 0) return 0;
        std::size_t first = std::min(n, cap_ - head_);
        std::memcpy(dst, data_.get() + head_, first);
        std::memcpy(dst + first, data_.get(), n - first);
        head_ = (head_ + n) % cap_;
        size_ -= n;
        if (size_ == 0) head_ = 0;
        return n;
    }

private:
    void grow(std::size_t need) {
        // Capacity starts at 16384 and doubles until need fits. read() copies the current contents
        // in order into the new block, which is why head becomes 0 afterwards.
        std::size_t cap = std::max<std::size_t>(cap_ * 2, 16384);
        while (cap < need) cap *= 2;
        // Uninitialised: only the bytes copied in are ever read, and zeroing would touch every
        // page of a buffer that may grow to the whole receive window.
        auto next = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
        std::size_t n = size_;
        read(next.get(), n);
        data_ = std::move(next);
        cap_ = cap;
        head_ = 0;
        size_ = n;
    }
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t cap_ = 0;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

// Per-stream state, shared by the connection's map, its queues and the handles' MuxStreamRef. Its
// fields are changed only by MuxConn code running on the strand.
struct Stream {
    std::uint32_t id = 0;
    bool outbound = false;
    bool awaiting_ack = false;  // outbound, counted in the unacknowledged total
    // Cleared by remove_stream. A removed stream stays alive while a handle or a queue still holds
    // its shared_ptr.
    bool in_map = true;

    // Receive side.
    RingBuf buf;
    ReceiveWindow rwin;
    // remote_fin: the peer sent FIN. reset: RST seen, which ends both directions. read_dropped: no
    // read handle is left, so arriving bytes are granted back without being kept.
    bool remote_fin = false;
    bool reset = false;
    bool read_dropped = false;
    // The parked reader's buffer; deliver copies frame bytes straight into it.
    asio::mutable_buffer rbuf;
    std::size_t rfilled = 0;  // bytes already copied into rbuf for the parked read
    bool in_filled = false;   // listed in MuxConn::filled_reads
    // At most one read is parked; a second read fails with in_progress.
    ParkedOp<error_code, std::size_t> rop;

    // Send side.
    std::uint64_t send_window = 0;
    // Points into the writer's own buffer. That buffer stays valid because wop completes only
    // after build_batch has copied all wlen bytes.
    const std::uint8_t* wptr = nullptr;
    std::size_t wlen = 0;
    ParkedOp<error_code> wop;
    // fin_wanted is set by shutdown or drop_write. build_batch sends the FIN only once wlen is 0,
    // so the FIN always follows the pending data.
    bool fin_wanted = false;
    bool fin_sent = false;
    bool write_dropped = false;

    // Pending control: flags and window credit to send in one window-update frame.
    std::uint16_t pending_flags = 0;
    // Credit from consumed bytes accumulates here until build_batch sends it, together with
    // pending_flags, in one window update.
    std::uint32_t pending_grant = 0;
    // These flags keep a stream in each queue at most once; the queue functions and build_batch
    // keep them in step.
    bool in_ctrl = false;
    bool in_send = false;
};

}  // namespace detail

namespace detail {

// The connection, with its reader_loop and writer_loop coroutines on one strand. Handles post or
// defer their operations to that strand, so no locks are needed. The reader decodes headers and
// payloads; the writer drains raw_ctrl, ctrl_queue and send_queue into batches. Each loop holds a
// shared_ptr to the connection, and the second loop to exit releases the byte stream.
struct MuxConn : std::enable_shared_from_this<MuxConn> {
    MuxConn(ByteStreamPtr stream, MuxMode m, const MuxConfig& c)
        : io_ex(stream->get_executor()),
          strand(asio::make_strand(continuation_executor(io_ex))),
          io(std::move(stream)),
          mode(m),
          cfg(c),
          next_id(m == MuxMode::Client ? 1 : 2),
          windows(c.max_stream_window, c.max_connection_window, c.auto_tune) {}

    asio::any_io_executor io_ex;
    asio::strand<asio::any_io_executor> strand;
    ByteStreamPtr io;
    MuxMode mode;
    MuxConfig cfg;
    // Atomic because handles draw operation ids off the strand, in the park lambdas.
    std::atomic<std::uint64_t> next_op_id{1};

    // Everything below is touched on the strand only.
    std::unordered_map<std::uint32_t, std::shared_ptr<Stream>> streams;
    // Wider than a stream id, so open can see when ids run past 0xffffffff.
    std::uint64_t next_id;
    std::uint32_t unacked_outbound = 0;
    ReceiveWindowTuner windows;
    bool ended = false;
    // Set once the StreamMux handle is gone. From then on new inbound streams are closed at once,
    // and the accept backlog no longer pauses the reader.
    bool released = false;
    int loops_running = 0;

    // Peer-opened streams that no accept has taken yet.
    std::deque<std::shared_ptr<Stream>> inbound;
    std::vector<std::shared_ptr<Stream>> filled_reads;  // parked reads holding bytes (deliver)
    ParkedOp<error_code, std::shared_ptr<Stream>> accept_op;

    std::vector<std::uint8_t> raw_ctrl;  // encoded control frames (pings, go away, resets)
    // Counts frames in raw_ctrl for the backlog limit; build_batch resets it when it takes
    // raw_ctrl.
    std::size_t raw_ctrl_frames = 0;
    std::deque<std::shared_ptr<Stream>> ctrl_queue;
    std::deque<std::shared_ptr<Stream>> send_queue;
    ParkedOp<error_code> writer_op;
    bool writer_busy = false;
    bool goaway_sent = false;
    ParkedOp<error_code> reader_op;
    // end_connection emits these so that a pending read, or a pending write with no go away
    // queued, ends at once.
    asio::cancellation_signal reader_cancel;
    asio::cancellation_signal writer_cancel;

    // Round-trip measurement for auto-tuning.
    std::uint32_t ping_value = 0;
    bool ping_outstanding = false;
    Clock::time_point ping_sent;

    // ---- helpers ----

    Clock::time_point now() const { return cfg.clock ? cfg.clock() : Clock::now(); }

    // Completes the parked loop if there is one. Otherwise the loop finds the new work on its next
    // pass, because it checks before parking.
    void wake_writer() {
        if (writer_op) writer_op.complete(error_code{});
    }
    void wake_reader() {
        if (reader_op) reader_op.complete(error_code{});
    }
    // Pauses reading while the accept backlog is full, unless the StreamMux is gone. It also
    // pauses while control frames pile up, such as ping answers queued faster than the writer
    // sends them.
    bool reader_must_pause() const {
        return (!released && inbound.size() >= kInboundLimit) || raw_ctrl_frames >= kCtrlBacklogLimit;
    }
    void queue_raw(const yamux::Header& h) {
        put_header(raw_ctrl, h);
        ++raw_ctrl_frames;
        wake_writer();
    }
    void queue_ctrl(const std::shared_ptr<Stream>& s) {
        if (!s->in_ctrl) {
            s->in_ctrl = true;
            ctrl_queue.push_back(s);
        }
        wake_writer();
    }
    void queue_send(const std::shared_ptr<Stream>& s) {
        if (!s->in_send) {
            s->in_send = true;
            send_queue.push_back(s);
        }
        wake_writer();
    }
    // Keeps one ping in flight. The tuner decides when a new round trip is due, and the SYN
    // carries ping_value for matching the ACK.
    void maybe_ping() {
        if (ping_outstanding || ended) return;
        const auto t = now();
        if (!windows.round_trip_due(t)) return;
        ping_outstanding = true;
        ++ping_value;
        ping_sent = t;
        queue_raw({.type = yamux::TYPE_PING, .flags = yamux::FLAG_SYN, .length = ping_value});
    }

    // Opens the receive window at the configured initial size and assumes the same size for the
    // send window. The stream is registered in the map before it is returned.
    std::shared_ptr<Stream> new_stream(std::uint32_t id, bool outbound) {
        auto s = std::make_shared<Stream>();
        s->id = id;
        s->outbound = outbound;
        s->rwin = windows.open(cfg.initial_stream_window, now());
        s->send_window = cfg.initial_stream_window;
        streams.emplace(id, s);
        if (cfg.auto_tune) maybe_ping();
        return s;
    }

    // Idempotent through in_map. It closes the window in the tuner and releases an unacknowledged
    // open from the count that open() limits.
    void remove_stream(const std::shared_ptr<Stream>& s) {
        if (!s->in_map) return;
        s->in_map = false;
        streams.erase(s->id);
        windows.close(s->rwin);
        if (s->awaiting_ack) {
            s->awaiting_ack = false;
            --unacked_outbound;
        }
    }
    void maybe_remove(const std::shared_ptr<Stream>& s) {
        // A stream leaves the map on reset, or once FIN has gone both ways.
        if (s->reset || (s->fin_sent && s->remote_fin)) remove_stream(s);
    }

    // Bytes of `s` that the application consumed (or that were discarded): grant them back.
    void consumed(const std::shared_ptr<Stream>& s, std::size_t n) {
        // Nothing is granted after the end, or for removed or reset streams.
        if (ended || !s->in_map || s->reset) return;
        auto c = windows.consumed(s->rwin, n, s->remote_fin);
        if (!c.grant) return;
        // The window drained: the tuner ends its epoch, may add further credit, and a new
        // round-trip ping may become due.
        if (c.drained) {
            c.grant += windows.end_epoch(s->rwin, now());
            maybe_ping();
        }
        grant_back(s, c.grant);
    }
    void grant_back(const std::shared_ptr<Stream>& s, std::uint64_t grant) {
        s->rwin.grant(grant);
        // Credits accumulate across calls until the next batch sends them.
        s->pending_grant += std::uint32_t(grant);
        queue_ctrl(s);
    }

    // The round trip just became known: judge the epochs that were waiting for it.
    void judge_waiting_epochs() {
        const auto t = now();
        for (auto& [id, s] : streams) {
            if (!s->rwin.drained_at) continue;
            // The tuner may grant extra credit now that the round trip is known. Streams that are
            // reset or finished by the peer get none.
            std::uint64_t delta = windows.judge_waiting(s->rwin, t);
            maybe_ping();
            if (delta && !s->reset && !s->remote_fin) grant_back(s, delta);
        }
    }

    // ---- driver end ----

    void end_connection() {
        // Runs once. It first delivers bytes already copied into readers' buffers, then fails the
        // remaining parked operations and ends a waiting accept if nothing is queued. Finally it
        // wakes and cancels both loops; the write in flight is cancelled only when no go away is
        // queued, so that frame can still leave.
        if (ended) return;
        ended = true;
        flush_reads();  // bytes already in a reader's buffer are delivered, not failed
        for (auto& [id, s] : streams) fail_stream_ops(s);
        if (accept_op && inbound.empty()) accept_op.complete(asio::error::eof, nullptr);
        wake_reader();
        reader_cancel.emit(asio::cancellation_type::terminal);
        if (writer_busy && !goaway_sent)
            writer_cancel.emit(asio::cancellation_type::terminal);
        wake_writer();
    }
    void fail_stream_ops(const std::shared_ptr<Stream>& s) {
        // A stream the peer already finished completes its read as end of stream, not as
        // connection_closed.
        if (s->rop) finish_read(s, s->remote_fin ? error_code{} : error_code(mux_error::connection_closed));
        if (s->wop) {
            s->wlen = 0;
            s->wop.complete(mux_error::connection_closed);
        }
    }
    // Queues at most one go away with the protocol error code and then ends the connection.
    // build_batch still sends raw control frames after the end.
    void protocol_error(const char* what) {
        OSTRAD_DEBUG("ostrad::mux", "protocol error; closing connection", {"error", what});
        if (!goaway_sent) {
            goaway_sent = true;
            queue_raw({.type = yamux::TYPE_GO_AWAY, .length = yamux::GO_AWAY_PROTOCOL_ERROR});
        }
        end_connection();
    }
    void loop_exited() {
        // The second exit drops the connection's references: the byte stream and the streams held
        // in the map and queues.
        if (--loops_running == 0) {
            // Both loops are done: drop the byte stream (closing it).
            io.reset();
            streams.clear();
            filled_reads.clear();
            ctrl_queue.clear();
            send_queue.clear();
        }
    }

    // ---- reader ----

    struct Payload {
        // A target of null means the payload is read and thrown away, e.g. for a refused open or
        // an unknown stream.
        std::shared_ptr<Stream> target;  // null: discard
        std::size_t remaining = 0;
        std::uint16_t flags = 0;  // applied when the payload is complete
    };

    // A waiting reader's buffer is filled straight from the read buffer, across as many frames
    // as this read of the byte stream brought; the read completes once the buffer is full or the
    // round's frames are all handled (flush_reads), so a large read is one completion rather
    // than one per 16 KiB frame, and its bytes skip the stream's receive buffer.
    void deliver(const std::shared_ptr<Stream>& s, const std::uint8_t* p, std::size_t n) {
        // Bytes for a removed, reset or read-dropped stream are discarded but passed to consumed.
        // That still grants credit when only the read side is dropped.
        if (!s || !s->in_map || s->reset || s->read_dropped) {
            if (s) consumed(s, n);
            return;
        }
        // The direct copy happens only while the ring is empty, so bytes keep their order.
        if (s->rop && s->buf.empty()) {
            std::size_t k = std::min(n, s->rbuf.size() - s->rfilled);
            std::memcpy(static_cast<std::uint8_t*>(s->rbuf.data()) + s->rfilled, p, k);
            s->rfilled += k;
            // A full buffer completes the read at once. A partly filled one waits in filled_reads
            // until flush_reads ends the round.
            if (s->rfilled == s->rbuf.size()) {
                finish_read(s, error_code{});
            } else if (!s->in_filled) {
                s->in_filled = true;
                filled_reads.push_back(s);
            }
            consumed(s, k);
            p += k;
            n -= k;
        }
        // What did not fit, or arrived with no reader parked, goes to the ring. The window bounds
        // the ring's size.
        if (n) s->buf.append(p, n);
    }
    // Completes the parked read of `s`: with the bytes already in its buffer when there are any
    // (`ec` then waits for the next read), otherwise with `ec`.
    void finish_read(const std::shared_ptr<Stream>& s, error_code ec) {
        std::size_t n = s->rfilled;
        s->rfilled = 0;
        // When n is nonzero, success is reported and ec is dropped. A following read will then
        // meet the state that caused ec, such as FIN or the connection's end.
        s->rop.complete(n ? error_code{} : ec, n);
    }
    void flush_reads() {
        for (auto& s : filled_reads) {
            s->in_filled = false;
            // Only reads still parked with bytes are completed; reads already finished elsewhere
            // are skipped.
            if (s->rop && s->rfilled) finish_read(s, error_code{});
        }
        filled_reads.clear();
    }

    void apply_end_flags(const std::shared_ptr<Stream>& s, std::uint16_t flags) {
        if (!s) return;
        // RST overrides FIN: buffered bytes are discarded, both parked operations fail with
        // stream_reset, and the stream leaves the map.
        if (flags & yamux::FLAG_RST) {
            s->reset = true;
            s->buf.clear();
            if (s->rop) finish_read(s, mux_error::stream_reset);
            if (s->wop) {
                s->wlen = 0;
                s->wop.complete(mux_error::stream_reset);
            }
            remove_stream(s);
            return;
        }
        if (flags & yamux::FLAG_FIN) {
            if (!s->remote_fin) {
                s->remote_fin = true;
                // A waiting read sees end of stream only when the ring is empty. Otherwise later
                // reads drain the ring first and then get 0.
                if (s->rop && s->buf.empty()) finish_read(s, error_code{});
                maybe_remove(s);
            }
        }
    }

    // Handles one header; returns false when the connection must end.
    bool handle_header(const std::uint8_t* p, Payload& pl) {
        const auto [version, type, flags, id, len] = yamux::decode_header(p);
        if (version != yamux::VERSION) return protocol_error("bad version"), false;
        switch (type) {
        case yamux::TYPE_PING:
            // A ping SYN is echoed back with ACK and the same value. An ACK counts only for the
            // outstanding ping's value; when the tuner reports the first measurement, the epochs
            // that waited on it are judged.
            if (flags & yamux::FLAG_SYN) {
                queue_raw({.type = yamux::TYPE_PING, .flags = yamux::FLAG_ACK, .length = len});
            } else if ((flags & yamux::FLAG_ACK) && ping_outstanding && len == ping_value) {
                ping_outstanding = false;
                const auto t = now();
                const bool first = windows.round_trip_measured(t - ping_sent, t);
                if (first && !ended) judge_waiting_epochs();
            }
            return true;
        case yamux::TYPE_GO_AWAY:
            // The peer's go away ends the connection without sending one back.
            OSTRAD_DEBUG("ostrad::mux", "peer went away", {"code", len});
            end_connection();
            return false;
        case yamux::TYPE_DATA:
        case yamux::TYPE_WINDOW_UPDATE:
            break;
        default:
            return protocol_error("unknown frame type"), false;
        }
        if (id == 0) return protocol_error("stream frame on the session id"), false;

        std::shared_ptr<Stream> s;
        if (flags & yamux::FLAG_SYN) {
            // A client's peer must open even ids and a server's peer odd ids. A wrong parity or an
            // id already in the map is a protocol error.
            bool remote_parity = (mode == MuxMode::Client) ? (id % 2 == 0) : (id % 2 == 1);
            // Ids need not arrive in order: a peer may number streams in one order and send
            // their opening frames in another.
            if (!remote_parity || streams.count(id)) return protocol_error("bad stream open"), false;
            // Over the stream limit, the open is refused with RST. Data sent with it is read and
            // discarded, but only up to the initial window.
            if (streams.size() >= cfg.max_open_streams) {
                queue_raw({.type = yamux::TYPE_WINDOW_UPDATE, .flags = yamux::FLAG_RST, .stream_id = id});
                if (type == yamux::TYPE_DATA) {
                    if (len > cfg.initial_stream_window) return protocol_error("data beyond window"), false;
                    pl = Payload{nullptr, len, 0};
                }
                return true;
            }
            s = new_stream(id, false);
            // The ACK goes out in the next batch's window update for this stream.
            s->pending_flags |= yamux::FLAG_ACK;
            queue_ctrl(s);
            // After release_mux, new streams are closed in both directions at once. Otherwise they
            // go to a waiting accept or to the backlog.
            if (released) {
                drop_read(s);
                drop_write(s);
            } else if (accept_op) {
                accept_op.complete(error_code{}, s);
            } else {
                inbound.push_back(s);
            }
        } else {
            auto it = streams.find(id);
            if (it != streams.end()) s = it->second;
        }

        // Any ACK on an outbound stream counts as the open's answer and frees a slot in
        // unacked_outbound.
        if (s && (flags & yamux::FLAG_ACK) && s->awaiting_ack) {
            s->awaiting_ack = false;
            --unacked_outbound;
        }

        if (type == yamux::TYPE_WINDOW_UPDATE) {
            if (s && !s->reset) {
                s->send_window += len;
                if (s->send_window > 0xffffffffull) return protocol_error("window overflow"), false;
                // The credit is added even when the same frame carries FIN or RST, and a waiting
                // write or FIN is queued again.
                if (s->wlen > 0 || (s->fin_wanted && !s->fin_sent)) queue_send(s);
            }
            apply_end_flags(s, flags);
            return true;
        }

        // Data.
        if (s) {
            // rwin.take refuses data beyond the granted window. For an unknown stream only
            // max_stream_window bounds the discarded payload.
            if (!s->rwin.take(len)) return protocol_error("data beyond granted window"), false;
        } else if (len > cfg.max_stream_window) {
            return protocol_error("data frame too large"), false;
        }
        // A data frame with no payload carries only its flags.
        if (len == 0) {
            apply_end_flags(s, flags);
            return true;
        }
        // Only FIN and RST are kept; they take effect after the payload's last byte is delivered.
        pl = Payload{s, len, std::uint16_t(flags & (yamux::FLAG_FIN | yamux::FLAG_RST))};
        return true;
    }

    asio::awaitable<void> reader_loop() {
        auto self = shared_from_this();
        // Set so that the terminal cancellation emitted by end_connection does not throw at a
        // suspension point. The loop instead sees ended on its next check.
        co_await asio::this_coro::throw_if_cancelled(false);
        // Left uninitialised: an idle connection then keeps only the pages its reads touched.
        const auto rb_store = std::make_unique_for_overwrite<std::uint8_t[]>(kReadBuffer);
        std::uint8_t* const rb = rb_store.get();
        std::size_t pos = 0, end = 0;
        Payload pl;
        try {
            for (;;) {
                // Process what is buffered.
                for (;;) {
                    if (ended) co_return loop_exited();
                    // Buffered payload of the current frame is handled before any pause, so bytes
                    // already read still reach their streams.
                    if (pl.remaining) {
                        std::size_t n = std::min(pl.remaining, end - pos);
                        if (n == 0) break;
                        deliver(pl.target, rb + pos, n);
                        pos += n;
                        pl.remaining -= n;
                        if (pl.remaining == 0) {
                            apply_end_flags(pl.target, pl.flags);
                            pl = Payload{};
                        }
                        continue;
                    }
                    if (reader_must_pause()) {
                        // Parked reads are completed before the reader parks, because no further
                        // frames will arrive to fill them.
                        flush_reads();
                        auto pause = [this](auto parking) { reader_op = std::move(parking).park(); };
                        co_await ostrad::detail::async_park<error_code>(std::move(pause));
                        continue;
                    }
                    if (end - pos < yamux::HEADER_SIZE) break;
                    const std::uint8_t* h = rb + pos;
                    pos += yamux::HEADER_SIZE;
                    if (!handle_header(h, pl)) co_return loop_exited();
                }
                // When the buffer is used up it restarts at 0. A partial header is moved to the
                // front only once less than a header's room is left after end.
                if (pos == end) {
                    pos = end = 0;
                } else if (pos > 0 && kReadBuffer - end < yamux::HEADER_SIZE) {
                    std::memmove(rb, rb + pos, end - pos);
                    end -= pos;
                    pos = 0;
                }
                flush_reads();
                error_code ec;
                std::size_t n = co_await io->read_some(asio::buffer(rb + end, kReadBuffer - end), ec);
                // end_connection may have run while the read was pending.
                if (ended) co_return loop_exited();
                if (ec || n == 0) {
                    OSTRAD_DEBUG("ostrad::mux", "connection ended", {"error", ec ? ec.message() : "end of stream"});
                    end_connection();
                    co_return loop_exited();
                }
                end += n;
            }
        } catch (const std::exception&) {
        }
        // Reached only through an exception out of the loop.
        end_connection();
        loop_exited();
    }

    // ---- writer ----

    bool has_output() const {
        return !raw_ctrl.empty() || !ctrl_queue.empty() || !send_queue.empty();
    }

    void build_batch(std::vector<std::uint8_t>& out) {
        out.clear();
        // swap hands raw_ctrl's bytes to the batch and leaves the previous batch's emptied storage
        // as the new raw_ctrl.
        out.swap(raw_ctrl);
        if (ended) {
            // Only control frames (a go away) leave after the end.
            ctrl_queue.clear();
            send_queue.clear();
            raw_ctrl_frames = 0;
            return;
        }
        raw_ctrl_frames = 0;
        while (!ctrl_queue.empty()) {
            auto s = std::move(ctrl_queue.front());
            ctrl_queue.pop_front();
            s->in_ctrl = false;
            // A reset stream sends nothing unless its own pending flags carry RST.
            if (s->reset && !(s->pending_flags & yamux::FLAG_RST)) continue;
            put_header(out, {.type = yamux::TYPE_WINDOW_UPDATE,
                             .flags = s->pending_flags,
                             .stream_id = s->id,
                             .length = s->pending_grant});
            s->pending_flags = 0;
            s->pending_grant = 0;
        }
        // Window updates always go out in full; only data is limited by kBatchMax.
        while (!send_queue.empty() && out.size() < kBatchMax) {
            auto s = std::move(send_queue.front());
            send_queue.pop_front();
            s->in_send = false;
            if (s->reset) continue;
            if (s->wlen > 0) {
                // A stream with no window is dropped from the queue; the next window update puts
                // it back.
                if (s->send_window == 0) continue;  // a window update re-queues it
                for (int turn = 0; turn < kFramesPerTurn && s->wlen > 0 && s->send_window > 0; ++turn) {
                    // Each frame is bounded by the bytes left, the window and max_data_frame. For
                    // example, with 100000 bytes left, window 262144 and max_data_frame 16384,
                    // this turn sends 4 frames of 16384.
                    std::size_t n =
                        std::min<std::size_t>({s->wlen, std::size_t(s->send_window), cfg.max_data_frame});
                    put_header(out, {.type = yamux::TYPE_DATA, .stream_id = s->id, .length = std::uint32_t(n)});
                    out.insert(out.end(), s->wptr, s->wptr + n);
                    s->wptr += n;
                    s->wlen -= n;
                    s->send_window -= n;
                }
                if (s->wlen == 0) {
                    s->wptr = nullptr;
                    // The write completes once its bytes are copied into the batch, before they
                    // reach the byte stream, so the caller can reuse its buffer.
                    if (s->wop) s->wop.complete(error_code{});
                }
            }
            if (s->wlen == 0 && s->fin_wanted && !s->fin_sent) {
                put_header(out, {.type = yamux::TYPE_WINDOW_UPDATE, .flags = yamux::FLAG_FIN, .stream_id = s->id});
                s->fin_sent = true;
                maybe_remove(s);
                continue;
            }
            // A stream with data and window left goes to the back of the queue, behind the other
            // streams.
            if (s->wlen > 0 && s->send_window > 0) {
                s->in_send = true;
                send_queue.push_back(s);
            }
        }
    }

    // Parks while idle and sends each batch with one write_all. After the end it sends what
    // remains in raw_ctrl once, then shuts down the write side and reports its exit.
    asio::awaitable<void> writer_loop() {
        auto self = shared_from_this();
        co_await asio::this_coro::throw_if_cancelled(false);
        std::vector<std::uint8_t> out;
        try {
            for (;;) {
                if (!has_output()) {
                    if (ended) break;
                    auto idle = [this](auto parking) { writer_op = std::move(parking).park(); };
                    co_await ostrad::detail::async_park<error_code>(std::move(idle));
                    continue;
                }
                // Taken before build_batch, because the write below may finish after the end and
                // must then stop the loop.
                bool was_ended = ended;
                build_batch(out);
                if (was_ended && out.empty()) break;
                // The control backlog was just emptied into the batch, which can lift the reader's
                // pause.
                wake_reader();  // the control backlog was drained into the batch
                if (out.empty()) continue;
                // Tells end_connection that a write is in flight and may need cancelling.
                writer_busy = true;
                error_code ec;
                co_await io->write_all(asio::buffer(out), ec);
                writer_busy = false;
                if (ec) {
                    OSTRAD_DEBUG("ostrad::mux", "connection write failed", {"error", ec.message()});
                    break;
                }
                if (was_ended) break;
            }
        } catch (const std::exception&) {
        }
        writer_busy = false;
        end_connection();
        if (io) {
            // Errors from the write-side shutdown are ignored; the connection is ending either
            // way.
            error_code ignored;
            try {
                auto shut = io->shutdown_write(ignored);
                co_await std::move(shut);
            } catch (const std::exception&) {
            }
        }
        loop_exited();
    }

    // ---- operations posted by handles ----

    void open(ParkedOp<error_code, std::shared_ptr<Stream>, std::string> op) {
        // Refusals come back as a null stream with a text, not as an error code; open_stream turns
        // them into Mux errors.
        if (ended) return op.complete(error_code{}, nullptr, std::string(MUX_TEXT_DRIVER_GONE));
        if (streams.size() >= cfg.max_open_streams)
            return op.complete(error_code{}, nullptr, std::string(MUX_TEXT_TOO_MANY_STREAMS));
        if (next_id > 0xffffffffull) return op.complete(error_code{}, nullptr, std::string(MUX_TEXT_IDS_EXHAUSTED));
        // Opens still waiting for the peer's ACK are limited by max_unacked_outbound.
        if (unacked_outbound >= cfg.max_unacked_outbound)
            return op.complete(error_code{}, nullptr, std::string(MUX_TEXT_PENDING));
        auto s = new_stream(std::uint32_t(next_id), true);
        next_id += 2;
        s->awaiting_ack = true;
        ++unacked_outbound;
        // The SYN goes out in this stream's next window update, before any data, since build_batch
        // writes control frames ahead of data.
        s->pending_flags |= yamux::FLAG_SYN;
        queue_ctrl(s);
        op.complete(error_code{}, s, std::string());
    }

    void accept(ParkedOp<error_code, std::shared_ptr<Stream>> op) {
        if (!inbound.empty()) {
            auto s = std::move(inbound.front());
            inbound.pop_front();
            op.complete(error_code{}, std::move(s));
            // Taking a stream from the backlog may end the reader's pause, but only when no other
            // reason to pause remains.
            if (!reader_must_pause()) wake_reader();
            return;
        }
        if (ended) return op.complete(asio::error::eof, nullptr);
        accept_op = std::move(op);
    }
    void cancel_accept(std::uint64_t id) {
        // The id must match, so a cancel that arrives after this accept finished cannot end a
        // later one.
        if (accept_op && accept_op.id() == id) accept_op.complete(asio::error::operation_aborted, nullptr);
    }

    void release_mux() {
        released = true;
        // Streams that were opened but never accepted are closed in both directions.
        auto waiting = std::move(inbound);
        inbound.clear();
        for (auto& s : waiting) {
            drop_read(s);
            drop_write(s);
        }
        wake_reader();
    }

    void read(const std::shared_ptr<Stream>& s, asio::mutable_buffer b, ParkedOp<error_code, std::size_t> op) {
        // Buffered bytes are returned before any state check, so data received before FIN is still
        // read. A zero-length buffer or a finished stream gives 0.
        if (s->rop) return op.complete(asio::error::in_progress, 0);
        if (!s->buf.empty()) {
            std::size_t n = s->buf.read(static_cast<std::uint8_t*>(b.data()), b.size());
            op.complete(error_code{}, n);
            consumed(s, n);
            return;
        }
        if (s->reset) return op.complete(mux_error::stream_reset, 0);
        if (s->remote_fin || b.size() == 0) return op.complete(error_code{}, 0);
        if (ended) return op.complete(mux_error::connection_closed, 0);
        s->rbuf = b;
        s->rfilled = 0;
        s->rop = std::move(op);
    }
    void cancel_read(const std::shared_ptr<Stream>& s, std::uint64_t id) {
        // Completes with bytes already copied when there are any, so those bytes are not lost.
        if (s->rop && s->rop.id() == id) finish_read(s, asio::error::operation_aborted);
    }

    void write(const std::shared_ptr<Stream>& s, asio::const_buffer b, ParkedOp<error_code> op) {
        // Checks run in order: a write in progress, reset, shut down for writing, connection end,
        // then empty buffer.
        if (s->wop) return op.complete(asio::error::in_progress);
        if (s->reset) return op.complete(mux_error::stream_reset);
        if (s->fin_wanted) return op.complete(mux_error::write_closed);
        if (ended) return op.complete(mux_error::connection_closed);
        if (b.size() == 0) return op.complete(error_code{});
        s->wptr = static_cast<const std::uint8_t*>(b.data());
        s->wlen = b.size();
        s->wop = std::move(op);
        // With no window the write waits; handle_header queues it once a window update arrives.
        if (s->send_window > 0) queue_send(s);
    }
    void cancel_write(const std::shared_ptr<Stream>& s, std::uint64_t id) {
        if (s->wop && s->wop.id() == id) {
            s->wlen = 0;
            s->wptr = nullptr;
            s->wop.complete(asio::error::operation_aborted);
        }
    }

    // Completes at once; the FIN itself leaves later from build_batch, after any pending data.
    void shutdown(const std::shared_ptr<Stream>& s, ParkedOp<error_code> op) {
        if (s->reset) return op.complete(mux_error::stream_reset);
        if (ended) return op.complete(s->fin_sent ? error_code{} : error_code(mux_error::connection_closed));
        if (!s->fin_wanted) {
            s->fin_wanted = true;
            queue_send(s);
        }
        op.complete(error_code{});
    }

    // Buffered bytes are granted back so that the peer's window does not stay used up.
    void drop_read(const std::shared_ptr<Stream>& s) {
        if (s->read_dropped) return;
        s->read_dropped = true;
        std::size_t n = s->buf.size();
        s->buf.clear();
        consumed(s, n);
    }
    void drop_write(const std::shared_ptr<Stream>& s) {
        if (s->write_dropped) return;
        s->write_dropped = true;
        // Sends FIN unless the stream or connection is already done, or a FIN is already wanted.
        if (!ended && !s->reset && !s->fin_wanted) {
            s->fin_wanted = true;
            queue_send(s);
        }
    }
};

// What a handle (a whole stream or one half) holds: releasing it closes its direction(s).
struct MuxStreamRef {
    // Holds both the connection and the stream. The flags say which directions this handle closes
    // when it is destroyed.
    std::shared_ptr<MuxConn> conn;
    std::shared_ptr<Stream> st;
    bool can_read = true;
    bool can_write = true;

    MuxStreamRef(std::shared_ptr<MuxConn> c, std::shared_ptr<Stream> s, bool r, bool w)
        : conn(std::move(c)), st(std::move(s)), can_read(r), can_write(w) {}
    // The drops run on the strand. The posted lambda holds the connection and the stream alive
    // until they have run.
    ~MuxStreamRef() {
        if (!conn || (!can_read && !can_write)) return;
        asio::post(conn->strand, [c = conn, s = st, r = can_read, w = can_write] {
            if (r) c->drop_read(s);
            if (w) c->drop_write(s);
        });
    }
};

namespace {

using ostrad::detail::async_park;

asio::awaitable<std::size_t> stream_read(const std::shared_ptr<MuxStreamRef>& ref, asio::mutable_buffer buf,
                                         error_code& ec) {
    if (!ref || !ref->can_read) {
        ec = asio::error::operation_not_supported;
        co_return 0;
    }
    // Each read gets a fresh id. The cancel handler posts cancel_read with that id, which ignores
    // it unless the same read is still parked.
    auto start = [conn = ref->conn, st = ref->st, buf](auto parking) {
        const std::uint64_t id = conn->next_op_id++;
        auto op = std::move(parking).park(id, [conn, st, id] {
            asio::post(conn->strand, [conn, st, id] { conn->cancel_read(st, id); });
        });
        // Deferred: the caller suspends at once, so the connection's side continues its work and
        // can run on this worker thread without waking another.
        asio::defer(conn->strand, [conn, st, buf, op = std::move(op)]() mutable { conn->read(st, buf, std::move(op)); });
    };
    // Suspends until conn->read or a later deliver, flush or end completes the parked operation.
    auto [e, n] = co_await async_park<error_code, std::size_t>(std::move(start));
    ec = e;
    co_return n;
}

asio::awaitable<void> stream_write(const std::shared_ptr<MuxStreamRef>& ref, asio::const_buffer buf, error_code& ec) {
    if (!ref || !ref->can_write) {
        ec = asio::error::operation_not_supported;
        co_return;
    }
    // Same pattern as the read: a fresh id, cancellation through cancel_write, and the work
    // deferred onto the strand.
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

asio::awaitable<void> stream_shutdown(const std::shared_ptr<MuxStreamRef>& ref, error_code& ec) {
    if (!ref || !ref->can_write) {
        ec = asio::error::operation_not_supported;
        co_return;
    }
    // No cancel handler is attached: shutdown completes as soon as it runs on the strand.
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

MuxStream::MuxStream(MuxStream&&) noexcept = default;
MuxStream& MuxStream::operator=(MuxStream&&) noexcept = default;
MuxStream::~MuxStream() = default;

asio::awaitable<std::size_t> MuxStream::read_some(asio::mutable_buffer buf, error_code& ec) {
    return detail::stream_read(ref_, buf, ec);
}
asio::awaitable<void> MuxStream::write_all(asio::const_buffer buf, error_code& ec) {
    return detail::stream_write(ref_, buf, ec);
}
asio::awaitable<void> MuxStream::shutdown_write(error_code& ec) { return detail::stream_shutdown(ref_, ec); }
// Returns the byte stream's executor, not the strand, so the caller's own work does not run on the
// strand.
asio::any_io_executor MuxStream::get_executor() { return ref_->conn->io_ex; }
std::uint32_t MuxStream::id() const noexcept { return ref_ ? ref_->st->id : 0; }

// The old reference loses both flags, so its destructor posts nothing. Each half then closes its
// own direction when it is destroyed.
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

MuxReadHalf::MuxReadHalf(MuxReadHalf&&) noexcept = default;
MuxReadHalf& MuxReadHalf::operator=(MuxReadHalf&&) noexcept = default;
MuxReadHalf::~MuxReadHalf() = default;
asio::awaitable<std::size_t> MuxReadHalf::read_some(asio::mutable_buffer buf, error_code& ec) {
    return detail::stream_read(ref_, buf, ec);
}
// A read half's ref has can_write false, so stream_write and stream_shutdown fail with
// operation_not_supported.
asio::awaitable<void> MuxReadHalf::write_all(asio::const_buffer buf, error_code& ec) {
    return detail::stream_write(ref_, buf, ec);
}
asio::awaitable<void> MuxReadHalf::shutdown_write(error_code& ec) { return detail::stream_shutdown(ref_, ec); }
asio::any_io_executor MuxReadHalf::get_executor() { return ref_->conn->io_ex; }

MuxWriteHalf::MuxWriteHalf(MuxWriteHalf&&) noexcept = default;
MuxWriteHalf& MuxWriteHalf::operator=(MuxWriteHalf&&) noexcept = default;
MuxWriteHalf::~MuxWriteHalf() = default;
// A write half's ref has can_read false, so reads fail with operation_not_supported.
asio::awaitable<std::size_t> MuxWriteHalf::read_some(asio::mutable_buffer buf, error_code& ec) {
    return detail::stream_read(ref_, buf, ec);
}
asio::awaitable<void> MuxWriteHalf::write_all(asio::const_buffer buf, error_code& ec) {
    return detail::stream_write(ref_, buf, ec);
}
asio::awaitable<void> MuxWriteHalf::shutdown_write(error_code& ec) { return detail::stream_shutdown(ref_, ec); }
asio::any_io_executor MuxWriteHalf::get_executor() { return ref_->conn->io_ex; }

// ---- StreamMux ----

StreamMux::StreamMux(std::shared_ptr<detail::MuxConn> c) : conn_(std::move(c)), accept_lock_(std::make_unique<AsyncMutex>()) {}
StreamMux::StreamMux(StreamMux&&) noexcept = default;
// The connection held before the move is released exactly as the destructor would release it.
StreamMux& StreamMux::operator=(StreamMux&& other) noexcept {
    if (this != &other) {
        if (conn_) asio::post(conn_->strand, [c = conn_] { c->release_mux(); });
        conn_ = std::move(other.conn_);
        accept_lock_ = std::move(other.accept_lock_);
    }
    return *this;
}
StreamMux::~StreamMux() {
    // Releasing closes backlog and later inbound streams. The connection itself runs on while
    // streams or the loops hold it.
    if (conn_) asio::post(conn_->strand, [c = conn_] { c->release_mux(); });
}

asio::awaitable<expected<MuxStream, TunnelError>> StreamMux::open_stream() {
    auto conn = conn_;
    // An open is answered at once by the connection, so there is nothing to cancel in between;
    // a cancelled caller simply drops the stream it gets (which closes it).
    auto start = [conn](auto parking) {
        asio::post(conn->strand, [conn, op = std::move(parking).park()]() mutable { conn->open(std::move(op)); });
    };
    auto [ec, st, refusal] =
        co_await detail::async_park<error_code, std::shared_ptr<detail::Stream>, std::string>(std::move(start));
    // Only an error from the park itself lands here, since open always completes with an empty
    // error code.
    if (ec) co_return unexpected(TunnelError(IoError::from_error_code(ec)));
    if (!st) co_return unexpected(TunnelError::mux(std::move(refusal)));
    co_return MuxStream(std::make_shared<detail::MuxStreamRef>(conn, std::move(st), true, true));
}

asio::awaitable<expected<MuxStream, TunnelError>> StreamMux::accept_stream() {
    auto conn = conn_;
    AsyncMutex::Guard guard;
    try {
        // Accepts are serialised because the connection keeps only one accept_op. A failed lock is
        // reported as an Io error.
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
    // eof means the connection ended with no stream waiting, which is reported as a Mux error.
    if (ec == asio::error::eof) co_return unexpected(TunnelError::mux(std::string(MUX_TEXT_NO_INBOUND)));
    if (ec) co_return unexpected(TunnelError(IoError::from_error_code(ec)));
    co_return MuxStream(std::make_shared<detail::MuxStreamRef>(conn, std::move(st), true, true));
}

StreamMux start_mux(ByteStreamPtr io, MuxMode mode) { return start_mux(std::move(io), mode, MuxConfig{}); }

StreamMux start_mux(ByteStreamPtr io, MuxMode mode, const MuxConfig& config) {
    auto conn = std::make_shared<detail::MuxConn>(std::move(io), mode, config);
    // Both loops are counted before either is spawned, so the first loop to exit cannot release
    // the byte stream.
    conn->loops_running = 2;
    // The round trip is a property of the connection: measure it from the start, so that the
    // first window of the first stream can already be judged on it.
    if (config.auto_tune) asio::post(conn->strand, [conn] { conn->maybe_ping(); });
    // Binding each loop to its own cancellation signal lets end_connection cancel the reader's
    // pending read and the writer's pending write separately.
    asio::co_spawn(conn->strand, conn->reader_loop(), asio::bind_cancellation_slot(conn->reader_cancel.slot(), asio::detached));
    asio::co_spawn(conn->strand, conn->writer_loop(), asio::bind_cancellation_slot(conn->writer_cancel.slot(), asio::detached));
    return StreamMux(std::move(conn));
}

}  // namespace ostrad::tunnel
