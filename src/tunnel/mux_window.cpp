#include "tunnel/detail/mux_window.hpp"

#include <algorithm>

namespace ostrad::tunnel {

ReceiveWindow ReceiveWindowTuner::open(std::uint32_t initial, Clock::time_point now) noexcept {
    ReceiveWindow w;
    w.size = initial;
    w.credit = initial;
    w.epoch_start = now;
    window_sum_ += initial;
    return w;
}

ReceiveWindowTuner::Consumed ReceiveWindowTuner::consumed(ReceiveWindow& w, std::uint64_t n,
                                                          bool peer_finished) noexcept {
    if (n == 0) return {};
    w.unacked += n;
    // An epoch counts what was consumed, not what was granted: the last read of a drained window
    // is often smaller than the grant threshold and must still end the epoch (and go out with its
    // grant) now.
    bool drained = false;
    if (auto_tune_ && w.size < max_stream_window_ && !w.drained_at) {
        w.epoch_consumed += n;
        drained = w.epoch_consumed >= w.size;
    }
    const std::uint64_t threshold = std::max<std::uint64_t>(w.size / 32, 1);
    // Also grant as soon as the peer is about to run dry.
    if (!drained && w.unacked < threshold && w.credit > w.size / 2) return {};
    if (peer_finished) return {};  // the peer sends nothing more
    Consumed c{w.unacked, drained};
    w.unacked = 0;
    return c;
}

std::uint64_t ReceiveWindowTuner::end_epoch(ReceiveWindow& w, Clock::time_point now) noexcept {
    if (rtt_) return finish_epoch(w, now, now);
    w.drained_at = now;
    return 0;
}

bool ReceiveWindowTuner::round_trip_measured(Clock::duration rtt, Clock::time_point now) noexcept {
    const bool first = !rtt_;
    rtt_ = rtt;
    rtt_measured_at_ = now;
    return first;
}

std::uint64_t ReceiveWindowTuner::judge_waiting(ReceiveWindow& w, Clock::time_point now) noexcept {
    if (!w.drained_at || !rtt_) return 0;
    return finish_epoch(w, *w.drained_at, now);
}

// The window was drained at `drained`: it grows when that took less than about one round trip (two,
// for slack) and the connection's budget allows. The next epoch starts `now`.
std::uint64_t ReceiveWindowTuner::finish_epoch(ReceiveWindow& w, Clock::time_point drained,
                                               Clock::time_point now) noexcept {
    std::uint64_t delta = 0;
    if (drained - w.epoch_start < 2 * *rtt_) {
        const std::uint64_t next = std::min<std::uint64_t>(std::uint64_t(w.size) * GROWTH, max_stream_window_);
        if (window_sum_ + (next - w.size) < max_connection_window_) {
            delta = next - w.size;
            window_sum_ += delta;
            w.size = std::uint32_t(next);
        }
    }
    w.epoch_start = now;
    w.epoch_consumed = 0;
    w.drained_at.reset();
    return delta;
}

}  // namespace ostrad::tunnel
