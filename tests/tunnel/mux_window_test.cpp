// Receive-window grants and auto-tuning, decided on times the test gives: no connection, no clock.
#include "tunnel/detail/mux_window.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>

using namespace ostrad::tunnel;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t KiB = 1024;
constexpr std::uint32_t MiB = 1024 * KiB;
constexpr std::uint32_t kInitial = 256 * KiB;
const Clock::time_point t0 = Clock::time_point(std::chrono::hours(1));

struct Reads {
    std::uint64_t granted = 0;  // credit sent back, growth included
    int grants = 0;             // window updates sent
};

// The peer sent a whole window; the reader consumes it in `piece`-byte reads at `at`, each grant
// going out as the connection sends it.
Reads drain(ReceiveWindowTuner& tuner, ReceiveWindow& w, std::size_t piece, Clock::time_point at,
            bool peer_finished = false) {
    Reads r;
    const std::uint32_t window = w.size;
    EXPECT_TRUE(w.take(window));
    EXPECT_FALSE(w.take(1));  // beyond what was granted
    for (std::uint64_t left = window; left > 0;) {
        const std::uint64_t n = std::min<std::uint64_t>(piece, left);
        left -= n;
        auto c = tuner.consumed(w, n, peer_finished);
        if (c.drained) c.grant += tuner.end_epoch(w, at);
        if (c.grant == 0) continue;
        w.grant(c.grant);
        r.granted += c.grant;
        ++r.grants;
    }
    return r;
}

}  // namespace

// A drained window grows eightfold when it took less than two round trips and the connection's
// budget allows it; the growth goes out with the grant of the read that drained it, however small.
TEST(ReceiveWindowTuner, DrainedWindowGrowsWithinTwoRoundTripsAndTheBudget) {
    struct Case {
        const char* name;
        std::size_t piece;
        int drain_ms;                     // from the epoch's start; the round trip is 10 ms
        std::uint64_t budget;             // connection budget left beyond the stream's window
        std::uint32_t max_stream_window;  // the window tuning grows to at most
        bool auto_tune;
        bool peer_finished;
        std::uint32_t want_window;
        std::uint64_t want_granted;
    };
    const Case cases[] = {
        {"drained at once", 64 * KiB, 0, 1ull << 30, 16 * MiB, true, false, 2 * MiB, 2 * MiB},
        {"drained just within two round trips", 64 * KiB, 19, 1ull << 30, 16 * MiB, true, false, 2 * MiB, 2 * MiB},
        {"drained in two round trips", 64 * KiB, 20, 1ull << 30, 16 * MiB, true, false, kInitial, kInitial},
        // The last read (2144 bytes) is below the grant threshold of 8 KiB and still ends the epoch.
        {"read in pieces below the grant threshold", 5000, 0, 1ull << 30, 16 * MiB, true, false, 2 * MiB, 2 * MiB},
        {"budget exactly the growth: not enough", 64 * KiB, 0, 7 * kInitial, 16 * MiB, true, false, kInitial, kInitial},
        {"budget one byte more than the growth", 64 * KiB, 0, 7 * kInitial + 1, 16 * MiB, true, false, 2 * MiB,
         2 * MiB},
        {"growth capped by the stream maximum", 64 * KiB, 0, 1ull << 30, 1 * MiB, true, false, 1 * MiB, 1 * MiB},
        // Without tuning the last 7144 bytes wait below the threshold, for the next data.
        {"auto-tuning off", 5000, 0, 1ull << 30, 16 * MiB, false, false, kInitial, kInitial - 7144},
        {"peer finished sending: nothing is granted", 64 * KiB, 0, 1ull << 30, 16 * MiB, true, true, kInitial, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiveWindowTuner tuner(c.max_stream_window, kInitial + c.budget, c.auto_tune);
        tuner.round_trip_measured(milliseconds(10), t0);
        ReceiveWindow w = tuner.open(kInitial, t0);
        const Reads r = drain(tuner, w, c.piece, t0 + milliseconds(c.drain_ms), c.peer_finished);
        EXPECT_EQ(w.size, c.want_window);
        EXPECT_EQ(r.granted, c.want_granted);
        EXPECT_EQ(tuner.window_sum(), c.want_window);
        EXPECT_FALSE(w.drained_at);
    }
}

// A window drained before the first round trip is known waits for it, and is then judged on when
// it was drained, not on when the answer came.
TEST(ReceiveWindowTuner, WindowDrainedBeforeTheRoundTripIsKnownIsJudgedOnItsDrainTime) {
    struct Case {
        const char* name;
        int drain_ms;     // from the epoch's start
        int measured_ms;  // when the round trip (10 ms) becomes known
        std::uint64_t budget;
        std::uint32_t want_window;
        std::uint64_t want_extra;  // credit granted when judged
    };
    const Case cases[] = {
        {"drained at once, answer much later", 0, 500, 1ull << 30, 2 * MiB, 2 * MiB - kInitial},
        {"drained in three round trips", 30, 31, 1ull << 30, kInitial, 0},
        {"no budget left", 0, 5, 0, kInitial, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiveWindowTuner tuner(16 * MiB, kInitial + c.budget, true);
        ReceiveWindow w = tuner.open(kInitial, t0);
        const Clock::time_point drained = t0 + milliseconds(c.drain_ms);
        // Every consumed byte is granted back at once; the epoch waits.
        EXPECT_EQ(drain(tuner, w, 64 * KiB, drained).granted, kInitial);
        EXPECT_EQ(w.drained_at, drained);
        // While it waits, reads of the next window neither count nor end it again.
        EXPECT_TRUE(w.take(kInitial));
        auto more = tuner.consumed(w, kInitial, false);
        EXPECT_FALSE(more.drained);
        EXPECT_EQ(w.epoch_consumed, kInitial);

        const Clock::time_point measured = t0 + milliseconds(c.measured_ms);
        EXPECT_TRUE(tuner.round_trip_measured(milliseconds(10), measured));
        EXPECT_EQ(tuner.judge_waiting(w, measured), c.want_extra);
        EXPECT_EQ(w.size, c.want_window);
        EXPECT_FALSE(w.drained_at);
        // The next epoch starts at the judgement.
        EXPECT_EQ(w.epoch_start, measured);
        EXPECT_EQ(w.epoch_consumed, 0u);
        EXPECT_EQ(tuner.judge_waiting(w, measured), 0u);
    }
}

// Successive epochs grow a fast reader's window to the stream maximum in two steps; the windows of
// all streams share the connection's budget, and a closed stream gives its share back.
TEST(ReceiveWindowTuner, EpochsGrowToTheMaximumWithinTheConnectionBudget) {
    ReceiveWindowTuner tuner(16 * MiB, 20 * MiB, true);
    tuner.round_trip_measured(milliseconds(10), t0);
    ReceiveWindow a = tuner.open(kInitial, t0);

    EXPECT_EQ(drain(tuner, a, 64 * KiB, t0 + milliseconds(5)).granted, 2 * MiB);
    EXPECT_EQ(a.epoch_start, t0 + milliseconds(5));
    // The second epoch is timed from the end of the first.
    EXPECT_EQ(drain(tuner, a, 64 * KiB, t0 + milliseconds(24)).granted, 16 * MiB);
    EXPECT_EQ(a.size, 16 * MiB);
    // At the maximum the window stays; grants follow the threshold (512 KiB) alone.
    const Reads at_max = drain(tuner, a, 512 * KiB, t0 + milliseconds(25));
    EXPECT_EQ(at_max.granted, 16 * MiB);
    EXPECT_EQ(at_max.grants, 32);
    EXPECT_EQ(a.size, 16 * MiB);

    // With a's 16 MiB, b's growth to 2 MiB fits into 20 MiB, its next one does not.
    ReceiveWindow b = tuner.open(kInitial, t0 + milliseconds(30));
    EXPECT_EQ(drain(tuner, b, 64 * KiB, t0 + milliseconds(40)).granted, 2 * MiB);
    EXPECT_EQ(drain(tuner, b, 64 * KiB, t0 + milliseconds(41)).granted, 2 * MiB);
    EXPECT_EQ(b.size, 2 * MiB);
    EXPECT_EQ(tuner.window_sum(), 18 * MiB);
    tuner.close(a);
    EXPECT_EQ(drain(tuner, b, 64 * KiB, t0 + milliseconds(42)).granted, 16 * MiB);
    EXPECT_EQ(tuner.window_sum(), 16 * MiB);
}

// A measured round trip is trusted for ten seconds; then a ping is due again.
TEST(ReceiveWindowTuner, RoundTripIsDueWhenUnknownOrStale) {
    ReceiveWindowTuner tuner(16 * MiB, 1ull << 30, true);
    EXPECT_TRUE(tuner.round_trip_due(t0));
    EXPECT_TRUE(tuner.round_trip_measured(milliseconds(3), t0));
    EXPECT_FALSE(tuner.round_trip_due(t0 + std::chrono::seconds(10) - milliseconds(1)));
    EXPECT_TRUE(tuner.round_trip_due(t0 + std::chrono::seconds(10)));
    EXPECT_FALSE(tuner.round_trip_measured(milliseconds(4), t0 + std::chrono::seconds(10)));
    EXPECT_FALSE(tuner.round_trip_due(t0 + std::chrono::seconds(11)));
}
