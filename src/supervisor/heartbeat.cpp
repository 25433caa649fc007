// The heartbeat task and the heartbeat it sends.
#include "supervisor/heartbeat.hpp"

#include "common/log.hpp"
#include "supervisor/unix_time.hpp"
#include "tunnel/frames.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace ostrad {
namespace {

constexpr std::string_view kTarget = "ostrad::supervisor";
namespace asio = boost::asio;

}  // namespace

wsproto::OrgId org_or_unenrolled(const Config& config) {
    if (config.org) return *config.org;
    return *wsproto::OrgId::make("unenrolled");
}

wsproto::Heartbeat build_heartbeat(const HeartbeatInputs& in, std::int64_t ts) {
    wsproto::Heartbeat hb{
        .daemon = in.daemon,
        .org = in.org,
        .status = wsproto::DaemonStatus{wsproto::DaemonStatus::State::Online, {}},
        .tier = in.tier,
        .version = in.version,
        .ts = ts,
        .metrics = wsproto::ResourceMetrics{},
    };
    return hb;
}

std::chrono::seconds heartbeat_period(std::uint64_t interval_secs) {
    constexpr std::uint64_t kMaxIntervalSecs = 100ull * 365 * 24 * 3600;
    return std::chrono::seconds(std::min(interval_secs, kMaxIntervalSecs));
}

asio::awaitable<void> heartbeat_task(std::shared_ptr<ControlWriter> writer, HeartbeatInputs inputs,
                                     AsyncEvent write_failed, std::optional<AsyncEvent> first_done) {
    // Whichever way the first round ends (written, failed, or the task ended), it is over.
    struct FirstDone {
        std::optional<AsyncEvent>& ev;
        void mark() {
            if (ev) ev->set();
            ev.reset();
        }
        ~FirstDone() { mark(); }
    } first{first_done};
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // A fixed schedule: tick k is due at start + k * interval. When the task falls behind (it
    // waited for the writer, say), the overdue ticks complete at once, one after another.
    auto next = asio::steady_timer::clock_type::now();
    for (;;) {
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
        next += inputs.interval;

        auto frame = wsproto::encode_control(build_heartbeat(inputs, unix_now_secs()));
        if (!frame) {
            OSTRAD_WARN(kTarget, "encode heartbeat failed", {"error", frame.error().to_string()});
            co_return;
        }
        auto written = co_await writer->write(*frame);
        if (!written) {
            // Aborted in the middle of a write (the session is ending): the tunnel did not fail.
            if (is_cancellation(written.error())) co_return;
            OSTRAD_WARN(kTarget, "heartbeat send failed; treating tunnel as down",
                        {"error", written.error().to_string()});
            write_failed.set();
            co_return;
        }
        first.mark();
    }
}

}  // namespace ostrad
