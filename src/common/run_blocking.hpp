// Running a blocking call (file writes and fsync, a child process such as launchctl, a name
// lookup) off the runtime's threads, in a way the caller can walk away from. Asio-heavy: include
// it from .cpp files only.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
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

// One call: the meeting point of its thread and its caller, shared by both.
template <class R, class Handler>
class BlockingCall final : public PendingBlockingCall, public std::enable_shared_from_this<BlockingCall<R, Handler>> {
public:
    BlockingCall(Handler handler, const boost::asio::any_io_executor& candidate)
        : executor_(boost::asio::get_associated_executor(handler, candidate)),
          // The caller's context counts as busy until the result is back, so that its run()
          // does not return meanwhile.
          work_(boost::asio::prefer(*executor_, boost::asio::execution::outstanding_work.tracked)),
          handler_(std::move(handler)) {}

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
                }
            });
        }
        auto& registry = asio::use_service<BlockingCallRegistry>(asio::query(*executor_, asio::execution::context));
        if (!registry.add(this->weak_from_this())) {
            abandon();
            return;
        }
        try {
            std::thread([self = this->shared_from_this(), fn = std::move(fn)]() mutable {
                std::exception_ptr error;
                std::optional<R> result;
                try {
                    result.emplace(fn());
                } catch (...) {
                    error = std::current_exception();
                }
                self->complete(error, result ? std::move(*result) : R{});
            }).detach();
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

private:
    std::mutex mutex_;
    // The caller's executor, its hold on the context, and the caller itself: all three are let go
    // together, under the lock, as soon as the caller is resumed or dropped.
    std::optional<boost::asio::any_io_executor> executor_;
    boost::asio::any_io_executor work_;
    std::optional<Handler> handler_;
};

}  // namespace detail

// Runs `fn` on a thread of its own, so that no worker of the runtime waits for it, and resumes the
// caller on its own executor with `fn`'s result. An exception thrown by `fn` is rethrown in the
// caller.
//
// The caller can walk away: a cancelled wait ends at once (throwing system_error with
// operation_aborted, as any cancelled awaitable operation), and so does the caller's io_context
// shutting down (the waiting coroutine is then dropped). `fn` itself is never interrupted: it runs
// on to its end, and its result is then dropped. So `fn` must own everything it uses (capture by
// value or by shared pointer, never a reference into the caller's frame), and must not rely on
// the process outliving it: the thread is detached, and the process may exit while it still runs.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
    namespace asio = boost::asio;
    using R = std::invoke_result_t<F>;
    static_assert(std::is_default_constructible_v<R>, "run_blocking needs a default-constructible result");
    auto ex = co_await asio::this_coro::executor;
    // A named initiation: g++ 12 mishandles non-trivial temporaries inside a co_await expression.
    auto initiation = [ex, fn = std::move(fn)](auto handler) mutable {
        using Handler = decltype(handler);
        auto call = std::make_shared<detail::BlockingCall<R, Handler>>(std::move(handler), ex);
        call->start(std::move(fn));
    };
    R result = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, R)>(
        std::move(initiation), asio::use_awaitable);
    co_return result;
}

}  // namespace ostrad
