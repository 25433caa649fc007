// Internal helper for the hand-written asynchronous primitives (async mutex, one-shot event,
// multiplexed streams, in-memory pipe): one parked operation whose completion handler is kept
// type-erased until some other piece of code completes it. Asio-heavy: include it from .cpp
// files only.
//
// Completion is always *posted* to the handler's own executor, never run inline: the code that
// completes an operation usually holds a lock or is in the middle of updating shared state, and
// an awaiting coroutine resumed inline could re-enter it.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include <cstdint>
#include <memory>
#include <tuple>
#include <utility>

namespace ostrad::detail {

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
    struct Base {
        virtual ~Base() = default;
        virtual void complete(std::unique_ptr<Base> self, Args... args) = 0;
    };

    template <class Handler>
    struct Impl final : Base {
        Handler handler;
        decltype(boost::asio::prefer(std::declval<boost::asio::any_io_executor>(),
                                     boost::asio::execution::outstanding_work.tracked)) work;

        Impl(Handler h, const boost::asio::any_io_executor& fallback)
            : handler(std::move(h)),
              work(boost::asio::prefer(boost::asio::any_io_executor(
                                           boost::asio::get_associated_executor(handler, fallback)),
                                       boost::asio::execution::outstanding_work.tracked)) {}

        void complete(std::unique_ptr<Base> self, Args... args) override {
            auto ex = work;
            boost::asio::post(ex, [h = std::move(handler), tup = std::make_tuple(std::move(args)...),
                                   keep = std::move(self)]() mutable {
                std::apply([&](auto&&... a) { std::move(h)(std::move(a)...); }, std::move(tup));
            });
        }
    };

    std::unique_ptr<Base> impl_;
    std::uint64_t id_ = 0;
};

}  // namespace ostrad::detail
