// Self-update: the release manifest, the version order, and the download, verification and atomic
// swap of the daemon's own executable.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/errors.hpp"

#include "common/expected.hpp"
#include "http/http_client.hpp"

namespace ostrad::json {
class Reader;
}

namespace ostrad::update {

// The only manifest schema this daemon understands.
inline constexpr std::uint32_t MANIFEST_SCHEMA = 1;
// The largest manifest accepted, announced or received.
inline constexpr std::uint64_t MANIFEST_CAP = 262144;
// The `targets` key of this build.
inline constexpr std::string_view TARGET_TRIPLE = "x86_64-apple-darwin";
// The name prefix of the temporary file that becomes the new executable.
inline constexpr std::string_view TEMP_FILE_PREFIX = ".ostrad-update-";

struct TargetEntry {
    std::string url;     // where the executable is downloaded from
    std::string sha256;  // hexadecimal digest, as published
    std::uint64_t size = 0;
};

struct Manifest {
    std::uint32_t schema = 0;
    std::string latest;  // as received (untrimmed)
    std::string channel;
    std::string released_at;
    std::string install_sh;
    std::map<std::string, TargetEntry> targets;  // a repeated triple: the last entry wins
};

class UpdateError {
public:
    enum class Kind { FetchManifest, ManifestInvalid, NoArtifact, Download, Integrity, Apply, Unsupported, Restart };

    UpdateError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    static UpdateError fetch_manifest(std::string t) { return {Kind::FetchManifest, std::move(t)}; }
    static UpdateError manifest_invalid(std::string t) { return {Kind::ManifestInvalid, std::move(t)}; }
    static UpdateError no_artifact(std::string triple) { return {Kind::NoArtifact, std::move(triple)}; }
    static UpdateError download(std::string t) { return {Kind::Download, std::move(t)}; }
    static UpdateError integrity(std::string t) { return {Kind::Integrity, std::move(t)}; }
    static UpdateError apply(std::string t) { return {Kind::Apply, std::move(t)}; }
    static UpdateError unsupported(std::string t) { return {Kind::Unsupported, std::move(t)}; }
    static UpdateError restart(std::string t) { return {Kind::Restart, std::move(t)}; }

    Kind kind() const noexcept { return kind_; }
    // The payload: a text, or the target triple of NoArtifact.
    const std::string& text() const noexcept { return text_; }
    // "fetch manifest: {}", "manifest: {}", "no artifact for target triple {} in manifest", ...
    std::string to_string() const;

private:
    Kind kind_;
    std::string text_;
};

// Everything one update needs; built once per `update` command and per auto-update task, and used
// by one task at a time.
struct Updater {
    std::string manifest_url;
    std::string target{TARGET_TRIPLE};
    std::string current_version;
    std::filesystem::path exe;  // the running executable, as the operating system reports it
    http::HttpClient client;    // default settings: Accept "*/*", no time limits, 10 redirects
};

expected<Updater, UpdateError> new_updater(std::string manifest_url);

// Manifest and versions.
boost::asio::awaitable<expected<Manifest, UpdateError>> fetch_manifest(const Updater& updater);
expected<Manifest, UpdateError> parse_manifest(std::string_view bytes);
// The wire JSON forms (objects or arrays of the fields in declaration order).
bool read_value(json::Reader& r, TargetEntry& out);
bool read_value(json::Reader& r, Manifest& out);
bool is_newer(std::string_view candidate, std::string_view current);
// (core, has_suffix): the text before the first "-" or "+", and whether there was one.
std::pair<std::string_view, bool> split_version_suffix(std::string_view version) noexcept;
// The "."-separated decimal numbers of a core; nothing when any piece is not one.
std::optional<std::vector<std::uint64_t>> parse_version_numbers(std::string_view core);

// Download, verification and swap.
boost::asio::awaitable<expected<std::string, UpdateError>> download_artifact(const Updater& updater,
                                                                            const TargetEntry& entry);
expected<void, UpdateError> verify_artifact(std::string_view bytes, const TargetEntry& entry);
// Writes `bytes` to a new file beside `exe`, flushes it to stable storage, makes it 0755 and
// renames it over `exe`. Blocking.
expected<void, UpdateError> swap_binary(const std::filesystem::path& exe, std::string_view bytes);

}  // namespace ostrad::update

namespace ostrad {
class ServiceManager;
}

namespace ostrad::update {

// ---------------------------------------------------------------------------------------------
// The update procedure shared by the auto-update task and the `update` command.

struct UpToDate {
    std::string current;
};
struct Available {
    std::string current;
    std::string latest;
};
struct Updated {
    std::string from;
    std::string to;
};
using UpdateOutcome = std::variant<UpToDate, Available, Updated>;

// Fetches the manifest and, when `latest` is newer (or `force`), downloads, verifies and swaps the
// executable, then asks the service manager to restart the job. UpToDate or Updated.
boost::asio::awaitable<expected<UpdateOutcome, UpdateError>> check_and_apply(const Updater& updater,
                                                                             const ServiceManager& service,
                                                                             bool force);

// Appends the outcome's report lines to `out`.
void write_update_outcome(std::string& out, const UpdateOutcome& outcome);

// The periodic task of `run`: the first check one period after the start, then one per period;
// ticks missed while a check ran fire at once. Ends by itself only when the executable's path
// cannot be resolved; otherwise runs until cancelled.
boost::asio::awaitable<void> auto_update_task(std::string manifest_url, std::uint64_t period_secs);

// The task's loop with its parts given (tests use a short period and a recording service).
boost::asio::awaitable<void> auto_update_loop(Updater updater, const ServiceManager& service,
                                              std::chrono::steady_clock::duration period);

// `secs` as a clock duration, saturating instead of overflowing.
std::chrono::steady_clock::duration period_from_secs(std::uint64_t secs) noexcept;
// `t` + `period`, saturating at the clock's last time point.
std::chrono::steady_clock::time_point tick_after(std::chrono::steady_clock::time_point t,
                                                 std::chrono::steady_clock::duration period) noexcept;

// The `update` command with its manifest location and service manager given: `check` reports
// only; otherwise check_and_apply with `force`. Returns the report text.
boost::asio::awaitable<expected<std::string, DaemonError>> update_with(const Updater& updater,
                                                                       const ServiceManager& service, bool check,
                                                                       bool force);

}  // namespace ostrad::update
