// Internal helper for the hand-written asynchronous primitives (async mutex, one-shot event,
// multiplexed streams, in-memory pipe): one parked operation whose completion handler is kept
// type-erased until some other piece of code completes it. Asio-heavy: include it from .cpp
// files only.
//
// Completion is always *deferred* to the handler's own executor, never run inline: the code that
// completes an operation usually holds a lock or is in the middle of updating shared state, and
// an awaiting coroutine resumed inline could re-enter it. Deferred rather than plainly posted: the
// resumed waiter continues the completing handler's work, so it is queued on the same worker
// thread instead of waking another one (see `continuation_executor` in common/async.hpp).
// Deferring is still not free of inline effects: an executor whose context is shutting down
// destroys what it is given at once, and a destroyed coroutine frame may release objects whose
// destructors take the very lock being held. Code that completes operations under a std::mutex
// therefore collects them in a `CompletionBatch` declared before the lock guard, so they are
// posted after the unlock.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

namespace ostrad::detail {

// Parked operations are owned by our own objects, not by the io_context, so a context that is
// torn down while they wait would never destroy them (and a coroutine frame waiting on one that
// owns, through the object, that very operation would leak as a cycle). This service keeps the
// set of live parked operations of one execution context and, at its shutdown, destroys the
// waiting handlers, as the context does with its own pending operations.
class ParkedRegistry final : public boost::asio::execution_context::service {
public:
    struct Node {
        virtual ~Node() = default;
        virtual void abandon() = 0;  // destroy the handler without calling it
        ParkedRegistry* registry = nullptr;
    };

    static inline boost::asio::execution_context::id id;

    explicit ParkedRegistry(boost::asio::execution_context& ctx) : service(ctx) {}

    void add(Node* n) {
        std::lock_guard lk(m_);
        if (shut_down_) return;
        nodes_.insert(n);
        n->registry = this;
    }
    void remove(Node* n) {
        std::lock_guard lk(m_);
        nodes_.erase(n);
        n->registry = nullptr;
    }

private:
    void shutdown() override {
        for (;;) {
            Node* n;
            {
                std::lock_guard lk(m_);
                shut_down_ = true;
                if (nodes_.empty()) return;
                n = *nodes_.begin();
                nodes_.erase(nodes_.begin());
                n->registry = nullptr;
            }
            n->abandon();  // may destroy further nodes, which unregister themselves
        }
    }

    std::mutex m_;
    bool shut_down_ = false;
    std::unordered_set<Node*> nodes_;
};

template <class... Args>
class ParkedOp {
public:
    ParkedOp() = default;
    ParkedOp(ParkedOp&&) noexcept = default;
    ParkedOp& operator=(ParkedOp&&) noexcept = default;

    // Takes ownership of `handler`; `fallback` is the executor used when the handler has none.
    template <class Handler>
    ParkedOp(Handler&& handler, const boost::asio::any_io_executor& fallback, std::uint64_t id = 0)
        : impl_(std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(handler), fallback)),
          id_(id) {}

    explicit operator bool() const noexcept { return impl_ != nullptr; }
    std::uint64_t id() const noexcept { return id_; }

    // Posts the completion with `args` to the handler's executor and empties this slot.
    void complete(Args... args) {
        auto impl = std::move(impl_);
        Base* target = impl.get();  // read before `impl` is moved into the call
        target->complete(std::move(impl), std::move(args)...);
    }

private:
    struct Base : ParkedRegistry::Node {
        ~Base() override {
            if (registry) registry->remove(this);
        }
        virtual void complete(std::unique_ptr<Base> self, Args... args) = 0;
    };

    template <class Handler>
    struct Impl final : Base {
        std::optional<Handler> handler;
        boost::asio::any_io_executor work;

        Impl(Handler h, const boost::asio::any_io_executor& fallback)
            : handler(std::move(h)),
              work(boost::asio::prefer(boost::asio::any_io_executor(
                                           boost::asio::get_associated_executor(*handler, fallback)),
                                       boost::asio::execution::outstanding_work.tracked)) {
            boost::asio::use_service<ParkedRegistry>(boost::asio::query(work, boost::asio::execution::context)).add(this);
        }

        void abandon() override {
            std::optional<Handler> doomed(std::move(handler));
            handler.reset();
            work = boost::asio::any_io_executor();
            // `doomed` dies here; that may destroy this very object through its owner.
        }

        void complete(std::unique_ptr<Base> self, Args... args) override {
            if (!handler) return;  // abandoned at shutdown
            if (this->registry) this->registry->remove(this);
            auto ex = work;
            boost::asio::defer(ex, [h = std::move(*handler), tup = std::make_tuple(std::move(args)...),
                                   keep = std::move(self)]() mutable {
                std::apply([&](auto&&... a) { std::move(h)(std::move(a)...); }, std::move(tup));
            });
        }
    };

    std::unique_ptr<Base> impl_;
    std::uint64_t id_ = 0;
};

// What the code that starts a parked operation is handed (see `async_park`): the waiting
// coroutine's completion handler, which it turns into the ParkedOp it keeps.
template <class Handler, class... Args>
class Parking {
public:
    explicit Parking(Handler h) : handler_(std::move(h)) {}

    // The operation, not cancellable on its own.
    ParkedOp<Args...> park() && {
        auto ex = boost::asio::any_io_executor(boost::asio::get_associated_executor(handler_));
        return ParkedOp<Args...>(std::move(handler_), ex);
    }

    // The operation under `id`, cancelled by `cancel()` when the waiter's cancellation slot
    // fires (with any cancellation type). `cancel` goes into the slot before the operation
    // exists: once handed over, the operation may complete and the waiter resume on another
    // thread and free its cancellation state. It may also run after the operation has completed
    // (or was never kept): it must find the operation by `id` and do nothing when it is gone.
    template <class Cancel>
    ParkedOp<Args...> park(std::uint64_t id, Cancel cancel) && {
        auto slot = boost::asio::get_associated_cancellation_slot(handler_);
        if (slot.is_connected())
            slot.assign([c = std::move(cancel)](boost::asio::cancellation_type) mutable { c(); });
        auto ex = boost::asio::any_io_executor(boost::asio::get_associated_executor(handler_));
        return ParkedOp<Args...>(std::move(handler_), ex, id);
    }

private:
    Handler handler_;
};

namespace park_detail {
template <class... Args>
struct Initiation {
    template <class Handler, class Start>
    void operator()(Handler handler, Start start) const {
        // `start` is a copy on this thread's stack: what it captured stays valid after it handed
        // the operation over, even when the waiting coroutine (which owned the original) has
        // already resumed elsewhere and gone on.
        start(Parking<Handler, Args...>(std::move(handler)));
    }
};
}  // namespace park_detail

// Suspends the calling coroutine on one parked operation and yields its completion arguments as
// a tuple (errors are values, never thrown). `start(Parking<...> p)` runs once the coroutine is
// suspended; it makes the operation with `std::move(p).park(...)` and hands it to whoever will
// complete it (posts it to a strand, stores it under a lock, or completes it at once).
//
// Pass `start` as a named variable: g++ 12 may destroy a temporary of a co_await expression twice.
template <class... Args, class Start>
auto async_park(Start&& start) {
    auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
    return boost::asio::async_initiate<decltype(token), void(Args...)>(park_detail::Initiation<Args...>{}, token,
                                                                       std::forward<Start>(start));
}

// Completions gathered while a lock is held and posted, in order, when the batch is destroyed.
// Declare it before the std::lock_guard so that it outlives the guard:
//
//     CompletionBatch done;
//     std::lock_guard lk(m);
//     done.add(std::move(op), error_code{});
class CompletionBatch {
public:
    CompletionBatch() = default;
    CompletionBatch(const CompletionBatch&) = delete;
    CompletionBatch& operator=(const CompletionBatch&) = delete;
    ~CompletionBatch() {
        // A completion may (at shutdown) destroy a frame whose cleanup completes more operations
        // into a batch of its own, never into this one, so one pass suffices.
        for (auto& e : pending_) e->fire();
    }

    template <class... Args>
    void add(ParkedOp<Args...>&& op, std::type_identity_t<Args>... args) {
        if (!op) return;
        pending_.push_back(std::make_unique<Entry<Args...>>(std::move(op), std::move(args)...));
    }

private:
    struct EntryBase {
        virtual ~EntryBase() = default;
        virtual void fire() = 0;
    };
    template <class... Args>
    struct Entry final : EntryBase {
        Entry(ParkedOp<Args...>&& o, Args... a) : op(std::move(o)), args(std::move(a)...) {}
        void fire() override {
            std::apply([this](auto&&... a) { op.complete(std::move(a)...); }, std::move(args));
        }
        ParkedOp<Args...> op;
        std::tuple<Args...> args;
    };
    std::vector<std::unique_ptr<EntryBase>> pending_;
};

}  // namespace ostrad::detail
