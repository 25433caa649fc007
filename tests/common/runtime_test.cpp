#include "common/runtime.hpp"

#include "common/async.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

namespace asio = boost::asio;
using ostrad::Runtime;

namespace {

// Runs `f` on `ex` and returns what it returns, waiting on the calling (non-worker) thread.
template <class F>
auto run_on(const asio::any_io_executor& ex, F f) {
    std::promise<decltype(f())> p;
    asio::post(ex, [&] { p.set_value(f()); });
    return p.get_future().get();
}

std::thread::id thread_of(const asio::any_io_executor& ex) {
    return run_on(ex, [] { return std::this_thread::get_id(); });
}

}  // namespace

TEST(Runtime, HasAtLeastOneWorkerEachOnAThreadOfItsOwn) {
    EXPECT_EQ(Runtime(0).size(), 1u);
    Runtime rt(3);
    rt.start();
    ASSERT_EQ(rt.size(), 3u);
    const auto a = thread_of(rt.executor(0)), b = thread_of(rt.executor(1)), c = thread_of(rt.executor(2));
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
    EXPECT_NE(a, c);
    EXPECT_NE(a, std::this_thread::get_id());
    EXPECT_EQ(thread_of(rt.executor(1)), b);  // a worker keeps its thread
}

// Work runs on the worker whose executor it is given: a task spawned from a coroutine's own
// executor stays on that coroutine's worker, one given another worker's executor goes there.
TEST(Runtime, TasksRunOnTheWorkerOfTheirExecutor) {
    Runtime rt(2);
    rt.start();
    const auto worker0 = thread_of(rt.executor(0)), worker1 = thread_of(rt.executor(1));
    std::promise<std::thread::id> own, other;
    // No captures: the coroutine outlives the lambda object that made it.
    auto report = [](std::promise<std::thread::id>& p) -> asio::awaitable<void> {
        p.set_value(std::this_thread::get_id());
        co_return;
    };
    asio::co_spawn(asio::make_strand(rt.executor(1)), [&]() -> asio::awaitable<void> {
        ostrad::spawn_task(co_await asio::this_coro::executor, report(own)).detach();
        ostrad::spawn_task(rt.executor(0), report(other)).detach();
    }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
    EXPECT_EQ(own.get_future().get(), worker1);
    EXPECT_EQ(other.get_future().get(), worker0);
}

// A stopped runtime still holds queued work whose I/O objects belong to other workers' contexts;
// destroying it must destroy that work while every context is still there (ASan sees the rest).
TEST(Runtime, DestroysQueuedWorkThatHoldsAnotherWorkersSockets) {
    auto held = std::make_shared<int>(0);
    {
        Runtime rt(2);
        rt.start();
        for (int from = 0; from < 2; ++from) {
            auto sock = std::make_shared<asio::ip::tcp::socket>(rt.executor(1 - from));
            sock->open(asio::ip::tcp::v4());
            // A coroutine parked on a timer of worker `from`, owning a socket of the other worker.
            run_on(rt.executor(from), [&, sock] {
                asio::co_spawn(rt.executor(from), [sock, held]() -> asio::awaitable<void> {
                    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
                    co_await t.async_wait(asio::use_awaitable);
                }, [](std::exception_ptr) {});
                return 0;
            });
        }
        // Let both coroutines reach their timers.
        for (int i = 0; i < 2; ++i) run_on(rt.executor(i), [] { return 0; });
        rt.stop();
        EXPECT_GT(held.use_count(), 1);  // both coroutines are still parked
    }
    EXPECT_EQ(held.use_count(), 1);
}
