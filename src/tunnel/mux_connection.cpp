// yamux over one ByteStream: the connection (reader and writer loops, and the operations that the
// handles post to its strand). See mux.hpp for the threading model.
//
// Data path, per direction, in copies: a write is copied once from the caller's buffer into the
// outgoing batch (one write_batch to the byte stream per batch, each frame a write of its own, so
// that a WebSocket carries each frame in a message of its own); a read is copied once from the
// incoming read buffer straight into a waiting reader's buffer, or into the stream's receive
// buffer and from there into the reader's buffer when nobody waited.
#include "tunnel/detail/mux_connection.hpp"

#include "common/async.hpp"
#include "common/cancellation.hpp"
#include "common/log.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstring>
#include <exception>

namespace asio = boost::asio;
using boost::system::error_code;

namespace ostrad::tunnel {

namespace detail {

namespace {

constexpr std::size_t kReadBuffer = 256 * 1024;
constexpr std::size_t kBatchMax = 512 * 1024;
// Data frames one stream may put into a batch before the next stream's turn. A few consecutive
// frames of one stream let the peer hand them to its reader in one piece (with one frame per
// turn, 16 busy streams cost the receiver one wake-up per frame); 64 KiB per turn is still fine
// grained next to the batch.
constexpr int kFramesPerTurn = 4;
constexpr std::size_t kInboundLimit = MUX_CHANNEL_BUFFER + 1;
constexpr std::size_t kCtrlBacklogLimit = 4096;  // queued control frames before reading pauses

void put_header(std::vector<std::uint8_t>& out, const yamux::Header& h) {
    const auto bytes = yamux::encode_header(h);
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// One write of the batch per frame (a WebSocket carries each in a message of its own).
void put_frames(std::vector<asio::const_buffer>& writes, const std::vector<std::uint8_t>& out,
                const std::vector<std::size_t>& ends) {
    writes.clear();
    std::size_t at = 0;
    for (std::size_t end : ends) {
        writes.emplace_back(out.data() + at, end - at);
        at = end;
    }
}

}  // namespace

MuxConn::MuxConn(ByteStreamPtr stream, MuxMode m, const MuxConfig& c)
    : io_ex(stream->get_executor()),
      strand(asio::make_strand(continuation_executor(io_ex))),
      io(std::move(stream)),
      mode(m),
      cfg(c),
      next_id(m == MuxMode::Client ? 1 : 2),
      windows(c.max_stream_window, c.max_connection_window, c.auto_tune) {}

// ---- helpers ----

void MuxConn::wake_writer() {
    if (writer_op) writer_op.complete(error_code{});
}
void MuxConn::wake_reader() {
    if (reader_op) reader_op.complete(error_code{});
}
bool MuxConn::reader_must_pause() const {
    return (!released && inbound.size() >= kInboundLimit) || raw_ctrl_frames >= kCtrlBacklogLimit;
}
void MuxConn::queue_raw(const yamux::Header& h) {
    put_header(raw_ctrl, h);
    ++raw_ctrl_frames;
    wake_writer();
}
void MuxConn::queue_ctrl(const std::shared_ptr<Stream>& s) {
    if (!s->in_ctrl) {
        s->in_ctrl = true;
        ctrl_queue.push_back(s);
    }
    wake_writer();
}
void MuxConn::queue_send(const std::shared_ptr<Stream>& s) {
    if (!s->in_send) {
        s->in_send = true;
        send_queue.push_back(s);
    }
    wake_writer();
}
void MuxConn::maybe_ping() {
    if (ping_outstanding || ended) return;
    const auto t = now();
    if (!windows.round_trip_due(t)) return;
    ping_outstanding = true;
    ++ping_value;
    ping_sent = t;
    queue_raw({.type = yamux::TYPE_PING, .flags = yamux::FLAG_SYN, .length = ping_value});
}

std::shared_ptr<Stream> MuxConn::new_stream(std::uint32_t id, bool outbound) {
    auto s = std::make_shared<Stream>();
    s->id = id;
    s->outbound = outbound;
    s->rwin = windows.open(cfg.initial_stream_window, now());
    s->send_window = cfg.initial_stream_window;
    streams.emplace(id, s);
    if (cfg.auto_tune) maybe_ping();
    return s;
}

void MuxConn::remove_stream(const std::shared_ptr<Stream>& s) {
    if (!s->in_map) return;
    s->in_map = false;
    streams.erase(s->id);
    windows.close(s->rwin);
    if (s->awaiting_ack) {
        s->awaiting_ack = false;
        --unacked_outbound;
    }
}
void MuxConn::maybe_remove(const std::shared_ptr<Stream>& s) {
    if (s->reset || (s->fin_sent && s->remote_fin)) remove_stream(s);
}

// Bytes of `s` that the application consumed (or that were discarded): grant them back.
void MuxConn::consumed(const std::shared_ptr<Stream>& s, std::size_t n) {
    if (ended || !s->in_map || s->reset) return;
    auto c = windows.consumed(s->rwin, n, s->remote_fin);
    if (!c.grant) return;
    if (c.drained) {
        c.grant += windows.end_epoch(s->rwin, now());
        maybe_ping();
    }
    grant_back(s, c.grant);
}
void MuxConn::grant_back(const std::shared_ptr<Stream>& s, std::uint64_t grant) {
    s->rwin.grant(grant);
    s->pending_grant += std::uint32_t(grant);
    queue_ctrl(s);
}

// The round trip just became known: judge the epochs that were waiting for it.
void MuxConn::judge_waiting_epochs() {
    const auto t = now();
    for (auto& [id, s] : streams) {
        if (!s->rwin.drained_at) continue;
        std::uint64_t delta = windows.judge_waiting(s->rwin, t);
        maybe_ping();
        if (delta && !s->reset && !s->remote_fin) grant_back(s, delta);
    }
}

// ---- driver end ----

void MuxConn::end_connection() {
    if (ended) return;
    ended = true;
    flush_reads();  // bytes already in a reader's buffer are delivered, not failed
    for (auto& [id, s] : streams) fail_stream_ops(s);
    if (accept_op && inbound.empty()) accept_op.complete(asio::error::eof, nullptr);
    wake_reader();
    reader_cancel.emit(asio::cancellation_type::terminal);
    // A write in flight is not cut short here: the byte stream is closed first, and its close
    // ends the write in order (a WebSocket's close frame, or its answer to the peer's, goes out
    // once the message being written is complete, and its close deadline bounds the rest). With
    // a go away queued behind it the write goes on; the writer closes the stream after it.
    if (writer_busy && !goaway_sent) close_link();
    wake_writer();
}
void MuxConn::close_link() {
    closing_link = true;
    ++loops_running;  // the byte stream stays until its close is over
    asio::co_spawn(strand, link_closer(), asio::detached);
}
asio::awaitable<void> MuxConn::link_closer() {
    auto self = shared_from_this();
    co_await asio::this_coro::throw_if_cancelled(false);
    try {
        error_code ignored;
        auto shut = io->shutdown_write(ignored);
        co_await std::move(shut);
    } catch (const std::exception&) {
    }
    // A stream whose close leaves a write waiting (an in-memory pipe's) has it cancelled now.
    if (writer_busy) writer_cancel.emit(asio::cancellation_type::terminal);
    loop_exited();
}
void MuxConn::link_failed(error_code ec) {
    if (!ended && !failure && !is_cancellation(ec)) failure = ec;
    end_connection();
}
error_code MuxConn::closed_error() const {
    return failure ? failure : error_code(mux_error::connection_closed);
}
void MuxConn::fail_stream_ops(const std::shared_ptr<Stream>& s) {
    if (s->rop) finish_read(s, s->remote_fin ? error_code{} : closed_error());
    if (s->wop) {
        s->wlen = 0;
        s->wop.complete(closed_error());
    }
}
void MuxConn::protocol_error(const char* what) {
    OSTRAD_DEBUG("ostrad::mux", "protocol error; closing connection", {"error", what});
    if (!goaway_sent) {
        goaway_sent = true;
        queue_raw({.type = yamux::TYPE_GO_AWAY, .length = yamux::GO_AWAY_PROTOCOL_ERROR});
    }
    end_connection();
}
void MuxConn::loop_exited() {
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

// A waiting reader's buffer is filled straight from the read buffer, across as many frames
// as this read of the byte stream brought; the read completes once the buffer is full or the
// round's frames are all handled (flush_reads), so a large read is one completion rather
// than one per 16 KiB frame, and its bytes skip the stream's receive buffer.
void MuxConn::deliver(const std::shared_ptr<Stream>& s, const std::uint8_t* p, std::size_t n) {
    if (!s || !s->in_map || s->reset || s->read_dropped) {
        if (s) consumed(s, n);
        return;
    }
    if (s->rop && s->buf.empty()) {
        std::size_t k = std::min(n, s->rbuf.size() - s->rfilled);
        std::memcpy(static_cast<std::uint8_t*>(s->rbuf.data()) + s->rfilled, p, k);
        s->rfilled += k;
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
    if (n) s->buf.append(p, n);
}
// Completes the parked read of `s`: with the bytes already in its buffer when there are any
// (`ec` then waits for the next read), otherwise with `ec`.
void MuxConn::finish_read(const std::shared_ptr<Stream>& s, error_code ec) {
    std::size_t n = s->rfilled;
    s->rfilled = 0;
    s->rop.complete(n ? error_code{} : ec, n);
}
void MuxConn::flush_reads() {
    for (auto& s : filled_reads) {
        s->in_filled = false;
        if (s->rop && s->rfilled) finish_read(s, error_code{});
    }
    filled_reads.clear();
}

// The stream is reset (by the peer, or by this side): its waiting operations and every later one
// fail with stream_reset, except reads of what arrived before (a reply the peer reset right
// after writing it), which come first.
void MuxConn::mark_reset(const std::shared_ptr<Stream>& s) {
    s->reset = true;
    if (s->rop) finish_read(s, mux_error::stream_reset);
    if (s->wop) {
        s->wlen = 0;
        s->wop.complete(mux_error::stream_reset);
    }
    remove_stream(s);
}

void MuxConn::apply_end_flags(const std::shared_ptr<Stream>& s, std::uint16_t flags) {
    if (!s) return;
    if (flags & yamux::FLAG_RST) {
        mark_reset(s);
        return;
    }
    if (flags & yamux::FLAG_FIN) {
        if (!s->remote_fin) {
            s->remote_fin = true;
            if (s->rop && s->buf.empty()) finish_read(s, error_code{});
            maybe_remove(s);
        }
    }
}

// Handles one header; returns false when the connection must end.
bool MuxConn::handle_header(const std::uint8_t* p, Payload& pl) {
    const auto [version, type, flags, id, len] = yamux::decode_header(p);
    if (version != yamux::VERSION) return protocol_error("bad version"), false;
    switch (type) {
    case yamux::TYPE_PING:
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
        bool remote_parity = (mode == MuxMode::Client) ? (id % 2 == 0) : (id % 2 == 1);
        // Ids need not arrive in order: a peer may number streams in one order and send
        // their opening frames in another.
        if (!remote_parity || streams.count(id)) return protocol_error("bad stream open"), false;
        if (streams.size() >= cfg.max_open_streams) {
            queue_raw({.type = yamux::TYPE_WINDOW_UPDATE, .flags = yamux::FLAG_RST, .stream_id = id});
            if (type == yamux::TYPE_DATA) {
                if (len > cfg.initial_stream_window) return protocol_error("data beyond window"), false;
                pl = Payload{nullptr, len, 0};
            }
            return true;
        }
        s = new_stream(id, false);
        s->pending_flags |= yamux::FLAG_ACK;
        queue_ctrl(s);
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

    if (s && (flags & yamux::FLAG_ACK) && s->awaiting_ack) {
        s->awaiting_ack = false;
        --unacked_outbound;
    }

    if (type == yamux::TYPE_WINDOW_UPDATE) {
        if (s && !s->reset) {
            s->send_window += len;
            if (s->send_window > 0xffffffffull) return protocol_error("window overflow"), false;
            if (s->wlen > 0 || (s->fin_wanted && !s->fin_sent)) queue_send(s);
        }
        apply_end_flags(s, flags);
        return true;
    }

    // Data.
    if (s) {
        if (!s->rwin.take(len)) return protocol_error("data beyond granted window"), false;
    } else if (len > cfg.max_stream_window) {
        return protocol_error("data frame too large"), false;
    }
    if (len == 0) {
        apply_end_flags(s, flags);
        return true;
    }
    pl = Payload{s, len, std::uint16_t(flags & (yamux::FLAG_FIN | yamux::FLAG_RST))};
    return true;
}

asio::awaitable<void> MuxConn::reader_loop() {
    auto self = shared_from_this();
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
            if (ended) co_return loop_exited();
            if (ec || n == 0) {
                OSTRAD_DEBUG("ostrad::mux", "connection ended", {"error", ec ? ec.message() : "end of stream"});
                link_failed(ec);
                co_return loop_exited();
            }
            end += n;
        }
    } catch (const std::exception&) {
    }
    end_connection();
    loop_exited();
}

// ---- writer ----

bool MuxConn::has_output() const {
    return !raw_ctrl.empty() || !ctrl_queue.empty() || !send_queue.empty();
}

void MuxConn::build_batch(std::vector<std::uint8_t>& out, std::vector<std::size_t>& ends) {
    out.clear();
    out.swap(raw_ctrl);
    ends.clear();
    for (std::size_t at = yamux::HEADER_SIZE; at <= out.size(); at += yamux::HEADER_SIZE) ends.push_back(at);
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
        if (s->reset && !(s->pending_flags & yamux::FLAG_RST)) continue;
        put_header(out, {.type = yamux::TYPE_WINDOW_UPDATE,
                         .flags = s->pending_flags,
                         .stream_id = s->id,
                         .length = s->pending_grant});
        ends.push_back(out.size());
        s->pending_flags = 0;
        s->pending_grant = 0;
    }
    while (!send_queue.empty() && out.size() < kBatchMax) {
        auto s = std::move(send_queue.front());
        send_queue.pop_front();
        s->in_send = false;
        if (s->reset) continue;
        if (s->wlen > 0) {
            if (s->send_window == 0) continue;  // a window update re-queues it
            for (int turn = 0; turn < kFramesPerTurn && s->wlen > 0 && s->send_window > 0; ++turn) {
                std::size_t n = std::min<std::size_t>({s->wlen, std::size_t(s->send_window), cfg.max_data_frame});
                put_header(out, {.type = yamux::TYPE_DATA, .stream_id = s->id, .length = std::uint32_t(n)});
                out.insert(out.end(), s->wptr, s->wptr + n);
                ends.push_back(out.size());
                s->wptr += n;
                s->wlen -= n;
                s->send_window -= n;
            }
            if (s->wlen == 0) {
                s->wptr = nullptr;
                if (s->wop) s->wop.complete(error_code{});
            }
        }
        if (s->wlen == 0 && s->fin_wanted && !s->fin_sent) {
            put_header(out, {.type = yamux::TYPE_WINDOW_UPDATE, .flags = yamux::FLAG_FIN, .stream_id = s->id});
            ends.push_back(out.size());
            s->fin_sent = true;
            maybe_remove(s);
            continue;
        }
        if (s->wlen > 0 && s->send_window > 0) {
            s->in_send = true;
            send_queue.push_back(s);
        }
    }
}

asio::awaitable<void> MuxConn::writer_loop() {
    auto self = shared_from_this();
    co_await asio::this_coro::throw_if_cancelled(false);
    std::vector<std::uint8_t> out;
    std::vector<std::size_t> ends;  // where each frame of `out` ends
    std::vector<asio::const_buffer> writes;
    try {
        for (;;) {
            if (!has_output()) {
                if (ended) break;
                auto idle = [this](auto parking) { writer_op = std::move(parking).park(); };
                co_await ostrad::detail::async_park<error_code>(std::move(idle));
                continue;
            }
            bool was_ended = ended;
            build_batch(out, ends);
            if (was_ended && out.empty()) break;
            wake_reader();  // the control backlog was drained into the batch
            if (out.empty()) continue;
            put_frames(writes, out, ends);
            writer_busy = true;
            error_code ec;
            co_await io->write_batch(writes, ec);
            writer_busy = false;
            if (ec) {
                OSTRAD_DEBUG("ostrad::mux", "connection write failed", {"error", ec.message()});
                link_failed(ec);
                break;
            }
            if (was_ended) break;
        }
    } catch (const std::exception&) {
    }
    writer_busy = false;
    end_connection();
    if (io && !closing_link) {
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

void MuxConn::open(OpenOp op) {
    if (ended) return op.complete(error_code{}, nullptr, std::string(MUX_TEXT_DRIVER_GONE));
    if (streams.size() >= cfg.max_open_streams)
        return op.complete(error_code{}, nullptr, std::string(MUX_TEXT_TOO_MANY_STREAMS));
    if (next_id > 0xffffffffull) return op.complete(error_code{}, nullptr, std::string(MUX_TEXT_IDS_EXHAUSTED));
    if (unacked_outbound >= cfg.max_unacked_outbound)
        return op.complete(error_code{}, nullptr, std::string(MUX_TEXT_PENDING));
    auto s = new_stream(std::uint32_t(next_id), true);
    next_id += 2;
    s->awaiting_ack = true;
    ++unacked_outbound;
    s->pending_flags |= yamux::FLAG_SYN;
    queue_ctrl(s);
    op.complete(error_code{}, s, std::string());
}

void MuxConn::accept(AcceptOp op) {
    if (!inbound.empty()) {
        auto s = std::move(inbound.front());
        inbound.pop_front();
        op.complete(error_code{}, std::move(s));
        if (!reader_must_pause()) wake_reader();
        return;
    }
    if (ended) return op.complete(asio::error::eof, nullptr);
    accept_op = std::move(op);
}
void MuxConn::cancel_accept(std::uint64_t id) {
    if (accept_op && accept_op.id() == id) accept_op.complete(asio::error::operation_aborted, nullptr);
}

void MuxConn::release_mux() {
    released = true;
    auto waiting = std::move(inbound);
    inbound.clear();
    for (auto& s : waiting) {
        drop_read(s);
        drop_write(s);
    }
    wake_reader();
}

void MuxConn::read(const std::shared_ptr<Stream>& s, asio::mutable_buffer b, ParkedOp<error_code, std::size_t> op) {
    if (s->rop) return op.complete(asio::error::in_progress, 0);
    if (!s->buf.empty()) {
        std::size_t n = s->buf.pop(static_cast<std::uint8_t*>(b.data()), b.size());
        op.complete(error_code{}, n);
        consumed(s, n);
        return;
    }
    if (s->reset) return op.complete(mux_error::stream_reset, 0);
    if (s->remote_fin || b.size() == 0) return op.complete(error_code{}, 0);
    if (ended) return op.complete(closed_error(), 0);
    s->rbuf = b;
    s->rfilled = 0;
    s->rop = std::move(op);
}
void MuxConn::cancel_read(const std::shared_ptr<Stream>& s, std::uint64_t id) {
    if (s->rop && s->rop.id() == id) finish_read(s, asio::error::operation_aborted);
}

void MuxConn::write(const std::shared_ptr<Stream>& s, asio::const_buffer b, ParkedOp<error_code> op) {
    if (s->wop) return op.complete(asio::error::in_progress);
    if (s->reset) return op.complete(mux_error::stream_reset);
    if (s->fin_wanted) return op.complete(mux_error::write_closed);
    if (ended) return op.complete(closed_error());
    if (b.size() == 0) return op.complete(error_code{});
    s->wptr = static_cast<const std::uint8_t*>(b.data());
    s->wlen = b.size();
    s->wop = std::move(op);
    if (s->send_window > 0) queue_send(s);
}
void MuxConn::cancel_write(const std::shared_ptr<Stream>& s, std::uint64_t id) {
    if (s->wop && s->wop.id() == id) {
        s->wlen = 0;
        s->wptr = nullptr;
        s->wop.complete(asio::error::operation_aborted);
    }
}

void MuxConn::shutdown(const std::shared_ptr<Stream>& s, ParkedOp<error_code> op) {
    if (s->reset) return op.complete(mux_error::stream_reset);
    if (ended) return op.complete(s->fin_sent ? error_code{} : closed_error());
    if (!s->fin_wanted) {
        s->fin_wanted = true;
        queue_send(s);
    }
    op.complete(error_code{});
}

void MuxConn::drop_read(const std::shared_ptr<Stream>& s) {
    if (s->read_dropped) return;
    s->read_dropped = true;
    std::size_t n = s->buf.size();
    s->buf.clear();
    consumed(s, n);
}
void MuxConn::drop_write(const std::shared_ptr<Stream>& s) {
    if (s->write_dropped) return;
    s->write_dropped = true;
    if (!ended && !s->reset && !s->fin_wanted) {
        s->fin_wanted = true;
        queue_send(s);
    }
}

}  // namespace detail

StreamMux start_mux(ByteStreamPtr io, MuxMode mode) { return start_mux(std::move(io), mode, MuxConfig{}); }

StreamMux start_mux(ByteStreamPtr io, MuxMode mode, const MuxConfig& config) {
    auto conn = std::make_shared<detail::MuxConn>(std::move(io), mode, config);
    conn->loops_running = 2;
    // The round trip is a property of the connection: measure it from the start, so that the
    // first window of the first stream can already be judged on it.
    if (config.auto_tune) asio::post(conn->strand, [conn] { conn->maybe_ping(); });
    asio::co_spawn(conn->strand, conn->reader_loop(), asio::bind_cancellation_slot(conn->reader_cancel.slot(), asio::detached));
    asio::co_spawn(conn->strand, conn->writer_loop(), asio::bind_cancellation_slot(conn->writer_cancel.slot(), asio::detached));
    return StreamMux(std::move(conn));
}

}  // namespace ostrad::tunnel
