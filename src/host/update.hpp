// Self-update: the release manifest, the version order, and the download, verification and atomic
// swap of the daemon's own executable.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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
// The name prefix of the temporary file that becomes the new executable, from its creation on.
inline constexpr std::string_view TEMP_FILE_PREFIX = ".ostrad-update-";
// The name prefix that earlier builds gave that file from its creation until it was locked; a
// swap killed in between left it behind. No swap creates it any more; the clean-up of stale
// temporary files removes it as it removes TEMP_FILE_PREFIX files.
inline constexpr std::string_view NEW_FILE_PREFIX = ".ostrad-new-";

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

// A swap on a thread of its own, and the end of the process. The swap runs off the runtime and is
// never interrupted, so the process may exit at any instant of it; `abandon()`, called before the
// process exits, makes every such instant safe: the executable stays whole (the old one, or the
// new one when the rename has happened) and no temporary file is left. The file being written is
// removed at once, and from then on no swap creates or renames a file. abandon() waits only for a
// file creation or a rename already under way (one system call), never for the write.
class SwapGuard {
public:
    SwapGuard() = default;
    SwapGuard(const SwapGuard&) = delete;
    SwapGuard& operator=(const SwapGuard&) = delete;

    void abandon() noexcept;
    bool abandoned() const noexcept { return abandoned_.load(); }

private:
    friend class SwapFile;
    std::mutex mutex_;               // held for the creation, the rename and the removal only
    std::atomic<bool> abandoned_{false};
    std::filesystem::path temp_;     // the temporary file of the swap in progress (empty: none)
};

// Everything one update needs; built once per `update` command and per auto-update task, and used
// by one task at a time.
struct Updater {
    std::string manifest_url;
    std::string target{TARGET_TRIPLE};
    std::string current_version;
    std::filesystem::path exe;  // the running executable, as the operating system reports it
    http::HttpClient client;    // default settings: Accept "*/*", no time limits, 10 redirects
    // The swap's link to the end of the process (see SwapGuard): the run command's, or one of the
    // updater's own.
    std::shared_ptr<SwapGuard> swap_guard = std::make_shared<SwapGuard>();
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
// renames it over `exe`. Blocking. First removes what earlier swaps that crashed left beside `exe`
// (remove_stale_temp_files). With a guard, the swap follows it: once the guard is abandoned it
// creates and renames nothing and fails with Apply.
expected<void, UpdateError> swap_binary(const std::filesystem::path& exe, std::string_view bytes,
                                        SwapGuard* guard = nullptr);

// Removes the temporary files that swaps which did not finish (a crash, a kill) left in `dir`:
// regular files whose name begins with TEMP_FILE_PREFIX or NEW_FILE_PREFIX, owned by this user, and
// that no swap in progress holds (a swap keeps an exclusive lock on its file while it writes).
// Symbolic links and other users' files are left alone. Best effort: nothing is reported.
void remove_stale_temp_files(const std::filesystem::path& dir);

// For tests: when set, every swap calls `hook` with the path of its new file right after creating
// it, before locking it (a test widens that moment). Unset in the daemon; an empty function unsets
// it.
void set_swap_hook_for_test(std::function<void(const std::filesystem::path&)> hook);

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
// executable (following the updater's swap guard), then asks the service manager to restart the
// job. UpToDate or Updated. The swap and the restart run on threads of their own that own what
// they use, so the caller may be dropped at any point (the service manager is shared for that).
boost::asio::awaitable<expected<UpdateOutcome, UpdateError>> check_and_apply(
    const Updater& updater, std::shared_ptr<const ServiceManager> service, bool force);

// Appends the outcome's report lines to `out`.
void write_update_outcome(std::string& out, const UpdateOutcome& outcome);

// The periodic task of `run`: the first check one period after the start, then one per period;
// ticks missed while a check ran fire at once. Ends by itself only when the executable's path
// cannot be resolved; otherwise runs until cancelled. Its swaps follow `swap_guard` (the run
// command abandons it at shutdown); without one the updater's own is used.
boost::asio::awaitable<void> auto_update_task(std::string manifest_url, std::uint64_t period_secs,
                                              std::shared_ptr<SwapGuard> swap_guard = nullptr);

// The task's loop with its parts given (tests use a short period and a recording service).
boost::asio::awaitable<void> auto_update_loop(Updater updater, std::shared_ptr<const ServiceManager> service,
                                              std::chrono::steady_clock::duration period);

// `secs` as a clock duration, saturating instead of overflowing.
std::chrono::steady_clock::duration period_from_secs(std::uint64_t secs) noexcept;
// `t` + `period`, saturating at the clock's last time point.
std::chrono::steady_clock::time_point tick_after(std::chrono::steady_clock::time_point t,
                                                 std::chrono::steady_clock::duration period) noexcept;

// The `update` command with its manifest location and service manager given: `check` reports
// only; otherwise check_and_apply with `force`. Returns the report text.
boost::asio::awaitable<expected<std::string, DaemonError>> update_with(const Updater& updater,
                                                                       std::shared_ptr<const ServiceManager> service,
                                                                       bool check, bool force);

}  // namespace ostrad::update
