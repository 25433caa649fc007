#include "common/run_blocking.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <list>
#include <thread>

namespace ostrad::detail {

BlockingCallRegistry::BlockingCallRegistry(boost::asio::execution_context& ctx)
    : boost::asio::execution_context::service(ctx) {}

bool BlockingCallRegistry::add(std::weak_ptr<PendingBlockingCall> call) {
    std::lock_guard lock(mutex_);
    if (shut_down_) return false;
    // Calls whose thread has ended are gone; a call stays listed while its thread runs.
    std::erase_if(calls_, [](const std::weak_ptr<PendingBlockingCall>& c) { return c.expired(); });
    calls_.push_back(std::move(call));
    return true;
}

void BlockingCallRegistry::shutdown() {
    std::vector<std::shared_ptr<PendingBlockingCall>> live;
    {
        std::lock_guard lock(mutex_);
        shut_down_ = true;
        for (auto& c : calls_) {
            if (auto call = c.lock()) live.push_back(std::move(call));
        }
        calls_.clear();
    }
    for (auto& call : live) call->abandon();
}

namespace {

// The threads of the blocking calls. Each is joined once it has marked itself done (its work run
// and destroyed), by the next start, by wait() or at the process's end; the registry itself is
// never destroyed, so that a thread still running while the process ends finds it intact.
class BlockingThreads {
public:
    static BlockingThreads& instance() {
        static BlockingThreads* const threads = [] {
            auto* made = new BlockingThreads();
            std::atexit([] { instance().at_exit(); });
            return made;
        }();
        return *threads;
    }

    void start(std::unique_ptr<BlockingWork> work, bool abortable) {
        std::lock_guard lock(mutex_);
        join_done();
        auto& entry = entries_.emplace_back();
        entry.abortable = abortable;
        try {
            entry.thread = std::thread([this, &entry, work = std::move(work)]() mutable {
                work->run();
                work.reset();
                {
                    std::lock_guard done(mutex_);
                    entry.done = true;
                }
                changed_.notify_all();
            });
        } catch (...) {
            entries_.pop_back();
            throw;
        }
    }

    bool wait(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [this] {
            return std::none_of(entries_.begin(), entries_.end(), [](const Entry& e) { return e.abortable && !e.done; });
        });
        join_done();
        return entries_.empty();
    }

    // At the process's end (with the static destructors): the threads that are done are joined, as
    // nothing may run on after main. A thread still running is left, detached: its call may block
    // as long as it likes (a lookup that a stalled name server holds), and the process does not
    // wait for it. The daemon itself gets here only with no thread left (wait(), then _exit
    // otherwise).
    void at_exit() {
        std::lock_guard lock(mutex_);
        join_done();
        for (auto& e : entries_) {
            if (e.thread.joinable()) e.thread.detach();
        }
    }

private:
    struct Entry {
        std::thread thread;
        bool abortable = false;
        bool done = false;
    };

    // A thread that is done has nothing left to do but return: joining it does not wait. (One
    // detached at the end touches its entry no more once done.)
    void join_done() {
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->done) {
                if (it->thread.joinable()) it->thread.join();
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::list<Entry> entries_;  // stable addresses: each thread marks its own entry
};

}  // namespace

void start_blocking_thread(std::unique_ptr<BlockingWork> work, bool abortable) {
    BlockingThreads::instance().start(std::move(work), abortable);
}

}  // namespace ostrad::detail

namespace ostrad {

bool wait_for_blocking_calls(std::chrono::milliseconds limit) { return detail::BlockingThreads::instance().wait(limit); }

}  // namespace ostrad
