// `ostrad update`: the update procedure (host/update.hpp) with the configured manifest location.
#include "commands/commands.hpp"
#include "host/config.hpp"
#include "host/service.hpp"
#include "host/update.hpp"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>

#include <pthread.h>
#include <unistd.h>

#include <csignal>

namespace ostrad {
namespace {

// Ends the process as `sig` ends it when nothing catches it, so that the caller sees the signal.
[[noreturn]] void end_by_signal(int sig) {
    std::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    std::raise(sig);
    ::_exit(128 + sig);
}

}  // namespace

boost::asio::awaitable<console::CommandResult> update_command(std::filesystem::path config, console::UpdateArgs args) {
    // A configuration that cannot be loaded does not stop an update: the built-in manifest
    // location is used, and the failure is not reported.
    std::string manifest_url(deploy::kDefaultManifestUrl);
    if (auto loaded = Config::load(config)) manifest_url = loaded->update_manifest_url;
    auto updater = update::new_updater(std::move(manifest_url));
    if (!updater) co_return unexpected(DaemonError::other(updater.error().to_string()));

    // SIGINT, SIGTERM and SIGHUP still end the command, but the swap's temporary file goes first
    // (abandoning the swap removes it and stops the swap from creating or renaming another). Asio
    // only notes the signal in its handler; the removal runs here, on the command's executor.
    boost::asio::signal_set signals(co_await boost::asio::this_coro::executor);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        boost::system::error_code ignored;
        signals.add(sig, ignored);
    }
    signals.async_wait([guard = updater->swap_guard](const boost::system::error_code& ec, int sig) {
        if (ec) return;
        guard->abandon();
        end_by_signal(sig);
    });

    auto service = std::make_shared<const LaunchdService>();
    auto update = update::update_with(*updater, std::move(service), args.check, args.force);
    co_return console::as_report(co_await std::move(update));
}

}  // namespace ostrad
