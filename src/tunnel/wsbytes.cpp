#include "tunnel/wsbytes.hpp"

#include "tunnel/wsbytes_beast.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/error.hpp>

#include <memory>
#include <mutex>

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

template <class Ws>
class BasicImpl final : public WsBytes::Impl {
public:
    BasicImpl(Ws ws, std::chrono::milliseconds close_timeout)
        : ws_(std::move(ws)), close_timeout_(close_timeout), close_timer_(ws_.get_executor()) {
        // A close message ends the stream even when Beast's reply to it or the transport's
        // teardown fails afterwards (a relay that closes its socket right after its close
        // message): the read then reports that failure, and this flag tells the two apart.
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::close) {
                close_received_ = true;
                // Beast now answers and waits for the peer to close TCP.
                start_close_deadline();
            }
        });
    }

    ~BasicImpl() override {
        std::lock_guard lock(link_->mutex);
        link_->impl = nullptr;
    }

    asio::any_io_executor executor() override { return ws_.get_executor(); }

    asio::awaitable<std::size_t> read_some(asio::mutable_buffer buf, error_code& ec) override {
        ec = {};
        if (buf.size() == 0) co_return 0;
        for (;;) {
            if (ended_) co_return 0;
            // Straight into the caller's buffer: Beast reads a frame's payload there directly
            // when it holds no bytes of its own, so a byte is copied once on its way in.
            error_code rec;
            std::size_t n = co_await ws_.async_read_some(buf, asio::redirect_error(asio::use_awaitable, rec));
            if (rec) {
                // Beast reports a read on a closed or failed stream as operation_aborted too;
                // only on an open stream is it the caller's cancellation.
                if (rec == asio::error::operation_aborted && ws_.is_open()) {
                    ec = rec;
                    co_return 0;
                }
                ended_ = true;  // after a failure the stream is over for every later read
                if (is_normal_end(rec) || close_received_) {
                    closed_ = true;
                } else {
                    ec = rec;
                }
                co_return 0;
            }
            // Text messages carry nothing for the byte stream: their bytes are dropped. An empty
            // binary message (or the empty end of one) yields nothing either; read on.
            if (n > 0 && !ws_.got_text()) co_return n;
        }
    }

    asio::awaitable<void> write_all(asio::const_buffer buf, error_code& ec) override {
        ec = {};
        co_await ws_.async_write(buf, asio::redirect_error(asio::use_awaitable, ec));
    }

    asio::awaitable<void> close(error_code& ec) override {
        ec = {};
        if (closed_) co_return;
        start_close_deadline();
        co_await ws_.async_close(websocket::close_reason{}, asio::redirect_error(asio::use_awaitable, ec));
        close_timer_.cancel();
        if (ec == websocket::error::closed) ec = {};
        if (!ec) closed_ = ended_ = true;
    }

private:
    // What the close deadline reaches the connection through; the destructor clears it, so that
    // a deadline that fires late finds nothing to drop.
    struct DeadlineLink {
        explicit DeadlineLink(BasicImpl* i) : impl(i) {}
        std::mutex mutex;
        BasicImpl* impl;
    };

    // Bounds the closing handshake: when it has not ended within close_timeout_, the TCP
    // connection is dropped, which ends every operation still waiting on it. Every other wait
    // keeps no time limit.
    void start_close_deadline() {
        if (deadline_started_) return;
        deadline_started_ = true;
        close_timer_.expires_after(close_timeout_);
        close_timer_.async_wait([link = link_](const error_code& ec) {
            if (ec) return;
            std::lock_guard lock(link->mutex);
            if (link->impl == nullptr) return;
            error_code ignored;
            beast::get_lowest_layer(link->impl->ws_).socket().close(ignored);
        });
    }

    Ws ws_;
    std::chrono::milliseconds close_timeout_;
    asio::steady_timer close_timer_;
    std::shared_ptr<DeadlineLink> link_ = std::make_shared<DeadlineLink>(this);
    bool deadline_started_ = false;
    bool ended_ = false;   // reads report the end of the stream
    bool closed_ = false;  // the connection ended normally: closing again succeeds
    bool close_received_ = false;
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
