// Handing freed heap memory back once a burst of work is over, not only between sessions.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace ostrad {

// Counts units of work that are running (a session's data streams). When the count falls to zero,
// a timer of `quiet` starts; when it fires and nothing is running, `trim` runs (by default
// return_free_memory). So the free pages that a burst of proxy streams left in the heap go back to
// the system within `quiet` of the last stream's end, at most once per `quiet`, and never while a
// stream is being served. A session may last for days; the trim between sessions alone would keep
// a burst's peak for all of that time.
class IdleTrim : public std::enable_shared_from_this<IdleTrim> {
public:
    using Trim = std::function<void()>;

    // The timer runs on `ex` (any executor: each quiet spell has a timer of its own).
    static std::shared_ptr<IdleTrim> create(boost::asio::any_io_executor ex, std::chrono::milliseconds quiet,
                                            Trim trim = {});

    // One unit of work starts; `end` must follow once it has finished (also when it failed).
    void begin() noexcept;
    void end();
    std::size_t running() const noexcept { return running_.load(); }

private:
    IdleTrim(boost::asio::any_io_executor ex, std::chrono::milliseconds quiet, Trim trim);

    boost::asio::any_io_executor ex_;
    std::chrono::milliseconds quiet_;
    Trim trim_;
    std::atomic<std::size_t> running_{0};
    std::atomic<bool> armed_{false};
};

}  // namespace ostrad
