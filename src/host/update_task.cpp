// The update procedure, the auto-update task of `run` and the report of the `update` command.
#include <limits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "common/run_blocking.hpp"
#include "common/text.hpp"
#include "host/config.hpp"
#include "host/service.hpp"
#include "host/update.hpp"

namespace ostrad::update {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTaskTarget = "ostrad::supervisor";
constexpr std::string_view kSwapTarget = "ostrad::update";

}  // namespace

asio::awaitable<expected<UpdateOutcome, UpdateError>> check_and_apply(const Updater& updater,
                                                                      std::shared_ptr<const ServiceManager> service,
                                                                      bool force) {
    auto manifest = co_await fetch_manifest(updater);
    if (!manifest) co_return unexpected(std::move(manifest.error()));
    if (!force && !is_newer(manifest->latest, updater.current_version))
        co_return UpdateOutcome(UpToDate{updater.current_version});

    auto entry = manifest->targets.find(updater.target);
    if (entry == manifest->targets.end()) co_return unexpected(UpdateError::no_artifact(updater.target));

    auto bytes = co_await download_artifact(updater, entry->second);
    if (!bytes) co_return unexpected(std::move(bytes.error()));
    if (auto ok = verify_artifact(*bytes, entry->second); !ok) co_return unexpected(std::move(ok.error()));
    // The swap's thread owns what it uses: the caller may be dropped while it writes (the run
    // command's shutdown abandons the swap through its guard, and the process may exit then).
    auto artifact = std::make_shared<const std::string>(std::move(*bytes));
    auto swap = [exe = updater.exe, artifact, guard = updater.swap_guard] {
        return swap_binary(exe, *artifact, guard.get());
    };
    auto swapping = run_blocking(std::move(swap));
    auto swapped = co_await std::move(swapping);
    if (!swapped) co_return unexpected(std::move(swapped.error()));

    OSTRAD_INFO(kSwapTarget, "self-update: verified + swapped binary, restarting service",
                {"from", updater.current_version}, {"to", manifest->latest}, {"exe", updater.exe});

    auto restart = [service] { return service->restart(); };
    auto restarting = run_blocking(std::move(restart));
    auto restarted = co_await std::move(restarting);
    if (!restarted) co_return unexpected(UpdateError::restart(restarted.error().to_string()));
    co_return UpdateOutcome(Updated{updater.current_version, manifest->latest});
}

void write_update_outcome(std::string& out, const UpdateOutcome& outcome) {
    // The versions come from the manifest (`latest`): their control characters are escaped, as in
    // log lines, so that the update server cannot write to the terminal.
    if (const auto* u = std::get_if<UpToDate>(&outcome)) {
        out += "up to date (running " + escape_control(u->current) + "); nothing to do\n";
    } else if (const auto* a = std::get_if<Available>(&outcome)) {
        out += "update available: " + escape_control(a->current) + " -> " + escape_control(a->latest) + "\n";
        out += "  run `ostrad update` to install it\n";
    } else if (const auto* d = std::get_if<Updated>(&outcome)) {
        out += "updated " + escape_control(d->from) + " -> " + escape_control(d->to) + "\n";
        out += "  binary verified (sha256 over TLS) + swapped; service restart issued\n";
    }
}

std::chrono::steady_clock::duration period_from_secs(std::uint64_t secs) noexcept {
    using D = std::chrono::steady_clock::duration;
    constexpr auto kMaxSecs = std::chrono::duration_cast<std::chrono::seconds>(D::max()).count();
    if (secs >= static_cast<std::uint64_t>(kMaxSecs)) return D::max();
    return std::chrono::seconds(static_cast<std::int64_t>(secs));
}

std::chrono::steady_clock::time_point tick_after(std::chrono::steady_clock::time_point t,
                                                 std::chrono::steady_clock::duration period) noexcept {
    using TP = std::chrono::steady_clock::time_point;
    if (period > TP::max() - t) return TP::max();
    return t + period;
}

asio::awaitable<void> auto_update_loop(Updater updater, std::shared_ptr<const ServiceManager> service,
                                       std::chrono::steady_clock::duration period) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Ticks are due at start + k * period, whatever the checks cost: a deadline already past
    // fires at once, so ticks missed during a long check run back to back until caught up. The
    // tick at the start itself is skipped: the first check comes one period in.
    auto next = tick_after(std::chrono::steady_clock::now(), period);
    for (;;) {
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
        next = tick_after(next, period);
        // Named first: g++ 12 may destroy temporaries of a co_await expression twice.
        auto check = check_and_apply(updater, service, false);
        auto result = co_await std::move(check);
        if (!result) {
            OSTRAD_WARN(kTaskTarget, "auto-update check failed; will retry next interval",
                        {"error", result.error().to_string()});
        } else if (const auto* u = std::get_if<UpToDate>(&*result)) {
            OSTRAD_DEBUG(kTaskTarget, "auto-update: up to date", {"version", u->current});
        } else if (const auto* d = std::get_if<Updated>(&*result)) {
            OSTRAD_INFO(kTaskTarget, "auto-update: swapped binary + restart issued", {"from", d->from}, {"to", d->to});
        }
    }
}

asio::awaitable<void> auto_update_task(std::string manifest_url, std::uint64_t period_secs,
                                       std::shared_ptr<SwapGuard> swap_guard) {
    auto updater = new_updater(std::move(manifest_url));
    if (!updater) {
        OSTRAD_WARN(kTaskTarget, "auto-update: cannot resolve current exe; task exiting",
                    {"error", updater.error().to_string()});
        co_return;
    }
    if (swap_guard) updater->swap_guard = std::move(swap_guard);
    auto service = std::make_shared<const LaunchdService>();
    auto loop = auto_update_loop(std::move(*updater), std::move(service), period_from_secs(period_secs));
    co_await std::move(loop);
}

asio::awaitable<expected<std::string, DaemonError>> update_with(const Updater& updater,
                                                                std::shared_ptr<const ServiceManager> service,
                                                                bool check, bool force) {
    UpdateOutcome outcome;
    if (check) {
        auto manifest = co_await fetch_manifest(updater);
        if (!manifest) co_return unexpected(DaemonError::other("update check failed: " + manifest.error().to_string()));
        if (is_newer(manifest->latest, updater.current_version))
            outcome = Available{updater.current_version, manifest->latest};
        else
            outcome = UpToDate{updater.current_version};
    } else {
        auto apply = check_and_apply(updater, service, force);
        auto applied = co_await std::move(apply);
        if (!applied) co_return unexpected(DaemonError::other("update failed: " + applied.error().to_string()));
        outcome = std::move(*applied);
    }
    std::string out;
    write_update_outcome(out, outcome);
    co_return out;
}

}  // namespace ostrad::update
