/*
 * Tests AsyncMutex, AsyncEvent and the TaskHandle returned by spawn_task by running coroutines on
 * an io_context or a thread pool. run_coro spawns a test body, runs the context until it has no
 * work left, rethrows any exception from the body and then asserts that the body reached its end.
 * Short sleep_ms timers put the coroutines' steps in a known order, and AsyncEvent lets a body
 * wait until its spawned work is done.
 */
#include "common/async.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using ostrad::AsyncEvent;
using ostrad::AsyncMutex;

namespace {

// An exception from the body is rethrown by the completion handler and leaves io.run(). If run
// returns while the body is still suspended on something that never completes, done stays false
// and the assertion fails.
template <class F>
void run_coro(asio::io_context& io, F f) {
    bool done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        co_await f();
        done = true;
    }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
    io.run();
    ASSERT_TRUE(done);
}

// The timer takes the calling coroutine's executor, so the helper works the same under an
// io_context or a thread pool.
asio::awaitable<void> sleep_ms(int ms) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await t.async_wait(asio::use_awaitable);
}

}  // namespace

// Trace: main holds the lock, and waiters 0 to 3 queue in spawn order. At 5 ms waiter 2's timer
// wins and its lock wait is cancelled. At 20 ms main unlocks, then 0, 1 and 3 each take the lock
// in turn for 1 ms, which gives {0, 1, 3}.
TEST(AsyncMutex, WaitersGetTheLockInOrderAndACancelledWaiterLeavesTheQueue) {
    asio::io_context io;
    AsyncMutex m;
    std::vector<int> order;
    run_coro(io, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto first = co_await m.lock();
        AsyncEvent all_done;
        int finished = 0;
        for (int i = 0; i < 4; ++i) {
            asio::co_spawn(ex, [&, i]() -> asio::awaitable<void> {
                if (i == 2) {
                    // This waiter gives up: the race against a timer cancels its lock wait.
                    auto race = m.lock() || sleep_ms(5);
                    auto r = co_await std::move(race);
                    // Index 1 is the right-hand operand of ||, so the timer finished first.
                    EXPECT_EQ(r.index(), 1u);
                } else {
                    auto g = co_await m.lock();
                    order.push_back(i);
                    co_await sleep_ms(1);
                }
                // The guard g is released when the else block ends, before the count goes up. The
                // waiter that gave up also counts, so the event fires only after all four have
                // ended.
                if (++finished == 4) all_done.set();
            }, asio::detached);
        }
        co_await sleep_ms(20);  // let waiter 2 give up while the lock is held
        EXPECT_FALSE(m.try_lock().has_value());
        first.unlock();
        co_await all_done.wait();
        // Once every waiter has released its guard, the lock must be free again.
        EXPECT_TRUE(m.try_lock().has_value());
    });
    EXPECT_EQ(order, (std::vector<int>{0, 1, 3}));
}

// Eight coroutines each do 2000 increments on four threads, 16000 in all. The read and the write
// are separate steps, so any overlap between two critical sections would lose an increment and
// leave the count short.
TEST(AsyncMutex, ExcludesAcrossThreads) {
    asio::thread_pool pool(4);
    AsyncMutex m;
    int counter = 0;  // unprotected except by the async mutex
    std::atomic<int> done{0};
    AsyncEvent finished;
    for (int t = 0; t < 8; ++t) {
        asio::co_spawn(pool, [&]() -> asio::awaitable<void> {
            for (int i = 0; i < 2000; ++i) {
                auto g = co_await m.lock();
                int v = counter;
                counter = v + 1;
            }
            // done is atomic because the coroutines finish on different pool threads.
            if (++done == 8) finished.set();
        }, asio::detached);
    }
    // join returns once every spawned coroutine has run to its end.
    pool.join();
    EXPECT_EQ(counter, 16000);
    EXPECT_TRUE(finished.is_set());
}

// The body waits on an event that is never set. Only abort can end it, so reached_end must stay
// false while wait still returns.
TEST(TaskHandle, AbortCancelsTheAwaitedOperationAndWaitReturns) {
    asio::io_context io;
    bool reached_end = false;
    run_coro(io, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        AsyncEvent never;
        auto body = [&]() -> asio::awaitable<void> {
            co_await never.wait();
            reached_end = true;
        };
        auto h = ostrad::spawn_task(ex, body());
        co_await sleep_ms(1);
        EXPECT_FALSE(h.finished());
        h.abort();
        co_await h.wait();
        EXPECT_TRUE(h.finished());
    });
    EXPECT_FALSE(reached_end);
}

// The first handle is destroyed at the end of the inner block, which must stop its ticker. The
// detached ticker must still run all five 2 ms ticks and then set detached_done.
TEST(TaskHandle, DroppingTheHandleStopsTheTaskButDetachDoesNot) {
    asio::io_context io;
    int ticks_dropped = 0;
    int ticks_detached = 0;
    run_coro(io, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        AsyncEvent detached_done;
        auto ticker = [](int& n, AsyncEvent done) -> asio::awaitable<void> {
            for (int i = 0; i < 5; ++i) {
                co_await sleep_ms(2);
                ++n;
            }
            done.set();
        };
        // This event is never waited on; it only fills the ticker's parameter.
        AsyncEvent unused;
        {
            auto h = ostrad::spawn_task(ex, ticker(ticks_dropped, unused));
        }
        auto h2 = ostrad::spawn_task(ex, ticker(ticks_detached, detached_done));
        h2.detach();
        co_await detached_done.wait();
    });
    // The dropped task ends at its first cancellation point: normally before its first tick, at
    // worst right after it (when the timer had already fired as the abort arrived).
    EXPECT_LE(ticks_dropped, 1);
    EXPECT_EQ(ticks_detached, 5);
}

// wait is called right away, resumes once the 2 ms sleep has ended, and finished then reports
// true.
TEST(TaskHandle, WaitSeesTheEndOfAFinishedTask) {
    asio::io_context io;
    run_coro(io, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto h = ostrad::spawn_task(ex, sleep_ms(2));
        co_await h.wait();
        EXPECT_TRUE(h.finished());
    });
}
