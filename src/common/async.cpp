#include "common/async.hpp"

#include "common/cancellation.hpp"
#include "common/log.hpp"
#include "common/detail/parked_op.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

namespace asio = boost::asio;
using boost::system::error_code;

namespace ostrad {
namespace detail {

// Waiters parked on a shared state, taken off the list under the state's mutex and completed
// through a CompletionBatch once it is released.
struct WaitList {
    std::deque<ParkedOp<error_code>> waiters;
    std::uint64_t next_id = 0;

    // Removes the waiter `id` (if still parked) and completes it with operation_aborted.
    void cancel(std::uint64_t id, CompletionBatch& done) {
        for (auto it = waiters.begin(); it != waiters.end(); ++it) {
            if (it->id() == id) {
                auto op = std::move(*it);
                waiters.erase(it);
                done.add(std::move(op), asio::error::operation_aborted);
                return;
            }
        }
    }
};

struct AsyncMutexState : std::enable_shared_from_this<AsyncMutexState> {
    std::mutex m;
    bool locked = false;
    WaitList list;

    void unlock() {
        CompletionBatch done;
        std::lock_guard lk(m);
        if (list.waiters.empty()) {
            locked = false;
            return;
        }
        // Ownership passes straight to the oldest waiter; the lock never looks free in between.
        auto op = std::move(list.waiters.front());
        list.waiters.pop_front();
        done.add(std::move(op), error_code{});
    }
};

struct AsyncEventState {
    std::mutex m;
    std::atomic<bool> is_set{false};
    WaitList list;
};

// A task's strand sits directly on the runtime's executor: spawned from code that itself runs on
// a strand, it must not nest inside that strand (which would serialise it with its parent).
struct TaskState {
    explicit TaskState(asio::any_io_executor ex) : strand(asio::make_strand(runtime_executor(ex))) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;  // touched on the strand only
    std::atomic<bool> done{false};
    AsyncEvent finished;
};

namespace {

// Parks the calling coroutine on `list` (under `m`) unless `ready()` says it may go on at once.
// Completes with operation_aborted when the wait is cancelled.
template <class State, class Ready>
asio::awaitable<void> park_on(std::shared_ptr<State> st, Ready ready) {
    auto start = [st, ready](auto parking) mutable {
        CompletionBatch done;
        std::lock_guard lk(st->m);
        if (ready(*st)) {
            done.add(std::move(parking).park(), error_code{});
            return;
        }
        auto id = ++st->list.next_id;
        std::weak_ptr<State> weak = st;
        st->list.waiters.push_back(std::move(parking).park(id, [weak, id] {
            if (auto s = weak.lock()) {
                CompletionBatch done2;
                std::lock_guard lk2(s->m);
                s->list.cancel(id, done2);
            }
        }));
    };
    auto [ec] = co_await async_park<error_code>(std::move(start));
    if (ec) throw boost::system::system_error(ec);
}

}  // namespace
}  // namespace detail

// ---- AsyncMutex ----

AsyncMutex::AsyncMutex() : state_(std::make_shared<detail::AsyncMutexState>()) {}
AsyncMutex::~AsyncMutex() = default;

AsyncMutex::Guard::Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
    }
    return *this;
}
AsyncMutex::Guard::~Guard() { unlock(); }
void AsyncMutex::Guard::unlock() {
    if (auto s = std::move(state_)) s->unlock();
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard lk(state_->m);
    if (state_->locked) return std::nullopt;
    state_->locked = true;
    return Guard(state_);
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    auto st = state_;
    // The ready test takes the lock for us when it is free; otherwise `unlock` hands it over.
    // (The awaitable is built in its own statement: g++ 12 destroys non-trivial temporaries of a
    // co_await expression twice.)
    auto wait = detail::park_on(st, [](detail::AsyncMutexState& s) {
        if (s.locked) return false;
        s.locked = true;
        return true;
    });
    co_await std::move(wait);
    co_return Guard(std::move(st));
}

// ---- AsyncEvent ----

AsyncEvent::AsyncEvent() : state_(std::make_shared<detail::AsyncEventState>()) {}

void AsyncEvent::set() {
    detail::CompletionBatch done;
    std::lock_guard lk(state_->m);
    state_->is_set = true;
    while (!state_->list.waiters.empty()) {
        auto op = std::move(state_->list.waiters.front());
        state_->list.waiters.pop_front();
        done.add(std::move(op), error_code{});
    }
}

bool AsyncEvent::is_set() const noexcept { return state_->is_set.load(); }

asio::awaitable<void> AsyncEvent::wait() const {
    if (state_->is_set) co_return;
    auto wait = detail::park_on(state_, [](detail::AsyncEventState& s) { return s.is_set.load(); });
    co_await std::move(wait);
}

// ---- TaskHandle ----

TaskHandle& TaskHandle::operator=(TaskHandle&& other) noexcept {
    if (this != &other) {
        abort();
        state_ = std::move(other.state_);
    }
    return *this;
}

TaskHandle::~TaskHandle() { abort(); }

void TaskHandle::abort() {
    auto st = state_;
    if (!st || st->done) return;
    // The signal is emitted on the task's strand so that it never races the task's own steps.
    asio::post(st->strand, [st] { st->signal.emit(asio::cancellation_type::terminal); });
}

void TaskHandle::detach() noexcept { state_.reset(); }

bool TaskHandle::finished() const noexcept { return !state_ || state_->done; }

asio::awaitable<void> TaskHandle::wait() const {
    if (!state_) co_return;
    auto st = state_;
    co_await st->finished.wait();
}

TaskHandle spawn_task(asio::any_io_executor ex, asio::awaitable<void> task, const char* name) {
    auto st = std::make_shared<detail::TaskState>(ex);
    auto body = [](asio::awaitable<void> t, std::shared_ptr<detail::TaskState> s,
                   const char* what) -> asio::awaitable<void> {
        try {
            co_await std::move(t);
        } catch (const boost::system::system_error& e) {
            if (!is_cancellation(e.code()))
                OSTRAD_WARN("ostrad::async", "task failed", {"task", what}, {"error", std::string(e.what())});
        } catch (const std::exception& e) {
            OSTRAD_WARN("ostrad::async", "task failed", {"task", what}, {"error", std::string(e.what())});
        }
        s->done = true;
        s->finished.set();
    };
    asio::co_spawn(st->strand, body(std::move(task), st, name),
                   asio::bind_cancellation_slot(st->signal.slot(), asio::detached));
    return TaskHandle(std::move(st));
}

asio::any_io_executor continuation_executor(const asio::any_io_executor& ex) {
    return asio::prefer(ex, asio::execution::relationship.continuation);
}

asio::any_io_executor runtime_executor(const asio::any_io_executor& ex) {
    const auto* s = ex.target<asio::strand<asio::any_io_executor>>();
    return continuation_executor(s ? s->get_inner_executor() : ex);
}

}  // namespace ostrad
