// Running a blocking call (file writes and fsync, a child process such as launchctl) off the
// runtime's threads. Asio-heavy: include it from .cpp files only.
#pragma once

#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ostrad {

// Runs `fn` on a thread of its own, so that no worker of the runtime waits for it, and resumes the
// caller on its own executor with `fn`'s result. An exception thrown by `fn` is rethrown in the
// caller. The caller's executor counts as busy until the result is back, so its io_context does
// not run out of work meanwhile. The thread is detached: a caller that is cancelled still waits
// for the result (the call is not interrupted), and `fn` must own or outlive what it uses.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
    namespace asio = boost::asio;
    using R = std::invoke_result_t<F>;
    static_assert(std::is_default_constructible_v<R>, "run_blocking needs a default-constructible result");
    auto ex = co_await asio::this_coro::executor;
    // A named initiation: g++ 12 mishandles non-trivial temporaries inside a co_await expression.
    auto initiation = [ex, fn = std::move(fn)](auto handler) mutable {
        auto work = asio::prefer(asio::get_associated_executor(handler, ex), asio::execution::outstanding_work.tracked);
        std::thread([fn = std::move(fn), handler = std::move(handler), work]() mutable {
            std::exception_ptr error;
            std::optional<R> result;
            try {
                result.emplace(fn());
            } catch (...) {
                error = std::current_exception();
            }
            asio::post(work, [handler = std::move(handler), error, result = std::move(result)]() mutable {
                std::move(handler)(error, result ? std::move(*result) : R{});
            });
        }).detach();
    };
    R result = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, R)>(
        std::move(initiation), asio::use_awaitable);
    co_return result;
}

}  // namespace ostrad
