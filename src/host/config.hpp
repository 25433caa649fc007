// The daemon's settings: one flat TOML file, `config.toml`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <ostrad/deploy_settings.hpp>

#include "common/errors.hpp"
#include "common/expected.hpp"
#include "wsproto/ids.hpp"

namespace toml {
inline namespace v3 {
class table;
}
}  // namespace toml

namespace ostrad {

inline constexpr std::uint64_t DEFAULT_HEARTBEAT_INTERVAL_SECS = 15;
inline constexpr std::uint64_t DEFAULT_UPDATE_CHECK_INTERVAL_SECS = 21600;

// The sixteen settings in declaration order, which is also the order of a saved file.
struct Config {
    std::optional<wsproto::OrgId> org;
    std::optional<wsproto::DaemonId> daemon_id;
    IsolationMode mode = IsolationMode::Userspace;
    std::string relay_url;
    std::string control_plane_url{deploy::kDefaultControlPlaneUrl};
    bool dev = false;
    std::uint64_t heartbeat_interval_secs = DEFAULT_HEARTBEAT_INTERVAL_SECS;
    bool auto_update = true;
    std::string update_manifest_url{deploy::kDefaultManifestUrl};
    std::uint64_t update_check_interval_secs = DEFAULT_UPDATE_CHECK_INTERVAL_SECS;
    std::filesystem::path data_dir;
    std::filesystem::path identity_path;
    std::filesystem::path audit_log_path;
    std::uint32_t max_workspaces = 0;
    std::uint32_t per_ws_cpus = 0;
    std::uint64_t per_ws_mem_bytes = 0;

    // Reads, parses, builds and validates. Every failure is DaemonError::Config:
    // "read {path}: {why}", "parse {path}: {why}", or the first failed validation check.
    static expected<Config, DaemonError> load(const std::filesystem::path& path);

    // Builds the record from a parsed root table, walking its entries in file order. The error
    // is the reader's one-line message: "TOML parse error at line L, column C: {what}".
    static expected<Config, std::string> from_toml(const toml::table& root);

    // The ordered checks; the first that fails gives DaemonError::Config with its message.
    expected<void, DaemonError> validate() const;

    // Whether the daemon talks to the in-process dev relay rather than a real one: `dev` is set,
    // or `relay_url` starts with "mock://" (compared byte for byte).
    bool uses_dev_relay() const noexcept;

    // Writes the whole file in place (creating missing parent directories) and flushes it to
    // stable storage. Does not validate.
    expected<void, DaemonError> save(const std::filesystem::path& path) const;

    // The exact text that save writes, or the serialisation error's message.
    expected<std::string, std::string> to_toml() const;

    friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace ostrad
