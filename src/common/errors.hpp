// The errors that the daemon's layers share, the default directories, and the small constants
// every component needs.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include <ostrad/deploy_settings.hpp>

#include "common/expected.hpp"

namespace ostrad {

// The version of this build: printed by the command line, sent at enrollment, in heartbeats and
// health replies, and compared by the updater.
inline constexpr std::string_view DAEMON_VERSION = "0.1.0";

// The fixed beginning of every enrollment token the control plane mints.
inline constexpr std::string_view TOKEN_PREFIX = deploy::kTokenPrefix;

// An operating-system error as a value: the errno and its one-line text.
struct OsError {
    int code = 0;
    std::string text;  // as os_error_text(code), or a fixed text for errors without an errno

    static OsError from_errno(int err);
    static OsError last();  // from the current errno
    static OsError custom(std::string text);
};

// A path as the C string that system calls take. Every such call would cut the path at a NUL
// byte and act on another file than the one named (its parent directory, say), so a path that
// holds one is refused with EINVAL. The pointer lives as long as `path` is unchanged.
expected<const char*, OsError> path_c_str(const std::filesystem::path& path);

class DaemonError {
public:
    enum class Kind { Config, AlreadyRunning, Io, Other };

    // Every operating-system error converts to DaemonError::Io.
    DaemonError(OsError err) : DaemonError(io(std::move(err))) {}

    static DaemonError config(std::string message);
    static DaemonError already_running();
    static DaemonError io(OsError err);
    static DaemonError io_errno(int err) { return io(OsError::from_errno(err)); }
    // A message with an ordered chain of causes (their one-line texts), shown only in the
    // alternate form.
    static DaemonError other(std::string message, std::vector<std::string> causes = {});

    Kind kind() const noexcept { return kind_; }
    // The message of Config and Other; the OS error text of Io; empty for AlreadyRunning.
    const std::string& message() const noexcept { return text_; }
    int os_code() const noexcept { return os_code_; }
    const std::vector<std::string>& causes() const noexcept { return causes_; }

    // The normal one-line form.
    std::string to_string() const;
    // The alternate form: for Other, the message then ": " and each cause in chain order.
    std::string to_string_alt() const;

private:
    DaemonError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
    int os_code_ = 0;
    std::vector<std::string> causes_;
};

class LogError {
public:
    enum class Kind { Io, Serialization, AlreadyInitialized };

    static LogError io(OsError err);
    static LogError serialization(std::string message);
    static LogError already_initialized();

    Kind kind() const noexcept { return kind_; }
    std::string to_string() const;

private:
    LogError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
};

enum class IsolationMode { Userspace, Kernel };

// "userspace" / "kernel": the form in files, on the command line and on the wire.
std::string_view isolation_mode_word(IsolationMode mode) noexcept;
// "Userspace" / "Kernel": the display form (status report, setup, log fields).
std::string_view isolation_mode_name(IsolationMode mode) noexcept;

struct DefaultDirs {
    std::filesystem::path config_dir;
    std::filesystem::path data_dir;
};

// The configuration and data directories, computed afresh on each call; nothing is created.
DefaultDirs default_dirs();
// The same rule with the effective user id and HOME given (HOME null when unset).
DefaultDirs default_dirs_for(uid_t euid, const char* home);
// "config.toml" in the configuration directory; computed on first use and kept for the process.
const std::filesystem::path& default_config_path();

}  // namespace ostrad
