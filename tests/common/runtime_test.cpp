#include "common/runtime.hpp"

#include "common/async.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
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

// Work started for a task or a connection stays on the worker that starts it, whichever of the
// runtime's executors it was started from; elsewhere it goes where it was asked to go.
TEST(Runtime, IndependentWorkStaysOnTheWorkerThatStartsIt) {
    Runtime rt(2);
    rt.start();
    const auto worker0 = thread_of(rt.executor(0)), worker1 = thread_of(rt.executor(1));

    // From worker 0, asked for worker 1's executor (or a strand on it): worker 0.
    auto placed = run_on(rt.executor(0), [&] { return ostrad::runtime_executor(asio::make_strand(rt.executor(1))); });
    EXPECT_EQ(thread_of(placed), worker0);

    // A spawned task runs on its spawner's worker.
    std::promise<std::thread::id> task_thread;
    run_on(rt.executor(1), [&] {
        ostrad::spawn_task(rt.executor(0), [&]() -> asio::awaitable<void> {
            task_thread.set_value(std::this_thread::get_id());
            co_return;
        }()).detach();
        return 0;
    });
    EXPECT_EQ(task_thread.get_future().get(), worker1);

    // From a thread outside the runtime: the executor's own worker.
    EXPECT_EQ(thread_of(ostrad::runtime_executor(rt.executor(1))), worker1);

    // A context that belongs to no runtime keeps its work, even when asked on a worker.
    asio::io_context other;
    auto other_ex = run_on(rt.executor(0), [&] { return ostrad::runtime_executor(other.get_executor()); });
    EXPECT_EQ(&asio::query(other_ex, asio::execution::context), &static_cast<asio::execution_context&>(other));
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
