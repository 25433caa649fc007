// run_blocking: the result comes back to the caller, and the caller can walk away (a cancelled
// wait, an io_context that goes) without the call's thread ever touching what went.
#include "common/run_blocking.hpp"

#include "common/async.hpp"
#include "common/runtime.hpp"
#include "support/run_await.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ostrad::run_blocking;

// A call that blocks until the test releases it. `owned` lives in the call's function object, so
// it expires once the call's thread has ended.
struct HeldCall {
    std::shared_ptr<std::promise<void>> entered = std::make_shared<std::promise<void>>();
    std::shared_ptr<std::promise<void>> release = std::make_shared<std::promise<void>>();
    std::shared_ptr<int> owned = std::make_shared<int>(7);

    auto fn() {
        return [entered = entered, released = release->get_future().share(), owned = owned] {
            entered->set_value();
            released.wait();
            return *owned;
        };
    }
    // Releases the call and waits until its thread is gone.
    void finish() {
        std::weak_ptr<int> gone = owned;
        owned.reset();
        release->set_value();
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!gone.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        EXPECT_TRUE(gone.expired()) << "the call's thread did not end";
    }
};

TEST(RunBlocking, ResultAndExceptionComeBackFromAnotherThread) {
    const auto caller = std::this_thread::get_id();
    auto got = ostrad::test::run_await([&]() -> asio::awaitable<std::thread::id> {
        auto call = run_blocking([] { return std::this_thread::get_id(); });
        co_return co_await std::move(call);
    });
    EXPECT_NE(got, caller);
    EXPECT_THROW(ostrad::test::run_await([]() -> asio::awaitable<int> {
                     auto call = run_blocking([]() -> int { throw std::runtime_error("boom"); });
                     co_return co_await std::move(call);
                 }),
                 std::runtime_error);
}

// The caller, on a strand of the runtime as the daemon's tasks are, gives up; the runtime then
// goes, and only after that does the call end.
TEST(RunBlocking, ACancelledWaitEndsAtOnceWhileTheCallRunsOn) {
    using namespace asio::experimental::awaitable_operators;
    HeldCall held;
    const auto t0 = std::chrono::steady_clock::now();
    {
        ostrad::Runtime rt(2);
        rt.start();
        auto body = [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
            auto call = run_blocking(held.fn());
            auto race = std::move(call) || timer.async_wait(asio::use_awaitable);
            auto winner = co_await std::move(race);
            EXPECT_EQ(winner.index(), 1u);
        };
        ostrad::block_on(rt, asio::make_strand(rt.executor(0)), body());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    held.finish();
}

// The runtime goes away while a caller still waits: the waiting coroutine is dropped with it, and
// the call, finishing later, has nobody to resume and no context to post to.
TEST(RunBlocking, ARuntimeThatGoesDropsItsWaiterAndTheCallTouchesNothingOfIt) {
    HeldCall held;
    auto frame_gone = std::make_shared<std::promise<void>>();
    auto gone = frame_gone->get_future();
    {
        struct Probe {
            std::shared_ptr<std::promise<void>> done;
            ~Probe() { done->set_value(); }
        };
        // Named before the runtime, so that the closure outlives the coroutine it runs.
        const auto waiter = [](std::shared_ptr<std::promise<void>> done, HeldCall* h) -> asio::awaitable<void> {
            Probe probe{std::move(done)};
            auto call = run_blocking(h->fn());
            (void)co_await std::move(call);
            ADD_FAILURE() << "resumed after its runtime went";
        };
        ostrad::Runtime rt(1);
        rt.start();
        asio::co_spawn(rt.executor(0), waiter(frame_gone, &held), asio::detached);
        held.entered->get_future().wait();
    }
    EXPECT_EQ(gone.wait_for(0s), std::future_status::ready) << "the waiting coroutine outlived its runtime";
    held.finish();
}

// A call given an abort: its caller walking away (a cancelled wait, the runtime going) calls it
// once, while the call runs; a call that ends by itself never has it called. The process's end
// waits for the threads of such calls, and for no others.
TEST(RunBlocking, WalkingAwayAbortsTheCallAndTheEndOfTheProcessWaitsOnlyForAbortableCalls) {
    using namespace asio::experimental::awaitable_operators;
    // The call runs until it is aborted (or, as a safety net, for 30 s).
    struct AbortableCall {
        std::shared_ptr<std::promise<void>> entered = std::make_shared<std::promise<void>>();
        std::shared_ptr<std::promise<void>> stop = std::make_shared<std::promise<void>>();
        std::shared_ptr<std::atomic<int>> aborts = std::make_shared<std::atomic<int>>(0);
        auto fn() {
            return [entered = entered, stopped = stop->get_future().share()] {
                entered->set_value();
                return stopped.wait_for(30s) == std::future_status::ready;
            };
        }
        std::function<void()> abort() {
            return [stop = stop, aborts = aborts] {
                if (aborts->fetch_add(1) == 0) stop->set_value();
            };
        }
    };
    enum class Leave { Cancelled, RuntimeGoes, Never };
    for (Leave leave : {Leave::Cancelled, Leave::RuntimeGoes, Leave::Never}) {
        SCOPED_TRACE(static_cast<int>(leave));
        AbortableCall call;
        {
            // Named before the runtime, so that the closure outlives the coroutine it runs.
            const auto waiter = [](AbortableCall* c) -> asio::awaitable<void> {
                auto waiting = run_blocking(c->fn(), c->abort());
                (void)co_await std::move(waiting);
            };
            ostrad::Runtime rt(2);
            rt.start();
            if (leave == Leave::RuntimeGoes) {
                asio::co_spawn(rt.executor(0), waiter(&call), asio::detached);
                call.entered->get_future().wait();
            } else {
                auto body = [&]() -> asio::awaitable<void> {
                    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
                    if (leave == Leave::Never) call.stop->set_value();  // it ends by itself
                    auto waiting = run_blocking(call.fn(), call.abort());
                    if (leave == Leave::Never) {
                        EXPECT_TRUE(co_await std::move(waiting));
                        co_return;
                    }
                    auto race = std::move(waiting) || timer.async_wait(asio::use_awaitable);
                    auto winner = co_await std::move(race);
                    EXPECT_EQ(winner.index(), 1u);
                };
                ostrad::block_on(rt, asio::make_strand(rt.executor(0)), body());
            }
        }
        EXPECT_TRUE(ostrad::wait_for_blocking_calls(10s));
        EXPECT_EQ(call.aborts->load(), leave == Leave::Never ? 0 : 1);
    }

    // A call without an abort is not waited for: the end of the process is told that it runs on.
    HeldCall held;
    {
        // Named before the runtime, so that the closure outlives the coroutine it runs.
        const auto waiter = [](HeldCall* h) -> asio::awaitable<void> {
            auto waiting = run_blocking(h->fn());
            (void)co_await std::move(waiting);
        };
        ostrad::Runtime rt(1);
        rt.start();
        asio::co_spawn(rt.executor(0), waiter(&held), asio::detached);
        held.entered->get_future().wait();
    }
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(ostrad::wait_for_blocking_calls(10s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    held.finish();
    // Its thread is gone a moment after its function: then nothing is left.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!ostrad::wait_for_blocking_calls(0s) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(ostrad::wait_for_blocking_calls(0s));
}

}  // namespace
