#include "supervisor/shutdown.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <csignal>
#include <thread>
#include <unistd.h>

namespace ostrad {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Each test starts with the latch clear and leaves it clear.
class ShutdownSignal : public ::testing::Test {
protected:
    void SetUp() override {
        install_shutdown_listener();
        reset_shutdown_for_test();
    }
    void TearDown() override { reset_shutdown_for_test(); }
};

// Spawns a waiter, lets it park, raises `sig` at the process, and runs until the waiter is done.
void expect_signal_completes_waiter(int sig) {
    asio::io_context ctx;
    bool done = false;
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
        co_await shutdown_signal();
        done = true;
    }, asio::detached);
    ctx.poll();
    ASSERT_FALSE(done);
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    ctx.run();  // returns once the waiter completed: nothing else keeps the context busy
    EXPECT_TRUE(done);
}

TEST_F(ShutdownSignal, RealSigtermCompletesAWaiterAndTheProcessSurvives) {
    expect_signal_completes_waiter(SIGTERM);
    reset_shutdown_for_test();
    expect_signal_completes_waiter(SIGINT);
}

TEST_F(ShutdownSignal, ASignalBetweenTwoWaitsIsNotLost) {
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);  // nobody waits right now
    asio::io_context ctx;
    bool done = false;
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
        co_await shutdown_signal();
        co_await shutdown_signal();  // a fresh one after the request completes at once too
        done = true;
    }, asio::detached);
    ctx.run();
    EXPECT_TRUE(done);
}

TEST_F(ShutdownSignal, LosingTheRaceCancelsPromptlyAndKeepsTheLatchClear) {
    asio::io_context ctx;
    int winner = -1;
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        auto race = shutdown_signal() || timer.async_wait(asio::use_awaitable);
        auto r = co_await std::move(race);
        winner = static_cast<int>(r.index());
    }, asio::detached);
    ctx.run();
    EXPECT_EQ(winner, 1);

    // The hub keeps no stale waiter: a later trigger wakes the one waiting now, and only it.
    ctx.restart();
    winner = -1;
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
        asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(24));
        auto race = shutdown_signal() || never.async_wait(asio::use_awaitable);
        auto r = co_await std::move(race);
        winner = static_cast<int>(r.index());
    }, asio::detached);
    ctx.poll();
    trigger_shutdown_for_test();
    ctx.run();
    EXPECT_EQ(winner, 0);
}

// A context torn down while a coroutine waits (a runtime destroyed with work still parked) takes
// the waiter with it, as it does its own pending operations: the coroutine is destroyed, and a
// later signal has nothing left to post into the dead context.
TEST_F(ShutdownSignal, ADestroyedContextTakesItsWaitersWithIt) {
    auto held = std::make_shared<int>(0);
    {
        asio::io_context ctx;
        asio::co_spawn(ctx, [held]() -> asio::awaitable<void> {
            co_await shutdown_signal();
            ADD_FAILURE() << "completed after its context was destroyed";
        }, asio::detached);
        ctx.poll();
        ASSERT_EQ(held.use_count(), 2);  // parked, owned by the hub
    }
    EXPECT_EQ(held.use_count(), 1);
    trigger_shutdown_for_test();
}

TEST_F(ShutdownSignal, OneDeliveryCompletesEveryWaiterOnEveryThread) {
    asio::io_context ctx(4);
    std::atomic<int> completed{0};
    constexpr int kWaiters = 16;
    for (int i = 0; i < kWaiters; ++i) {
        asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
            co_await shutdown_signal();
            ++completed;
        }, asio::detached);
    }
    ctx.poll();
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([&] { ctx.run(); });
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ctx.run();
    for (auto& t : threads) t.join();
    EXPECT_EQ(completed.load(), kWaiters);
}

}  // namespace
}  // namespace ostrad
