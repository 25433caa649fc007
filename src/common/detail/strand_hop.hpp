// Running a coroutine on another strand (a connection's) and resuming the caller on its own, with
// the caller's cancellation carried across safely. Asio-heavy: include it from .cpp files only.
//
// Why not `co_await co_spawn(strand, task, use_awaitable)`: Boost.Asio 1.81's co_spawn puts a
// handler into the caller's cancellation slot that, when the slot fires, dispatches the emit of
// a signal of its own onto the strand, holding that signal by raw pointer. The signal lives in
// the caller's slot, and the caller clears its slot as soon as the operation completes; a cancel
// that fires just before the completion therefore emits, on the strand, into freed memory.
// Here the signal belongs to a state that every callback holds a share of, the emit happens on
// the strand and only while the task still runs, and the caller's slot is cleared before the
// caller is resumed.
//
// Cancellation is no exception here. A coroutine that co_spawn starts throws operation_aborted at
// its next co_await once its cancellation has fired, even when the operation it awaited had just
// completed; code that sets state before an await and clears it after would keep it set. The
// task runs with that throw turned off, and a cancel that comes before the task has begun waits
// until it begins (co_spawn's own first await would otherwise throw it). So the cancel reaches the
// operation the task is waiting in, which completes with operation_aborted as an error value; a
// cancel that comes while an operation is completing reaches none, and a task of several steps
// asks cancellation_fired() before it starts the next wait.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <utility>

namespace ostrad::detail {

namespace hop_detail {

// What the task on the strand and the caller's cancellation handler share. Touched on the strand
// only.
struct HopState {
    boost::asio::cancellation_signal signal;  // the task's cancellation
    bool started = false;                      // the task has begun (with the throw turned off)
    boost::asio::cancellation_type early = boost::asio::cancellation_type::none;  // came before that
    bool done = false;                         // the task has completed: nothing more to cancel
};

// The task as the strand runs it: cancellation as an error value from its first step on.
template <class T>
boost::asio::awaitable<T> run_task(std::shared_ptr<HopState> st, boost::asio::awaitable<T> task) {
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    st->started = true;
    if (st->early != boost::asio::cancellation_type::none) st->signal.emit(st->early);
    co_return co_await std::move(task);
}

template <class T>
struct SignatureOf {
    using type = void(std::exception_ptr, T);
};
template <>
struct SignatureOf<void> {
    using type = void(std::exception_ptr);
};
template <class T>
using Signature = typename SignatureOf<T>::type;

template <class T>
struct Initiation {
    // The caller's cancellation had fired already when it started the hop.
    boost::asio::cancellation_type fired = boost::asio::cancellation_type::none;

    template <class Handler>
    void operator()(Handler handler, boost::asio::any_io_executor strand, boost::asio::awaitable<T> task) const {
        namespace asio = boost::asio;
        auto st = std::make_shared<HopState>();
        st->early = fired;
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
            // Runs on the caller's side when its slot fires: the cancel is carried to the strand,
            // where it meets the task's own steps in order (or finds it done).
            slot.assign([st, strand](asio::cancellation_type type) {
                asio::post(strand, [st, type] {
                    if (st->done) return;
                    if (!st->started) {
                        st->early = st->early | type;
                        return;
                    }
                    st->signal.emit(type);
                });
            });
        }
        // The caller's executor, kept busy until the caller has been resumed.
        auto caller = asio::prefer(asio::any_io_executor(asio::get_associated_executor(handler, strand)),
                                   asio::execution::outstanding_work.tracked);
        auto resume = [st, slot, caller, h = std::move(handler)](std::exception_ptr e, auto&&... value) mutable {
            st->done = true;  // on the strand: a cancel posted from now on finds nothing to do
            asio::dispatch(caller, [slot, h = std::move(h), e,
                                    ... v = std::forward<decltype(value)>(value)]() mutable {
                // On the caller's side, before it goes on: its slot no longer reaches the task.
                if (slot.is_connected()) slot.clear();
                std::move(h)(e, std::move(v)...);
            });
        };
        // The completion handler has no executor of its own: co_spawn runs it on the strand. The
        // task's signal is emitted on the strand only, so co_spawn's own forwarding of it (the
        // dispatch onto the strand described above) runs inline, while its handler is alive.
        auto slot_of_task = st->signal.slot();
        asio::co_spawn(strand, run_task<T>(st, std::move(task)),
                       asio::bind_cancellation_slot(slot_of_task, std::move(resume)));
    }
};

}  // namespace hop_detail

// Runs `task` on `strand` and resumes the caller on its own executor with the task's result (an
// exception of the task is rethrown in the caller). The caller's cancellation reaches the task as
// a cancel posted onto the strand, never as an exception (see above); the caller is resumed only
// once the task has ended, so the task may use what the caller's frame owns. `strand` must
// serialise its handlers (a strand).
template <class T>
boost::asio::awaitable<T> run_on_strand(boost::asio::any_io_executor strand, boost::asio::awaitable<T> task) {
    // A named token and initiation: g++ 12 mishandles non-trivial temporaries in a co_await.
    const auto token = boost::asio::use_awaitable;
    hop_detail::Initiation<T> initiation;
    const boost::asio::cancellation_state cs = co_await boost::asio::this_coro::cancellation_state;
    initiation.fired = cs.cancelled();
    co_return co_await boost::asio::async_initiate<decltype(token), hop_detail::Signature<T>>(
        initiation, token, std::move(strand), std::move(task));
}

// Whether the calling coroutine's cancellation has fired (in a task of run_on_strand: whether the
// caller gave up). Ask it before starting a wait that a cancel which came meanwhile would not reach.
inline boost::asio::awaitable<bool> cancellation_fired() {
    const boost::asio::cancellation_state cs = co_await boost::asio::this_coro::cancellation_state;
    co_return cs.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace ostrad::detail
