// The process's asynchronous runtime: a fixed number of worker threads, each running an
// io_context of its own.
//
// Why not one io_context shared by all workers: with a shared queue, every handler queued while
// another waits wakes an idle worker (a futex wake-up), and the next step of a connection often
// runs on a different thread than the last one. On the data path (socket -> multiplexer ->
// stream user -> socket) that hand-over costs more than the work it hands over, and throughput
// fell as workers were added. Here each worker has its own queue, its own reactor and its own
// timers. Work runs on the worker whose executor it is given; code that makes sockets, strands
// and tasks from its own executor (`co_await this_coro::executor`, `runtime_executor`,
// `spawn_task`) keeps them on its worker, so a connection and everything started from it run on
// one thread without hand-overs. Handing work to another worker is an ordinary post to that
// worker's executor.
//
// The price: nothing moves between workers by itself, so a handler that blocks (an fsync, a
// file read) holds up the other work on its worker for that long.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

namespace ostrad {

class Runtime {
public:
    // Makes `workers` (at least one) contexts; no thread runs yet.
    explicit Runtime(std::size_t workers);
    // Stops the workers, then destroys the work still queued on every context before any context
    // goes away (queued work of one context may own I/O objects of another).
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Starts one thread per context. Throws std::system_error when a thread cannot be started
    // (the threads already started keep running until `stop`).
    void start();
    // Ends every worker's run as soon as its current handler returns and joins the threads.
    // Work still queued stays queued (and is destroyed with the runtime). A stopped runtime
    // does not start again.
    void stop();

    std::size_t size() const noexcept;
    // The executor of worker `i`'s context (i < size()).
    boost::asio::any_io_executor executor(std::size_t i) const;

private:
    struct Worker;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<std::thread> threads_;
};

// Runs `task` on `ex` (an executor of `rt`, whose workers run) while the calling thread waits,
// then stops the workers, so that nothing of the task runs any more, and returns what the task
// returned or rethrows what it threw.
template <class T>
T block_on(Runtime& rt, const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> task) {
    std::promise<T> result;
    auto done = result.get_future();
    if constexpr (std::is_void_v<T>) {
        boost::asio::co_spawn(ex, std::move(task), [&result](std::exception_ptr e) {
            if (e) result.set_exception(e);
            else result.set_value();
        });
    } else {
        boost::asio::co_spawn(ex, std::move(task), [&result](std::exception_ptr e, T value) {
            if (e) result.set_exception(e);
            else result.set_value(std::move(value));
        });
    }
    done.wait();
    rt.stop();
    return done.get();
}

}  // namespace ostrad
