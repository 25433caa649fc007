/*
 * Builds the `status` report from files alone. It loads the configuration, and when that fails it
 * reports why and points to setup. Otherwise it lists the owner, mode, relay, identity key state
 * and data directory. The identity key is loaded only to show a short fingerprint.
 */
#include "commands/status.hpp"

#include "common/identity.hpp"
#include "common/secret.hpp"
#include "common/text.hpp"
#include "commands/commands.hpp"
#include "commands/detail/paths.hpp"
#include "commands/owner.hpp"
#include "host/config.hpp"

namespace ostrad {
namespace {

std::string identity_state(const std::filesystem::path& path) {
    // A missing key is a state in the report, not an error.
    if (!exists_following_links(path)) return "absent (" + display_path(path) + ")";
    auto identity = Identity::load(path);
    if (!identity) return "present but unreadable: " + escape_control(identity.error().to_string());
    std::string fp = key_fingerprint(*identity);
    std::string state = "present (fp " + fp.substr(0, 16) + ")";
    // Only the 16-character prefix stays in the report, and the full fingerprint is wiped.
    wipe_string(fp);
    return state;
}

}  // namespace

std::string build_status_report(const std::filesystem::path& config_path) {
    std::string out = "daemon daemon status\n";
    out += "  config:   " + display_path(config_path) + "\n";
    auto loaded = Config::load(config_path);
    // A load failure ends the report early, with its reason as a line.
    if (!loaded) {
        out += "  state:    not configured\n";
        out += "  reason:   " + escape_control(loaded.error().to_string()) + "\n";
        out += "  fix:      run `ostrad setup`\n";
        return out;
    }
    const Config& c = *loaded;
    out += "  state:    configured\n";
    out += "  owner:    " + (c.org ? owner_label(c.org->as_str()) : std::string("not enrolled")) + "\n";
    out += "  mode:     " + std::string(isolation_mode_name(c.mode)) + "\n";
    // This line is fixed text, the same for every mode.
    out += "  isolation: process backend - workspaces are NOT sandbox-isolated on this host\n";
    out += "  relay:    " + escape_control(c.relay_url) + "\n";
    out += "  identity: " + identity_state(c.identity_path) + "\n";
    out += "  data dir: " + display_path(c.data_dir) + "\n";
    return out;
}

boost::asio::awaitable<console::CommandResult> status_report(std::filesystem::path config, console::StatusArgs) {
    co_return console::CommandOutput::report(build_status_report(config));
}

}  // namespace ostrad
