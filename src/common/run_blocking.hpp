// Running a blocking call (file writes and fsync, a child process such as launchctl, a name
// lookup, an HTTP transfer) off the runtime's threads, in a way the caller can walk away from.
// Asio-heavy: include it from .cpp files only.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace ostrad {

namespace detail {

// A blocking call whose caller may still be waiting, as the registry below sees it.
class PendingBlockingCall {
public:
    virtual ~PendingBlockingCall() = default;
    // Drops the waiting caller without resuming it: its io_context is going away.
    virtual void abandon() noexcept = 0;
};

// The blocking calls started from one io_context. When the context shuts down (the runtime's
// teardown, an io_context's destructor) the callers still waiting are dropped there, so that a
// thread that finishes later finds nobody to resume and touches nothing of the context: it posts
// only while the call still has its caller, and the caller is taken away under the same lock.
class BlockingCallRegistry final : public boost::asio::execution_context::service {
public:
    static inline boost::asio::execution_context::id id;

    explicit BlockingCallRegistry(boost::asio::execution_context& ctx);
    // False once the context has shut down.
    bool add(std::weak_ptr<PendingBlockingCall> call);

private:
    void shutdown() override;

    std::mutex mutex_;
    bool shut_down_ = false;
    std::vector<std::weak_ptr<PendingBlockingCall>> calls_;
};

// The body of a blocking call's thread, as the thread registry below sees it.
class BlockingWork {
public:
    virtual ~BlockingWork() = default;
    virtual void run() noexcept = 0;
};

// Starts `work` on a thread of its own, counted until `work` has run and been destroyed. An
// abortable call is one that its caller can cut short (see run_blocking). Throws
// std::system_error when no thread can be started.
void start_blocking_thread(std::unique_ptr<BlockingWork> work, bool abortable);

// One call: the meeting point of its thread and its caller, shared by both.
template <class R, class Handler>
class BlockingCall final : public PendingBlockingCall, public std::enable_shared_from_this<BlockingCall<R, Handler>> {
public:
    BlockingCall(Handler handler, const boost::asio::any_io_executor& candidate, std::function<void()> abort)
        : executor_(boost::asio::get_associated_executor(handler, candidate)),
          // The caller's context counts as busy until the result is back, so that its run()
          // does not return meanwhile.
          work_(boost::asio::prefer(*executor_, boost::asio::execution::outstanding_work.tracked)),
          handler_(std::move(handler)),
          abort_(std::move(abort)) {}

    template <class F>
    void start(F fn) {
        namespace asio = boost::asio;
        auto slot = asio::get_associated_cancellation_slot(*handler_);
        if (slot.is_connected()) {
            std::weak_ptr<BlockingCall> weak = this->shared_from_this();
            slot.assign([weak](asio::cancellation_type) {
                if (auto call = weak.lock()) {
                    call->complete(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)),
                                   R{});
                    call->request_abort();
                }
            });
        }
        auto& registry = asio::use_service<BlockingCallRegistry>(asio::query(*executor_, asio::execution::context));
        if (!registry.add(this->weak_from_this())) {
            abandon();
            return;
        }
        try {
            const bool abortable = static_cast<bool>(abort_);
            start_blocking_thread(std::make_unique<Work<F>>(this->shared_from_this(), std::move(fn)), abortable);
        } catch (...) {
            complete(std::current_exception(), R{});
        }
    }

    // Resumes the caller with the outcome, unless it has gone (cancelled, or abandoned). Nothing
    // of the caller's context is kept after this: the thread may outlive the context.
    void complete(std::exception_ptr error, R result) {
        std::lock_guard lock(mutex_);
        if (!handler_) return;
        boost::asio::post(*executor_, [handler = std::move(*handler_), error, result = std::move(result)]() mutable {
            std::move(handler)(error, std::move(result));
        });
        handler_.reset();
        executor_.reset();
        work_ = {};
    }

    void abandon() noexcept override {
        {
            std::optional<Handler> dropped;
            std::optional<boost::asio::any_io_executor> executor;
            boost::asio::any_io_executor work;
            {
                std::lock_guard lock(mutex_);
                if (handler_) dropped.emplace(std::move(*handler_));
                handler_.reset();
                executor = std::move(executor_);
                executor_.reset();
                work = std::move(work_);
            }
            // Destroyed here, outside the lock, while the context is still there: dropping a
            // coroutine's handler unwinds its frames.
        }
        request_abort();
    }

private:
    template <class F>
    struct Work final : BlockingWork {
        Work(std::shared_ptr<BlockingCall> c, F f) : call(std::move(c)), fn(std::move(f)) {}
        void run() noexcept override {
            std::exception_ptr error;
            std::optional<R> result;
            try {
                result.emplace(fn());
            } catch (...) {
                error = std::current_exception();
            }
            call->finished_.store(true);
            call->complete(error, result ? std::move(*result) : R{});
        }
        std::shared_ptr<BlockingCall> call;
        F fn;
    };

    // Tells a call that still runs that nobody waits for it any more, once.
    void request_abort() noexcept {
        if (!abort_ || finished_.load() || abort_requested_.exchange(true)) return;
        try {
            abort_();
        } catch (...) {
        }
    }

    std::mutex mutex_;
    // The caller's executor, its hold on the context, and the caller itself: all three are let go
    // together, under the lock, as soon as the caller is resumed or dropped.
    std::optional<boost::asio::any_io_executor> executor_;
    boost::asio::any_io_executor work_;
    std::optional<Handler> handler_;
    const std::function<void()> abort_;
    std::atomic<bool> finished_{false};
    std::atomic<bool> abort_requested_{false};
};

}  // namespace detail

// Runs `fn` on a thread of its own, so that no worker of the runtime waits for it, and resumes the
// caller on its own executor with `fn`'s result. An exception thrown by `fn` is rethrown in the
// caller. This is the one way the daemon runs blocking work (file writes and fsync, launchctl, a
// name lookup, an HTTP transfer).
//
// The caller can walk away: a cancelled wait ends at once (throwing system_error with
// operation_aborted, as any cancelled awaitable operation), and so does the caller's io_context
// shutting down (the waiting coroutine is then dropped). `fn` itself runs on to its end, and its
// result is then dropped; when `abort` is given, it is called (once, on the thread that walks
// away, while `fn` still runs) to make `fn` end soon. So `fn` and `abort` must own everything
// they use (capture by value or by shared pointer, never a reference into the caller's frame),
// and `abort` must be quick and safe to call from any thread.
//
// The process may end while `fn` still runs: see wait_for_blocking_calls.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn, std::function<void()> abort = {}) {
    namespace asio = boost::asio;
    using R = std::invoke_result_t<F>;
    static_assert(std::is_default_constructible_v<R>, "run_blocking needs a default-constructible result");
    auto ex = co_await asio::this_coro::executor;
    // A named initiation: g++ 12 mishandles non-trivial temporaries inside a co_await expression.
    auto initiation = [ex, fn = std::move(fn), abort = std::move(abort)](auto handler) mutable {
        using Handler = decltype(handler);
        auto call = std::make_shared<detail::BlockingCall<R, Handler>>(std::move(handler), ex, std::move(abort));
        call->start(std::move(fn));
    };
    R result = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, R)>(
        std::move(initiation), asio::use_awaitable);
    co_return result;
}

// For the end of the process, once the runtime is gone (its callers dropped, the abortable calls
// told to stop): waits until the threads of the abortable calls have ended, at most `limit`, and
// says whether no thread of any blocking call is left. Only then may the process run its static
// destructors and exit handlers (OpenSSL's clean-up among them); a thread still running could be
// inside them (a TLS transfer), so the process must end without them otherwise (_exit).
bool wait_for_blocking_calls(std::chrono::milliseconds limit);

}  // namespace ostrad
