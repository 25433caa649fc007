// Runs one coroutine to its end on an io_context driven by several threads and returns its value,
// rethrowing what it threw:
//   run_await       runs the io_context until it has no work left;
//   run_until_done  stops the io_context as soon as the coroutine has finished, so that work it
//                   leaves behind (a multiplexer's driver serving a connection whose peer lives in
//                   the same process) does not keep the test waiting.
// The task is an awaitable or a function object that returns one (called on the io_context, and
// kept alive until the coroutine has finished). Without an io_context a fresh one is used.
// These serve unit tests; a whole session runs the way the daemon runs it (run_on_runtime.hpp).
#pragma once

#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace ostrad::test {

namespace detail {

// The value type of an awaitable task, or of the awaitable a task function returns.
template <class Task, class = void>
struct task_value {};
template <class T, class E>
struct task_value<boost::asio::awaitable<T, E>, void> {
    using type = T;
};
template <class F>
struct task_value<F, std::enable_if_t<std::is_invocable_v<F&>>>
    : task_value<std::decay_t<std::invoke_result_t<F&>>> {};

template <class Task>
using task_value_t = typename task_value<std::decay_t<Task>>::type;

template <class Task>
task_value_t<Task> run_on(boost::asio::io_context& io, Task&& task, int threads, bool stop_when_done) {
    using T = task_value_t<Task>;
    std::exception_ptr error;
    bool done = false;
    [[maybe_unused]] std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> out{};
    auto finish = [&](std::exception_ptr e) {
        error = e;
        done = true;
        if (stop_when_done) io.stop();
    };
    if constexpr (std::is_void_v<T>) {
        boost::asio::co_spawn(io, std::forward<Task>(task), [&](std::exception_ptr e) { finish(e); });
    } else {
        boost::asio::co_spawn(io, std::forward<Task>(task), [&](std::exception_ptr e, T value) {
            if (!e) out.emplace(std::move(value));
            finish(e);
        });
    }
    std::vector<std::thread> extra;
    for (int i = 1; i < threads; ++i) extra.emplace_back([&] { io.run(); });
    io.run();
    for (auto& t : extra) t.join();
    if (error) std::rethrow_exception(error);
    if (!done) throw std::logic_error("the io_context stopped before the task finished");
    if constexpr (!std::is_void_v<T>) return std::move(*out);
}

}  // namespace detail

template <class Task>
detail::task_value_t<Task> run_await(boost::asio::io_context& io, Task&& task, int threads = 1) {
    return detail::run_on(io, std::forward<Task>(task), threads, false);
}

template <class Task>
detail::task_value_t<Task> run_await(Task&& task, int threads = 1) {
    boost::asio::io_context io;
    return detail::run_on(io, std::forward<Task>(task), threads, false);
}

template <class Task>
detail::task_value_t<Task> run_until_done(boost::asio::io_context& io, Task&& task, int threads = 1) {
    return detail::run_on(io, std::forward<Task>(task), threads, true);
}

template <class Task>
detail::task_value_t<Task> run_until_done(Task&& task, int threads = 1) {
    boost::asio::io_context io;
    return detail::run_on(io, std::forward<Task>(task), threads, true);
}

// Sets (or with nullptr unsets) an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace ostrad::test
