#include "supervisor/shutdown.hpp"

#include "common/log.hpp"
#include "common/text.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ostrad {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Handler = asio::any_completion_handler<void(error_code)>;

constexpr std::string_view kTarget = "ostrad::supervisor";

// The process-wide listener. It runs its own small io_context on a thread of its own, so that
// the registration outlives every runtime (tests make many; Asio restores a signal's default
// action when the last signal_set registered for it goes away). Never destroyed: the thread sits
// in the reactor until the process exits.
class ShutdownHub {
public:
    static ShutdownHub& instance() {
        static ShutdownHub* const hub = new ShutdownHub();
        return *hub;
    }

    // The SIGTERM installation error text, when installing failed.
    const std::optional<std::string>& sigterm_failure() const noexcept { return sigterm_failure_; }
    bool install_failed() const noexcept { return install_failed_; }

    // Completes `handler` with success at once if the latch is set; otherwise parks it until a
    // signal arrives, its cancellation slot fires or its execution context shuts down.
    void wait(asio::any_io_executor ex, Handler handler) {
        asio::execution_context& ctx = asio::query(ex, asio::execution::context);
        // Registered before the waiter is parked, so that the context's shutdown sees it.
        asio::use_service<ContextWaiters>(ctx);
        std::unique_lock lock(mutex_);
        if (fired_) {
            lock.unlock();
            std::lock_guard completing(completing_);
            complete(Waiter{0, &ctx, std::move(ex), std::move(handler)}, {});
            return;
        }
        const std::uint64_t id = next_id_++;
        auto slot = asio::get_associated_cancellation_slot(handler);
        waiters_.push_back(Waiter{id, &ctx, std::move(ex), std::move(handler)});
        if (slot.is_connected()) {
            slot.assign([this, id](asio::cancellation_type) { cancel(id); });
        }
    }

    void fire() {
        std::lock_guard completing(completing_);
        std::vector<Waiter> woken;
        {
            std::lock_guard lock(mutex_);
            fired_ = true;
            woken.swap(waiters_);
        }
        for (auto& w : woken) complete(std::move(w), {});
    }

    void reset() {
        std::lock_guard lock(mutex_);
        fired_ = false;
    }

    bool fired() noexcept {
        std::lock_guard lock(mutex_);
        return fired_;
    }

private:
    struct Waiter {
        std::uint64_t id;
        asio::execution_context* ctx;
        asio::any_io_executor ex;
        Handler handler;
    };

    // The hub outlives every execution context, but its waiters belong to one each. When a
    // context shuts down (a runtime being destroyed with work still parked), this service drops
    // that context's waiters, as the context does with its own pending operations: otherwise the
    // hub would keep their coroutines alive for ever and a later signal would post into the
    // destroyed context.
    class ContextWaiters final : public asio::execution_context::service {
    public:
        static inline asio::execution_context::id id;
        explicit ContextWaiters(asio::execution_context& ctx) : service(ctx) {}

    private:
        void shutdown() override { ShutdownHub::instance().abandon(context()); }
    };

    // Destroys, without calling them, the handlers of every waiter of `ctx`. Waits for a
    // completion being posted on another thread, which may be posting into `ctx` right now.
    void abandon(asio::execution_context& ctx) {
        std::vector<Waiter> doomed;
        {
            std::lock_guard completing(completing_);
            std::lock_guard lock(mutex_);
            for (auto it = waiters_.begin(); it != waiters_.end();) {
                if (it->ctx == &ctx) {
                    doomed.push_back(std::move(*it));
                    it = waiters_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // The handlers die here, outside the locks: destroying a coroutine can run any code.
    }

    ShutdownHub() : signals_(ctx_) {
        error_code ec;
        signals_.add(SIGINT, ec);
        if (ec) install_failed_ = true;  // the SIGINT side completes at once, without a log event
        error_code term_ec;
        signals_.add(SIGTERM, term_ec);
        if (term_ec) {
            install_failed_ = true;
            sigterm_failure_ = os_error_text(term_ec.value());
        }
        if (install_failed_) return;
        arm();
        std::thread([this] { ctx_.run(); }).detach();
    }

    void arm() {
        signals_.async_wait([this](const error_code& ec, int) {
            if (ec) return;
            fire();
            arm();  // keep absorbing later deliveries; the latch is already set
        });
    }

    void cancel(std::uint64_t id) {
        std::lock_guard completing(completing_);
        std::optional<Waiter> waiter;
        {
            std::lock_guard lock(mutex_);
            for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
                if (it->id == id) {
                    waiter.emplace(std::move(*it));
                    waiters_.erase(it);
                    break;
                }
            }
        }
        if (waiter) complete(std::move(*waiter), asio::error::operation_aborted);
    }

    // Completions always go through the handler's own executor, never inline on the signal
    // thread or inside the caller's initiating function. The cancellation slot is left alone:
    // it belongs to the caller's thread, and the function assigned to it only looks the waiter
    // up by id in this immortal hub, so a late emission is a harmless no-op.
    static void complete(Waiter waiter, error_code ec) {
        asio::post(waiter.ex, [handler = std::move(waiter.handler), ec]() mutable { std::move(handler)(ec); });
    }

    asio::io_context ctx_;
    asio::signal_set signals_;
    bool install_failed_ = false;
    std::optional<std::string> sigterm_failure_;

    // Held while completions are posted (after `mutex_` is released, or without it), so that a
    // context's shutdown never overlaps a post into that context.
    std::mutex completing_;
    std::mutex mutex_;
    bool fired_ = false;
    std::uint64_t next_id_ = 1;
    std::vector<Waiter> waiters_;
};

template <class Token>
auto async_wait_shutdown(ShutdownHub& hub, Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [&hub](auto handler) {
            asio::any_io_executor ex = asio::get_associated_executor(handler);
            hub.wait(std::move(ex), Handler(std::move(handler)));
        },
        token);
}

}  // namespace

void install_shutdown_listener() { (void)ShutdownHub::instance(); }

asio::awaitable<void> shutdown_signal() {
    ShutdownHub& hub = ShutdownHub::instance();
    if (hub.install_failed()) {
        if (const auto& err = hub.sigterm_failure()) {
            OSTRAD_ERROR(kTarget, "failed to install SIGTERM handler; treating as shutdown", {"error", *err});
        }
        co_return;
    }
    co_await async_wait_shutdown(hub, asio::use_awaitable);
}

bool shutdown_requested() noexcept { return ShutdownHub::instance().fired(); }

void trigger_shutdown_for_test() { ShutdownHub::instance().fire(); }
void reset_shutdown_for_test() { ShutdownHub::instance().reset(); }

}  // namespace ostrad
