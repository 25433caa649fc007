// Runs one coroutine the way the process entry (src/cli/main.cpp) runs the daemon: on a fresh
// `Runtime` of `workers` worker threads, with `block_on` on a strand of worker 0. Returns what
// the coroutine returned or rethrows what it threw.
//
// When the coroutine has finished, `block_on` stops the workers and the runtime is destroyed,
// which destroys the work still queued or parked on its contexts. That ends what the coroutine
// leaves behind (a multiplexer's driver serving a connection whose peer lives in the same
// process never ends by itself) without running any more of it.
//
// The task is an awaitable or a function object that returns one; the function object is called
// on the calling thread (an awaitable starts only when awaited) and kept alive until the coroutine
// has finished. Needs ostrad_common (unlike run_await.hpp).
#pragma once

#include "common/runtime.hpp"
#include "support/run_await.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include <cstddef>
#include <type_traits>
#include <utility>

namespace ostrad::test {

namespace detail {

// The awaitable that `task` stands for; a function object travels inside the coroutine's frame.
template <class Task>
boost::asio::awaitable<task_value_t<Task>> as_awaitable(Task&& task) {
    if constexpr (std::is_invocable_v<std::decay_t<Task>&>) {
        return [](std::decay_t<Task> f) -> boost::asio::awaitable<task_value_t<Task>> {
            co_return co_await f();
        }(std::forward<Task>(task));
    } else {
        return std::forward<Task>(task);
    }
}

}  // namespace detail

template <class Task>
detail::task_value_t<Task> run_on_runtime(Task&& task, std::size_t workers = 2) {
    Runtime runtime(workers);
    runtime.start();
    return block_on(runtime, boost::asio::make_strand(runtime.executor(0)),
                    detail::as_awaitable(std::forward<Task>(task)));
}

}  // namespace ostrad::test
