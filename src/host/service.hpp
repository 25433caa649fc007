// The host's service manager: the daemon runs as a launchd job. Enrollment installs the job and
// the self-update restarts it after a swap.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "common/errors.hpp"
#include "common/expected.hpp"

namespace ostrad {

using ServiceText = expected<std::string, DaemonError>;

// The daemon's interface to the host's service manager. Every result text is a one-line report
// for the user.
class ServiceManager {
public:
    virtual ~ServiceManager() = default;

    virtual std::string_view name() const = 0;
    // The job definition that `install` would write.
    virtual ServiceText render(const std::filesystem::path& exe,
                               const std::filesystem::path& config) const = 0;
    virtual ServiceText install(const std::filesystem::path& exe,
                                const std::filesystem::path& config) const = 0;
    virtual ServiceText uninstall() const = 0;
    virtual ServiceText restart() const = 0;
};

inline constexpr std::string_view LAUNCHD_LABEL = "io.corvane.ostrad";
inline constexpr std::string_view LAUNCHD_PLIST_NAME = "io.corvane.ostrad.plist";
inline constexpr std::string_view LAUNCHD_OUT_LOG = "ostrad.out.log";
inline constexpr std::string_view LAUNCHD_ERR_LOG = "ostrad.err.log";

// What the launchd paths depend on. `current()` reads the process (effective user id, HOME) each
// time it is called; tests build one by hand to aim the service at a temporary directory.
struct LaunchdHost {
    uid_t euid = 0;
    std::optional<std::string> home;  // HOME as the OS holds it; nullopt when unset
    // Where root's job definition goes.
    std::filesystem::path system_plist_dir = "/Library/LaunchDaemons";
    // Replaces the default data directory (where the job's log files go) when set.
    std::optional<std::filesystem::path> data_dir_override;

    static LaunchdHost current();

    // The default data directory of `default_dirs` for this user, unless overridden.
    std::filesystem::path data_dir() const;
    // The job definition's path: root's system folder, else HOME/Library/LaunchAgents; nothing
    // for an ordinary user without a (non-empty) HOME.
    std::optional<std::filesystem::path> plist_path() const;
    // "gui/{uid}/{label}" for an ordinary user, "system/{label}" for root.
    std::string service_target() const;
};

// The job's property list, byte for byte. Paths go in as text without XML escaping.
std::string launchd_plist(const std::filesystem::path& exe, const std::filesystem::path& config,
                          const std::filesystem::path& data_dir);

// The job definition's path for the current process.
std::optional<std::filesystem::path> launchd_plist_path();

// Runs whatever `launchctl` the PATH search finds with the daemon's own standard streams, and
// waits for that child (by its pid) to end. Blocks the calling thread.
expected<void, DaemonError> run_launchctl(const std::vector<std::string>& args);

// The argument list as it appears in launchctl error texts: ["load", "-w", "/p"].
std::string launchctl_args_text(const std::vector<std::string>& args);

class LaunchdService final : public ServiceManager {
public:
    // Recomputes the effective user id, HOME and default directories on every operation.
    LaunchdService() = default;
    // A fixed host, for tests.
    explicit LaunchdService(LaunchdHost host) : host_(std::move(host)) {}

    std::string_view name() const override;
    ServiceText render(const std::filesystem::path& exe,
                       const std::filesystem::path& config) const override;
    ServiceText install(const std::filesystem::path& exe,
                        const std::filesystem::path& config) const override;
    ServiceText uninstall() const override;
    ServiceText restart() const override;

private:
    LaunchdHost host() const { return host_ ? *host_ : LaunchdHost::current(); }

    std::optional<LaunchdHost> host_;
};

}  // namespace ostrad
