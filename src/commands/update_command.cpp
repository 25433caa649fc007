// `ostrad update`: the update procedure (host/update.hpp) with the configured manifest location.
#include "commands/commands.hpp"
#include "host/config.hpp"
#include "host/service.hpp"
#include "host/update.hpp"

namespace ostrad {

boost::asio::awaitable<console::CommandResult> update_command(std::filesystem::path config, console::UpdateArgs args) {
    // A configuration that cannot be loaded does not stop an update: the built-in manifest
    // location is used, and the failure is not reported.
    std::string manifest_url(deploy::kDefaultManifestUrl);
    if (auto loaded = Config::load(config)) manifest_url = loaded->update_manifest_url;
    auto updater = update::new_updater(std::move(manifest_url));
    if (!updater) co_return unexpected(DaemonError::other(updater.error().to_string()));
    auto service = std::make_shared<const LaunchdService>();
    auto update = update::update_with(*updater, std::move(service), args.check, args.force);
    co_return console::as_report(co_await std::move(update));
}

}  // namespace ostrad
