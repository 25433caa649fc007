// Small asynchronous building blocks for the daemon's Asio C++20 coroutines.
//
// Everything here is safe to use from any thread (of a multi-threaded io_context, or across the
// runtime's workers), and every wait honours per-operation cancellation promptly. That matters
// because the daemon races operations against shutdown with
// `boost::asio::experimental::awaitable_operators::operator||` (or `parallel_group`), and Asio
// lets such a race finish only once the losing operation has finished cancelling: an operation
// that ignores its cancellation slot turns "drop it where it stands" into a hang. Waits here
// complete with `operation_aborted` (thrown as `boost::system::system_error` from the coroutine
// forms) as soon as their slot fires.
//
// No temporary with a destructor inside a `co_await` expression, and no aggregate or capturing
// closure anywhere in a statement with one: g++ 12 destroys such temporaries twice (seen here).
// Build the awaitable in a statement of its own, then await it; the lifetime check
// (scripts/check-lifetimes.sh) finds any that remain.
//
// Racing: `auto race = a() || b(); co_await std::move(race);` with the operators of
// <boost/asio/experimental/awaitable_operators.hpp>; both sides must be awaitables whose inner
// operations are cancellable (all of ours are).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

namespace ostrad {

namespace detail {
struct AsyncMutexState;
struct AsyncEventState;
struct TaskState;
}  // namespace detail

// A mutual-exclusion lock for coroutines. Waiters get the lock strictly in the order in which
// they asked (FIFO); a waiter whose wait is cancelled leaves the queue without taking the lock.
// The lock is not tied to a thread: a guard may be released from any thread.
class AsyncMutex {
public:
    // Owns the lock while it lives; moving it moves the ownership.
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept;
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard();

        bool owns_lock() const noexcept { return state_ != nullptr; }
        // Releases the lock now (the next waiter gets it); the guard is then empty.
        void unlock();

    private:
        friend class AsyncMutex;
        explicit Guard(std::shared_ptr<detail::AsyncMutexState> s) : state_(std::move(s)) {}
        std::shared_ptr<detail::AsyncMutexState> state_;
    };

    AsyncMutex();
    ~AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Waits for the lock. Throws system_error(operation_aborted) when the wait is cancelled.
    boost::asio::awaitable<Guard> lock();
    // Takes the lock if it is free and nobody waits for it.
    std::optional<Guard> try_lock();

private:
    std::shared_ptr<detail::AsyncMutexState> state_;
};

// A one-shot flag that coroutines can wait for (for example "shutdown requested" or "task
// finished"). Setting it wakes every waiter; later waits return at once. Copies share the flag.
class AsyncEvent {
public:
    AsyncEvent();

    void set();
    bool is_set() const noexcept;
    // Returns once the flag is set. Throws system_error(operation_aborted) when cancelled.
    boost::asio::awaitable<void> wait() const;

private:
    std::shared_ptr<detail::AsyncEventState> state_;
};

// The handle of a spawned task. Dropping the handle (or calling abort) cancels the task: a
// terminal cancellation is delivered to the operation it is awaiting, which then completes with
// operation_aborted, and the task ends at that point (an exception thrown out of the task is
// caught; anything but a cancellation is logged). `detach` gives up the handle without stopping
// the task.
class TaskHandle {
public:
    TaskHandle() = default;
    TaskHandle(TaskHandle&&) noexcept = default;
    TaskHandle& operator=(TaskHandle&& other) noexcept;
    TaskHandle(const TaskHandle&) = delete;
    TaskHandle& operator=(const TaskHandle&) = delete;
    ~TaskHandle();

    // Requests cancellation; returns at once (use `wait` to know when the task has ended).
    void abort();
    // Lets the task run on unsupervised; the handle becomes empty.
    void detach() noexcept;
    // True once the task has returned (normally, by an exception, or after abort).
    bool finished() const noexcept;
    bool valid() const noexcept { return state_ != nullptr; }
    // Waits until the task has ended. Throws system_error(operation_aborted) when cancelled.
    boost::asio::awaitable<void> wait() const;

private:
    friend TaskHandle spawn_task(boost::asio::any_io_executor, boost::asio::awaitable<void>, const char*);
    explicit TaskHandle(std::shared_ptr<detail::TaskState> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::TaskState> state_;
};

// `ex` with the hint that what is handed to it continues the work of the handler that is running
// now. Asio then queues it on the current worker thread, run after that handler returns, instead
// of waking an idle worker for it; a hand-over between a stream's user and its connection is such
// a continuation, and waking a thread for each one costs more than the work itself. The queued
// work waits for the current handler to return, so a handler must never block on an outcome that
// such work produces (nothing on the runtime blocks on asynchronous results).
boost::asio::any_io_executor continuation_executor(const boost::asio::any_io_executor& ex);

// The runtime's executor under `ex` (`ex` itself, or the executor a strand runs on), with the
// continuation hint. Strands made for independent work (a task, a connection) sit on this, never
// inside the caller's strand. On the `Runtime` that is the worker `ex` belongs to, so work made
// from a coroutine's own executor stays on its worker (see common/runtime.hpp).
boost::asio::any_io_executor runtime_executor(const boost::asio::any_io_executor& ex);

// Starts `task` on a strand of `runtime_executor(ex)` (so that cancelling it is serialised with
// its own steps, and it runs alongside the code that spawned it, not inside its strand) and
// returns its handle. `name` appears in the log line of a task that fails by an exception.
TaskHandle spawn_task(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task,
                      const char* name = "task");

}  // namespace ostrad
