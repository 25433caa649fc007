// The receive side of the multiplexer's flow control: when consumed bytes are granted back to the
// peer, and the auto-tuning that grows a stream's window when its reader keeps pace with the
// round trip. No clock is read here: every decision takes the time as an argument.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace ostrad::tunnel {

// One stream's receive window.
struct ReceiveWindow {
    using TimePoint = std::chrono::steady_clock::time_point;

    std::uint32_t size = 0;     // the window we keep granting (grows by auto-tuning)
    std::uint32_t credit = 0;   // bytes the peer may still send
    std::uint64_t unacked = 0;  // consumed (or discarded) bytes not granted back yet
    // The auto-tuning epoch: what was consumed since it started. It ends when a whole window was
    // consumed.
    std::uint64_t epoch_consumed = 0;
    TimePoint epoch_start{};
    // When the epoch's window was drained before the round trip was known: judged once it is.
    std::optional<TimePoint> drained_at;

    // `len` bytes arrived; false when that is more than the peer was granted.
    bool take(std::uint32_t len) noexcept {
        if (len > credit) return false;
        credit -= len;
        return true;
    }
    // `n` bytes of credit go to the peer.
    void grant(std::uint64_t n) noexcept { credit += std::uint32_t(n); }
};

class ReceiveWindowTuner {
public:
    using Clock = std::chrono::steady_clock;

    // A window drained within about one round trip grows this many times over. A growth step
    // takes effect only a round trip later and the next one needs the larger window drained, so
    // doubling would take some six round trips from 256 KiB to 16 MiB, moving only a window per
    // round trip meanwhile (a quarter of a second at 50 ms, a tenth of a long transfer); eightfold
    // gets there in two. Each step is still earned by a reader that kept pace with the previous
    // window, and the connection-wide budget caps the sum, so what a slow reader can make the
    // connection hold is unchanged.
    static constexpr std::uint64_t GROWTH = 8;
    // A measured round trip is trusted this long; then the next drained window asks for a new one.
    static constexpr Clock::duration ROUND_TRIP_FRESH = std::chrono::seconds(10);

    // `auto_tune` off: windows keep their initial size and only the grants are decided here.
    ReceiveWindowTuner(std::uint32_t max_stream_window, std::uint64_t max_connection_window, bool auto_tune) noexcept
        : max_stream_window_(max_stream_window), max_connection_window_(max_connection_window), auto_tune_(auto_tune) {}

    // A new stream's window, counted in the connection's sum; its first epoch starts `now`.
    ReceiveWindow open(std::uint32_t initial, Clock::time_point now) noexcept;
    // The stream is gone: its window leaves the sum.
    void close(const ReceiveWindow& w) noexcept { window_sum_ -= w.size; }

    struct Consumed {
        std::uint64_t grant = 0;  // credit to send now; 0: nothing yet
        bool drained = false;     // the grant ends the epoch: call end_epoch() and add what it returns
    };
    // The application consumed (or discarded) `n` more bytes of the stream. Grants go out once
    // they reach 1/32 of the window or the peer is down to half of it; and at once when they
    // complete the epoch's window, however small the last read was, so that the window's growth
    // goes out now rather than when the next data comes a round trip later. Nothing is granted
    // once the peer has finished sending.
    Consumed consumed(ReceiveWindow& w, std::uint64_t n, bool peer_finished) noexcept;

    // Ends the epoch that consumed() found drained at `now`, or, while the round trip is unknown,
    // keeps it open until judge_waiting() can judge it (the first window of a fresh connection is
    // often drained before the first ping has come back; rather than throw that round trip away,
    // the ping's answer judges it). Returns the extra credit the window grew by.
    std::uint64_t end_epoch(ReceiveWindow& w, Clock::time_point now) noexcept;

    // A round trip was measured at `now`; true when it is the first.
    bool round_trip_measured(Clock::duration rtt, Clock::time_point now) noexcept;
    // True when the round trip is unknown or no longer fresh: time for a ping.
    bool round_trip_due(Clock::time_point now) const noexcept {
        return !rtt_ || now - rtt_measured_at_ >= ROUND_TRIP_FRESH;
    }
    // Judges an epoch that end_epoch() kept waiting for the round trip, now that it is known;
    // returns the extra credit (0 also when nothing waited).
    std::uint64_t judge_waiting(ReceiveWindow& w, Clock::time_point now) noexcept;

    // The sum of all open streams' windows.
    std::uint64_t window_sum() const noexcept { return window_sum_; }

private:
    std::uint64_t finish_epoch(ReceiveWindow& w, Clock::time_point drained, Clock::time_point now) noexcept;

    std::uint32_t max_stream_window_;
    std::uint64_t max_connection_window_;
    bool auto_tune_;
    std::uint64_t window_sum_ = 0;
    std::optional<Clock::duration> rtt_;
    Clock::time_point rtt_measured_at_{};
};

}  // namespace ostrad::tunnel
