/*
 * Builds the status, doctor and uninstall report texts from a configuration file, and carries out
 * the uninstall's removals. Each report loads the configuration on its own and falls back to a
 * shorter text, or to a fallback data directory, when it does not load. Uninstall checks every
 * existing target against the root and home directories first. It then removes each one through
 * lstat, O_NOFOLLOW opens and unlinkat on descriptors, so links are removed as entries rather than
 * followed. The coroutine entry points at the end wrap these builders.
 */
#include "commands/host_reports.hpp"

#include "common/identity.hpp"
#include "common/text.hpp"
#include "host/config.hpp"
#include "commands/owner.hpp"
#include "commands/preflight.hpp"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace ostrad {
namespace {

// Paths are shown in their display form: bytes that are not UTF-8 become replacement characters.
std::string display(const std::filesystem::path& p) { return utf8_lossy(p.native()); }

bool exists_following_links(const std::filesystem::path& p) {
    auto c_path = path_c_str(p);
    struct stat st{};
    return c_path && ::stat(*c_path, &st) == 0;
}

bool is_dev_relay(const Config& c) {
    return c.dev || c.relay_url.rfind("mock://", 0) == 0;
}

std::string identity_state(const std::filesystem::path& path) {
    if (!exists_following_links(path)) return "absent (" + display(path) + ")";
    auto identity = Identity::load(path);
    if (!identity) return "present but unreadable: " + identity.error().to_string();
    std::string fp = key_fingerprint(*identity);
    // At most the first 16 characters of the fingerprint are shown, and the full copy is wiped
    // once the line is built.
    std::string state = "present (fp " + fp.substr(0, 16) + ")";
    wipe_string(fp);
    return state;
}

// Removes every entry of the open directory `dirfd`, recursing into subdirectories through
// descriptors opened with O_NOFOLLOW so that a link swapped in never leads outside the tree.
expected<void, OsError> empty_directory(int dirfd) {
    // fdopendir takes over the descriptor it is given and closedir closes it, so it gets a
    // duplicate. dirfd stays open for the fstatat, openat and unlinkat calls, and for the caller
    // to close.
    const int dup_fd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) return unexpected(OsError::last());
    DIR* dir = ::fdopendir(dup_fd);
    if (dir == nullptr) {
        const auto err = OsError::last();
        ::close(dup_fd);
        return unexpected(err);
    }
    expected<void, OsError> result;
    // readdir returns null both at the end and on failure. errno is cleared before each call so
    // that the check after the loop can tell the two apart.
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st{};
        // Because a final link is not followed, a link to a directory is seen as a link and
        // unlinked, never descended into.
        if (::fstatat(dirfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            result = unexpected(OsError::last());
            break;
        }
        if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW makes the open fail if the entry was replaced by a link since fstatat,
            // which keeps the recursion under this descriptor.
            const int child = ::openat(dirfd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) {
                result = unexpected(OsError::last());
                break;
            }
            auto inner = empty_directory(child);
            ::close(child);
            if (!inner) {
                result = std::move(inner);
                break;
            }
            // A subdirectory is removed only once it has been emptied. The first failure anywhere
            // stops the walk, and entries removed so far stay removed.
            if (::unlinkat(dirfd, entry->d_name, AT_REMOVEDIR) != 0) {
                result = unexpected(OsError::last());
                break;
            }
        } else if (::unlinkat(dirfd, entry->d_name, 0) != 0) {
            result = unexpected(OsError::last());
            break;
        }
        errno = 0;
    }
    if (result && errno != 0) result = unexpected(OsError::last());
    ::closedir(dir);
    return result;
}

bool same_directory(const struct stat& st, const char* other) {
    struct stat o{};
    // A null or empty name never matches. Otherwise, a match needs a directory with the same
    // device and inode as st, whatever the spelling.
    return other != nullptr && other[0] != '\0' && ::stat(other, &o) == 0 && S_ISDIR(o.st_mode) &&
           o.st_dev == st.st_dev && o.st_ino == st.st_ino;
}

// The effective user's home directory from the user database, or empty.
std::string database_home() {
    std::vector<char> buf(16384);
    struct passwd pw{};
    struct passwd* found = nullptr;
    // Any lookup failure, including a 16384-byte buffer too small for the entry, gives an empty
    // string, which same_directory treats as no match.
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr)
        return {};
    return found->pw_dir;
}

}  // namespace

std::optional<std::string> removal_refusal(const std::filesystem::path& path) {
    auto c_path = path_c_str(path);
    struct stat st{};
    // What would be removed is the entry itself (a link stays a link), so it is looked up
    // without following a final link; any spelling of the same directory ("/.", "$HOME/x/..")
    // is the same device and inode.
    if (!c_path || ::lstat(*c_path, &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    if (same_directory(st, "/")) return "refusing to remove " + display(path) + ": it is the file-system root";
    // Both HOME and the user database are checked, so a changed HOME does not hide the account's
    // home directory.
    if (same_directory(st, std::getenv("HOME")) || same_directory(st, database_home().c_str()))
        return "refusing to remove " + display(path) + ": it is the home directory";
    return std::nullopt;
}

expected<void, OsError> remove_tree_nofollow(const std::filesystem::path& path) {
    auto c_path = path_c_str(path);
    if (!c_path) return unexpected(std::move(c_path).error());
    struct stat st{};
    if (::lstat(*c_path, &st) != 0) return unexpected(OsError::last());
    if (!S_ISDIR(st.st_mode)) {
        if (::unlink(*c_path) != 0) return unexpected(OsError::last());
        return {};
    }
    const int fd = ::open(*c_path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return unexpected(OsError::last());
    auto emptied = empty_directory(fd);
    ::close(fd);
    if (!emptied) return emptied;
    // The emptied directory is removed last. A failure while emptying it leaves it and its
    // remaining entries in place.
    if (::rmdir(*c_path) != 0) return unexpected(OsError::last());
    return {};
}

std::string build_status_report(const std::filesystem::path& config_path) {
    std::string out = "daemon daemon status\n";
    out += "  config:   " + display(config_path) + "\n";
    auto loaded = Config::load(config_path);
    // A configuration that does not load gives a three-line tail with the reason and the setup
    // hint, and nothing about identity or data.
    if (!loaded) {
        out += "  state:    not configured\n";
        out += "  reason:   " + loaded.error().to_string() + "\n";
        out += "  fix:      run `ostrad setup`\n";
        return out;
    }
    const Config& c = *loaded;
    out += "  state:    configured\n";
    out += "  owner:    " + (c.org ? owner_label(c.org->as_str()) : std::string("not enrolled")) + "\n";
    out += "  mode:     " + std::string(isolation_mode_name(c.mode)) + "\n";
    out += "  isolation: process backend - workspaces are NOT sandbox-isolated on this host\n";
    out += "  relay:    " + c.relay_url + "\n";
    out += "  identity: " + identity_state(c.identity_path) + "\n";
    out += "  data dir: " + display(c.data_dir) + "\n";
    return out;
}

DoctorReport build_doctor_report(const std::filesystem::path& config_path, bool plain) {
    // The preflight checks run here on the calling thread, before the configuration is read.
    const PreflightReport preflight = run_preflight();
    bool blocking = false;
    for (const auto& check : preflight.checks) blocking = blocking || check.verdict == Verdict::Fail;

    DoctorReport report;
    report.text = render_report(preflight.checks, plain) + "\n";
    bool state_ok = false;
    auto loaded = Config::load(config_path);
    if (!loaded) {
        report.text += "  config   FAIL - " + loaded.error().to_string() + "\n";
        report.text += "           fix: run `ostrad setup`\n";
    } else {
        const Config& c = *loaded;
        report.text += "  config   ok (" + display(config_path) + ")\n";
        if (exists_following_links(c.identity_path)) {
            report.text += "  identity ok (" + display(c.identity_path) + ")\n";
            state_ok = true;
        } else {
            report.text += "  identity missing (" + display(c.identity_path) + ") - run `ostrad enroll`\n";
        }
        if (is_dev_relay(c)) {
            report.text += "  tunnel   dev relay (" + c.relay_url + ") - in-process, no live handshake\n";
        } else {
            report.text += "  tunnel   " + c.relay_url + " - reachability ok; live auth handshake probe lands in M1\n";
        }
    }
    // One failed check, a configuration that does not load or an absent identity file makes ok
    // false.
    report.ok = !blocking && state_ok;
    return report;
}

expected<std::string, DaemonError> build_uninstall_report(const std::filesystem::path& config_path, bool yes,
                                                          bool dry_run, const DefaultDirs& fallback) {
    std::string out = dry_run ? "uninstall plan (dry-run \u2014 nothing will change):\n" : "uninstalling daemon:\n";
    auto loaded = Config::load(config_path);
    out += "  \u2022 unload + remove the launchd plist `io.corvane.ostrad` (run by the packaged uninstaller)\n";
    if (loaded && loaded->mode == IsolationMode::Kernel) {
        out += "  \u2022 kernel mode detected:\n";
        out += "      - unload qx_guard.ko (rmmod) and remove the DKMS source package\n";
        out += "      - remove the MOK key enrolled for module signing (mokutil --delete)\n";
        out += "      (these are described in M0; performed by the packaged uninstaller in M4)\n";
    }
    // The configuration file is always a target. A loadable configuration adds its identity and
    // data paths; otherwise the fallback data directory stands in.
    std::vector<std::filesystem::path> items{config_path};
    if (loaded) {
        items.push_back(loaded->identity_path);
        items.push_back(loaded->data_dir);
    } else {
        items.push_back(fallback.data_dir);
    }
    if (yes && !dry_run) {
        // A data directory set to "/" or to the home directory is a mistake in the file, not a
        // wish: refuse before anything at all is removed.
        for (const auto& item : items) {
            // Absent targets are not checked. A single refusal ends the command before any
            // removal, even of targets that would have passed.
            if (!exists_following_links(item)) continue;
            if (auto refusal = removal_refusal(item)) return unexpected(DaemonError::io(OsError::custom(*refusal)));
        }
    }
    // dry_run takes precedence over yes; without either, each existing target is only listed as
    // skipped.
    for (const auto& item : items) {
        if (!exists_following_links(item)) continue;
        if (dry_run) {
            out += "  \u2022 would remove " + display(item) + "\n";
        } else if (!yes) {
            out += "  \u2022 skipped " + display(item) + " (pass --yes to remove, or --dry-run to preview)\n";
        } else {
            // The first failed removal returns the error. Targets removed before it stay removed,
            // and the text built so far is dropped.
            if (auto removed = remove_tree_nofollow(item); !removed) return unexpected(DaemonError::io(removed.error()));
            out += "  \u2022 removed " + display(item) + "\n";
        }
    }
    if (yes && !dry_run) out += "  done. re-run `ostrad setup` to reinstall.\n";
    return out;
}

}  // namespace ostrad

// The command entry points of the three reports.
#include "commands/commands.hpp"
#include "cli/terminal.hpp"

namespace ostrad {

// Status never fails: problems with the configuration become lines of the report.
boost::asio::awaitable<CommandText> status_report(std::filesystem::path config) {
    co_return build_status_report(config);
}

boost::asio::awaitable<CommandDone> doctor_command(std::filesystem::path config) {
    // This form prints the report itself and fails afterwards when it is not ok, so the text
    // appears either way.
    const DoctorReport report = build_doctor_report(config, plain_output());
    (void)write_stdout(report.text);
    if (!report.ok) co_return unexpected(DaemonError::other("doctor found blocking issues (see report above)"));
    co_return CommandDone{};
}

boost::asio::awaitable<CommandText> uninstall_report(std::filesystem::path config, bool yes, bool dry_run) {
    co_return build_uninstall_report(config, yes, dry_run, default_dirs());
}

}  // namespace ostrad
