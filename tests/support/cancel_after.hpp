// Cancelling an operation at a chosen moment from the caller's side: the operation runs as a
// coroutine of its own on the caller's executor (a strand, other than the connection's), and the
// caller emits its cancel once `after` has passed, unless it has completed by then.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <stdexcept>

namespace ostrad::test {

struct CancelledOp {
    bool cancel_fired = false;  // the cancel was emitted before the operation had completed
    bool threw = false;         // the operation ended with an exception
};

// Runs `op` and cancels it (terminal) `after` it began unless it has completed by then. An
// operation that does not end within `bound` of its cancel is stuck: this throws (the test has
// failed; the rest of the run must still end).
inline boost::asio::awaitable<CancelledOp> run_cancelled_after(boost::asio::awaitable<void> op,
                                                               std::chrono::microseconds after,
                                                               std::chrono::seconds bound = std::chrono::seconds(5)) {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    CancelledOp result;
    bool done = false;
    asio::cancellation_signal cancel;
    asio::steady_timer finished(ex, asio::steady_timer::time_point::max());
    auto on_done = [&result, &done, &finished](const std::exception_ptr& e) {
        result.threw = e != nullptr;
        done = true;
        finished.cancel();
    };
    asio::co_spawn(ex, std::move(op), asio::bind_cancellation_slot(cancel.slot(), on_done));
    finished.expires_after(after);
    co_await finished.async_wait(asio::as_tuple(asio::use_awaitable));  // expired, or the operation is done
    if (!done) {
        result.cancel_fired = true;
        cancel.emit(asio::cancellation_type::terminal);
        const auto until = std::chrono::steady_clock::now() + bound;
        finished.expires_at(until);
        while (!done && std::chrono::steady_clock::now() < until)
            co_await finished.async_wait(asio::as_tuple(asio::use_awaitable));
        if (!done) throw std::runtime_error("a cancelled operation never ended");
    }
    co_return result;
}

}  // namespace ostrad::test
