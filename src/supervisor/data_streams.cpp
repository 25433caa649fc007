// Data streams of a relay session: the acceptor, the health reply and the byte proxy between a
// stream and a workspace's loopback server.
#include "supervisor/data_streams.hpp"

#include "supervisor/unix_time.hpp"

#include "common/idle_trim.hpp"
#include "common/log.hpp"
#include "tunnel/frames.hpp"
#include "tunnel/mux.hpp"
#include "wsproto/stream_records.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <limits>

namespace ostrad {
namespace {

constexpr std::string_view kTarget = "ostrad::supervisor";
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A data frame towards the relay carries at most this many payload bytes.
constexpr std::size_t kProxyReadBuffer = 16384;
// One read from the workspace fills at most this many frames, written to the stream together.
constexpr std::size_t kFramesPerWrite = 16;
// The stream side reads this much at a time (a larger frame grows the buffer to its size).
constexpr std::size_t kRelayReadBuffer = 262144;

// The proxy's read buffers are large (a quarter MiB each way) and a stream may sit idle
// for hours: their bytes are left uninitialised, so pages become resident only once data has been
// read into them. (Zero-filled, 512 idle streams held about 125 MiB.)
template <class T>
struct UninitAllocator : std::allocator<T> {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = UninitAllocator<U>;
    };
    UninitAllocator() noexcept = default;
    template <class U>
    UninitAllocator(const UninitAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        std::allocator_traits<std::allocator<T>>::construct(static_cast<std::allocator<T>&>(*this), p,
                                                            std::forward<Args>(args)...);
    }
};
using ProxyBuffer = std::vector<std::uint8_t, UninitAllocator<std::uint8_t>>;

// Once every data stream of a session has ended, the free heap pages their buffers left go back to
// the system after this long without a stream.
constexpr std::chrono::seconds kIdleTrimQuiet{5};

// Spawned tasks run on strands of their own over the runtime's executor, not on the acceptor's
// strand, so that streams are served in parallel on a multi-threaded runtime.
asio::any_io_executor inner_executor(const asio::any_io_executor& ex) {
    if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
    return ex;
}

std::int64_t saturating_uptime(std::int64_t now, std::int64_t started) {
    std::int64_t diff = 0;
    if (__builtin_sub_overflow(now, started, &diff)) {
        diff = started < 0 ? std::numeric_limits<std::int64_t>::max() : 0;
    }
    return diff < 0 ? 0 : diff;
}

asio::awaitable<void> write_close_ignoring_errors(ByteStream& stream, std::uint32_t n) {
    const wsproto::MuxFrame close{{n, wsproto::FrameKind::Close}, {}};
    (void)co_await tunnel::write_frame(stream, close);
}

// The relay side's read buffer: the bytes [begin, end) of `buf` are read and not yet parsed.
struct RelayReader {
    ByteStream& from;
    ProxyBuffer buf = ProxyBuffer(kRelayReadBuffer);
    std::size_t begin = 0;  // first unparsed byte
    std::size_t end = 0;    // one past the last byte read

    std::span<const std::uint8_t> unparsed() const { return {buf.data() + begin, end - begin}; }

    // Reads until at least `need` unparsed bytes are buffered; false at the end or on an error.
    asio::awaitable<bool> fill(std::size_t need) {
        if (buf.size() < need) buf.resize(need);
        if (buf.size() - begin < need) {
            std::memmove(buf.data(), buf.data() + begin, end - begin);
            end -= begin;
            begin = 0;
        }
        while (end - begin < need) {
            boost::system::error_code ec;
            const std::size_t n = co_await from.read_some(asio::buffer(buf.data() + end, buf.size() - end), ec);
            if (ec || n == 0) co_return false;
            end += n;
        }
        co_return true;
    }
};

// Relay -> workspace: frames are parsed straight out of a large read buffer, so one read of the
// stream may carry many frames, and every data payload goes to TCP from where it was read (no
// per-frame allocation, no copy of the payload). Other frames are skipped; the relay's close, the
// end of the stream or any error half-closes the TCP connection.
asio::awaitable<void> relay_to_workspace(ByteStream& from, tcp::socket& to) {
    RelayReader in{from};
    std::vector<asio::const_buffer> payloads;
    for (;;) {
        // Every frame that is already complete in the buffer is parsed now; their payloads go to
        // TCP in one gathered write, before anything more is read.
        payloads.clear();
        bool done = false;
        std::size_t need = 0;  // bytes that the first incomplete frame needs in the buffer
        while (!done) {
            auto scan = tunnel::parse_frame(in.unparsed());
            if (!scan) {
                done = true;
            } else if (!scan->frame) {
                need = scan->size;
                break;
            } else {
                in.begin += scan->size;
                const wsproto::FrameView& frame = *scan->frame;
                if (frame.header.kind == wsproto::FrameKind::Close) {
                    done = true;
                } else if (frame.header.kind == wsproto::FrameKind::Data && !frame.payload.empty()) {
                    payloads.emplace_back(frame.payload.data(), frame.payload.size());
                }
            }
        }
        if (!payloads.empty()) {
            auto [ec, n] = co_await asio::async_write(to, payloads, use_tuple);
            if (ec) break;
        }
        if (done || !co_await in.fill(need)) break;
    }
    boost::system::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
}

// Workspace -> relay: one scattered TCP read fills up to kFramesPerWrite payload slots of
// kProxyReadBuffer bytes, each laid out directly behind room for a frame prefix. The kernel fills
// the slots in order, so every slot but the last is full and the frames lie back to back once
// their prefixes are in: one read becomes one write of whole data frames, each at most
// kProxyReadBuffer bytes, with no copy and no waiting for more data.
asio::awaitable<void> workspace_to_relay(tcp::socket& from, ByteStream& to, std::uint32_t n) {
    const wsproto::FrameHeader data{n, wsproto::FrameKind::Data};
    // Cannot fail: a payload of kProxyReadBuffer bytes is far below the cap.
    const std::size_t prefix = tunnel::frame_prefix(data, kProxyReadBuffer)->size;
    const std::size_t slot = prefix + kProxyReadBuffer;
    ProxyBuffer buf(kFramesPerWrite * slot);
    std::array<asio::mutable_buffer, kFramesPerWrite> payloads;
    for (std::size_t i = 0; i < kFramesPerWrite; ++i) {
        payloads[i] = asio::buffer(buf.data() + i * slot + prefix, kProxyReadBuffer);
    }
    for (;;) {
        auto [ec, m] = co_await from.async_read_some(payloads, use_tuple);
        if (ec || m == 0) break;
        std::size_t used = 0;
        for (std::size_t left = m; left > 0;) {
            const std::size_t part = std::min(left, kProxyReadBuffer);
            std::memcpy(buf.data() + used, tunnel::frame_prefix(data, part)->bytes.data(), prefix);
            used += prefix + part;
            left -= part;
        }
        boost::system::error_code wec;
        co_await to.write_all(asio::buffer(buf.data(), used), wec);
        if (wec) co_return;  // the stream is gone: no close frame
    }
    co_await write_close_ignoring_errors(to, n);
}

bool is_proxy_channel(std::string_view channel) {
    return channel == "ws" || channel == "http" || channel == "file";
}

asio::awaitable<expected<void, DaemonError>> serve_data_stream(tunnel::MuxStream stream, const std::string& version,
                                                               const std::shared_ptr<WorkspaceTable>& table,
                                                               std::int64_t started) {
    auto first = co_await tunnel::read_frame(stream);
    if (!first) {
        co_return unexpected(DaemonError::other("recv data-stream open frame", {first.error().to_string()}));
    }
    if (!*first) co_return expected<void, DaemonError>{};
    const wsproto::MuxFrame& open_frame = **first;
    if (open_frame.header.kind != wsproto::FrameKind::Open) {
        co_return unexpected(DaemonError::other("data stream did not open with an Open frame (got " +
                                                std::string(wsproto::frame_kind_name(open_frame.header.kind)) + ")"));
    }
    const std::uint32_t n = open_frame.header.stream;
    auto open = wsproto::decode_open_stream(open_frame.payload);
    if (!open) co_return unexpected(DaemonError::other("decode OpenStream", {open.error().to_string()}));
    const std::string ws = open->workspace.to_string();

    if (open->channel == "health") {
        const auto uptime = static_cast<std::uint64_t>(saturating_uptime(unix_now_secs(), started));
        wsproto::MuxFrame reply{{n, wsproto::FrameKind::Data},
                                wsproto::encode_health_response({true, version, uptime})};
        auto sent = co_await tunnel::write_frame(stream, reply);
        if (!sent) co_return unexpected(DaemonError::other("send HealthResponse", {sent.error().to_string()}));
        OSTRAD_DEBUG(kTarget, "served health on data stream", {"workspace", ws});
        co_return expected<void, DaemonError>{};
    }

    if (!is_proxy_channel(open->channel)) {
        OSTRAD_WARN(kTarget, "unknown data channel; closing", {"channel", open->channel}, {"workspace", ws});
        co_await write_close_ignoring_errors(stream, n);
        co_return expected<void, DaemonError>{};
    }

    std::optional<std::uint16_t> port;
    {
        auto locked = co_await table->lock();
        if (auto it = locked->find(open->workspace); it != locked->end()) port = it->second.port;
    }
    if (!port) {
        OSTRAD_WARN(kTarget, "data stream for unknown/closed workspace; closing", {"workspace", ws});
        co_await write_close_ignoring_errors(stream, n);
        co_return expected<void, DaemonError>{};
    }
    OSTRAD_DEBUG(kTarget, "proxying data stream to workspace", {"workspace", ws}, {"channel", open->channel},
                 {"port", *port});
    auto proxying = proxy_data_stream(std::move(stream), n, *port);
    co_return co_await std::move(proxying);
}

}  // namespace

asio::awaitable<expected<void, DaemonError>> proxy_data_stream(tunnel::MuxStream stream, std::uint32_t n,
                                                               std::uint16_t port) {
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [ec] = co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), use_tuple);
    if (ec) {
        co_return unexpected(DaemonError::other("connect workspace server on 127.0.0.1:" + std::to_string(port),
                                                {OsError::from_errno(ec.value()).text}));
    }
    auto [rd, wr] = std::move(stream).split();
    auto both_ways = relay_to_workspace(rd, socket) && workspace_to_relay(socket, wr, n);
    co_await std::move(both_ways);
    co_return expected<void, DaemonError>{};
}

asio::awaitable<void> handle_data_stream(tunnel::MuxStream stream, std::string version,
                                         std::shared_ptr<WorkspaceTable> table, std::int64_t started) {
    auto serving = serve_data_stream(std::move(stream), version, table, started);
    auto served = co_await std::move(serving);
    if (!served) OSTRAD_WARN(kTarget, "data stream handler error", {"error", served.error().to_string()});
}

namespace {

// One stream served as a unit of the session's idle trim (ended also when the handler throws,
// e.g. on cancellation).
asio::awaitable<void> counted_data_stream(tunnel::MuxStream stream, std::string version,
                                          std::shared_ptr<WorkspaceTable> table, std::int64_t started,
                                          std::shared_ptr<IdleTrim> idle) {
    idle->begin();
    try {
        auto work = handle_data_stream(std::move(stream), std::move(version), std::move(table), started);
        co_await std::move(work);
    } catch (...) {
        idle->end();
        throw;
    }
    idle->end();
}

}  // namespace

asio::awaitable<void> accept_data_streams(std::shared_ptr<tunnel::StreamMux> mux, std::string version,
                                          std::shared_ptr<WorkspaceTable> table, std::int64_t started) {
    const asio::any_io_executor ex = inner_executor(co_await asio::this_coro::executor);
    const auto idle = IdleTrim::create(ex, kIdleTrimQuiet);
    for (;;) {
        auto accepted = co_await mux->accept_stream();
        if (!accepted) {
            // Aborted by the session's end: the connection did not close, so there is nothing to say.
            if (is_cancellation(accepted.error())) co_return;
            OSTRAD_DEBUG(kTarget, "data-stream accept ended (mux closed)", {"error", accepted.error().to_string()});
            co_return;
        }
        spawn_task(ex, counted_data_stream(std::move(*accepted), version, table, started, idle), "data stream").detach();
    }
}

}  // namespace ostrad
