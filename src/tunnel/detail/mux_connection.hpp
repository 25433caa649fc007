// The multiplexer's connection and its streams, as the connection (mux_connection.cpp) and the
// stream handles (mux_stream.cpp) share them. Asio-heavy and internal: include it from those two
// files only. See mux.hpp for the threading model.
#pragma once

#include "common/detail/parked_op.hpp"
#include "tunnel/detail/byte_ring.hpp"
#include "tunnel/mux.hpp"
#include "tunnel/detail/mux_window.hpp"
#include "tunnel/detail/yamux_wire.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace ostrad::tunnel::detail {

using ostrad::detail::ParkedOp;

struct Stream {
    std::uint32_t id = 0;
    bool outbound = false;
    bool awaiting_ack = false;  // outbound, counted in the unacknowledged total
    bool in_map = true;

    // Receive side.
    ByteRing buf;  // received, not yet read (bounded by the receive window)
    ReceiveWindow rwin;
    bool remote_fin = false;
    bool reset = false;
    bool read_dropped = false;
    boost::asio::mutable_buffer rbuf;
    std::size_t rfilled = 0;  // bytes already copied into rbuf for the parked read
    bool in_filled = false;   // listed in MuxConn::filled_reads
    ParkedOp<boost::system::error_code, std::size_t> rop;

    // Send side.
    std::uint64_t send_window = 0;
    const std::uint8_t* wptr = nullptr;
    std::size_t wlen = 0;
    ParkedOp<boost::system::error_code> wop;
    bool fin_wanted = false;
    bool fin_sent = false;
    bool write_dropped = false;

    // Pending control: flags and window credit to send in one window-update frame.
    std::uint16_t pending_flags = 0;
    std::uint32_t pending_grant = 0;
    bool in_ctrl = false;
    bool in_send = false;
};

struct MuxConn : std::enable_shared_from_this<MuxConn> {
    using Clock = std::chrono::steady_clock;
    using error_code = boost::system::error_code;
    using OpenOp = ParkedOp<error_code, std::shared_ptr<Stream>, std::string>;
    using AcceptOp = ParkedOp<error_code, std::shared_ptr<Stream>>;

    MuxConn(ByteStreamPtr stream, MuxMode m, const MuxConfig& c);

    boost::asio::any_io_executor io_ex;
    boost::asio::strand<boost::asio::any_io_executor> strand;
    ByteStreamPtr io;
    MuxMode mode;
    MuxConfig cfg;
    std::atomic<std::uint64_t> next_op_id{1};

    // Everything below is touched on the strand only.
    std::unordered_map<std::uint32_t, std::shared_ptr<Stream>> streams;
    std::uint64_t next_id;
    std::uint32_t unacked_outbound = 0;
    ReceiveWindowTuner windows;
    bool ended = false;
    // How the byte stream failed, when a failure of it ended the connection: the operations that
    // the end cuts short report it (a clean end reports mux_error::connection_closed).
    error_code failure;
    bool released = false;
    int loops_running = 0;

    std::deque<std::shared_ptr<Stream>> inbound;
    std::vector<std::shared_ptr<Stream>> filled_reads;  // parked reads holding bytes (deliver)
    AcceptOp accept_op;

    std::vector<std::uint8_t> raw_ctrl;  // encoded control frames (pings, go away, resets)
    std::size_t raw_ctrl_frames = 0;
    std::deque<std::shared_ptr<Stream>> ctrl_queue;
    std::deque<std::shared_ptr<Stream>> send_queue;
    ParkedOp<error_code> writer_op;
    bool writer_busy = false;
    bool goaway_sent = false;
    bool closing_link = false;  // link_closer runs (or ran): the writer leaves the close to it
    ParkedOp<error_code> reader_op;
    boost::asio::cancellation_signal reader_cancel;
    boost::asio::cancellation_signal writer_cancel;

    // Round-trip measurement for auto-tuning.
    std::uint32_t ping_value = 0;
    bool ping_outstanding = false;
    Clock::time_point ping_sent;

    // ---- helpers ----
    Clock::time_point now() const { return cfg.clock ? cfg.clock() : Clock::now(); }
    void wake_writer();
    void wake_reader();
    bool reader_must_pause() const;
    void queue_raw(const yamux::Header& h);
    void queue_ctrl(const std::shared_ptr<Stream>& s);
    void queue_send(const std::shared_ptr<Stream>& s);
    void maybe_ping();
    std::shared_ptr<Stream> new_stream(std::uint32_t id, bool outbound);
    void remove_stream(const std::shared_ptr<Stream>& s);
    void maybe_remove(const std::shared_ptr<Stream>& s);
    void consumed(const std::shared_ptr<Stream>& s, std::size_t n);
    void grant_back(const std::shared_ptr<Stream>& s, std::uint64_t grant);
    void judge_waiting_epochs();

    // ---- driver end ----
    void end_connection();
    // The byte stream failed with `ec` (or ended, with no error): the connection ends.
    void link_failed(error_code ec);
    // What an operation cut short by the end reports.
    error_code closed_error() const;
    void fail_stream_ops(const std::shared_ptr<Stream>& s);
    void protocol_error(const char* what);
    // Closes the byte stream while the writer's write is in flight (link_closer), so that the
    // stream's close ends the write rather than a cancel cutting it short.
    void close_link();
    boost::asio::awaitable<void> link_closer();
    void loop_exited();

    // ---- reader ----
    struct Payload {
        std::shared_ptr<Stream> target;  // null: discard
        std::size_t remaining = 0;
        std::uint16_t flags = 0;  // applied when the payload is complete
    };
    void deliver(const std::shared_ptr<Stream>& s, const std::uint8_t* p, std::size_t n);
    void finish_read(const std::shared_ptr<Stream>& s, error_code ec);
    void flush_reads();
    void mark_reset(const std::shared_ptr<Stream>& s);
    void apply_end_flags(const std::shared_ptr<Stream>& s, std::uint16_t flags);
    bool handle_header(const std::uint8_t* p, Payload& pl);
    boost::asio::awaitable<void> reader_loop();

    // ---- writer ----
    bool has_output() const;
    void build_batch(std::vector<std::uint8_t>& out, std::vector<std::size_t>& ends);
    boost::asio::awaitable<void> writer_loop();

    // ---- operations posted by handles ----
    void open(OpenOp op);
    void accept(AcceptOp op);
    void cancel_accept(std::uint64_t id);
    void release_mux();
    void read(const std::shared_ptr<Stream>& s, boost::asio::mutable_buffer b, ParkedOp<error_code, std::size_t> op);
    void cancel_read(const std::shared_ptr<Stream>& s, std::uint64_t id);
    void write(const std::shared_ptr<Stream>& s, boost::asio::const_buffer b, ParkedOp<error_code> op);
    void cancel_write(const std::shared_ptr<Stream>& s, std::uint64_t id);
    void shutdown(const std::shared_ptr<Stream>& s, ParkedOp<error_code> op);
    void drop_read(const std::shared_ptr<Stream>& s);
    void drop_write(const std::shared_ptr<Stream>& s);
};

// What a handle (a whole stream or one half) holds: releasing it closes its direction(s).
struct MuxStreamRef {
    std::shared_ptr<MuxConn> conn;
    std::shared_ptr<Stream> st;
    bool can_read = true;
    bool can_write = true;

    MuxStreamRef(std::shared_ptr<MuxConn> c, std::shared_ptr<Stream> s, bool r, bool w)
        : conn(std::move(c)), st(std::move(s)), can_read(r), can_write(w) {}
    ~MuxStreamRef();
};

}  // namespace ostrad::tunnel::detail
