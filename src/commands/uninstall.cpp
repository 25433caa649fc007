#include "commands/uninstall.hpp"

#include "commands/commands.hpp"
#include "commands/detail/paths.hpp"
#include "host/config.hpp"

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

// Removes every entry of the open directory `dirfd`, recursing into subdirectories through
// descriptors opened with O_NOFOLLOW so that a link swapped in never leads outside the tree.
expected<void, OsError> empty_directory(int dirfd) {
    const int dup_fd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) return unexpected(OsError::last());
    DIR* dir = ::fdopendir(dup_fd);
    if (dir == nullptr) {
        const auto err = OsError::last();
        ::close(dup_fd);
        return unexpected(err);
    }
    expected<void, OsError> result;
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st{};
        if (::fstatat(dirfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            result = unexpected(OsError::last());
            break;
        }
        if (S_ISDIR(st.st_mode)) {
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

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `other` names (following links) the directory `st` describes.
bool same_directory(const struct stat& st, const std::filesystem::path& other) {
    auto c_path = path_c_str(other);
    struct stat o{};
    return c_path && !other.empty() && ::stat(*c_path, &o) == 0 && S_ISDIR(o.st_mode) && same_file(st, o);
}

// The home directory in a user database entry, or empty.
std::string entry_home(int rc, const struct passwd* found) {
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return {};
    return found->pw_dir;
}

std::string home_of_uid(uid_t uid) {
    std::vector<char> buf(16384);
    struct passwd pw{};
    struct passwd* found = nullptr;
    const int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    return entry_home(rc, found);
}

std::string home_of_user(const char* name) {
    std::vector<char> buf(16384);
    struct passwd pw{};
    struct passwd* found = nullptr;
    const int rc = ::getpwnam_r(name, &pw, buf.data(), buf.size(), &found);
    return entry_home(rc, found);
}

// Every home directory that uninstall must never remove: HOME, the effective user's entry in the
// user database and, under sudo, the invoking user's (by name and by id).
std::vector<std::filesystem::path> protected_homes() {
    std::vector<std::filesystem::path> homes;
    auto add = [&](const std::string& home) {
        if (!home.empty()) homes.emplace_back(home);
    };
    if (const char* home = std::getenv("HOME")) add(home);
    add(home_of_uid(::geteuid()));
    if (const char* user = std::getenv("SUDO_USER"); user != nullptr && user[0] != '\0') add(home_of_user(user));
    if (const char* uid = std::getenv("SUDO_UID"); uid != nullptr && uid[0] != '\0') {
        char* end = nullptr;
        errno = 0;
        const unsigned long n = std::strtoul(uid, &end, 10);
        if (errno == 0 && *end == '\0' && uid[0] != '-' && n <= static_cast<unsigned long>(static_cast<uid_t>(-1)))
            add(home_of_uid(static_cast<uid_t>(n)));
    }
    return homes;
}

// The directories above `home`, from its parent up to the root (excluded): those of its lexically
// normalised absolute form and, when it exists, those of its resolved form, so that a home reached
// through a link or a ".." is covered both where it is written and where it really lies.
std::vector<std::filesystem::path> directories_above(const std::filesystem::path& home) {
    std::vector<std::filesystem::path> out;
    auto add_parents = [&](std::filesystem::path p) {
        while (p.has_relative_path()) {
            p = p.parent_path();
            if (p.has_relative_path()) out.push_back(p);
        }
    };
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(home, ec);
    if (!ec) add_parents(entry_path(absolute.lexically_normal()));
    if (auto c_path = path_c_str(home)) {
        if (char* real = ::realpath(*c_path, nullptr)) {
            add_parents(std::filesystem::path(real));
            std::free(real);
        }
    }
    return out;
}

}  // namespace

std::filesystem::path entry_path(const std::filesystem::path& path) {
    const std::string& text = path.native();
    std::string out;
    if (!text.empty() && text.front() == '/') out = "/";
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view part(text.data() + start, end - start);
        if (!part.empty() && part != ".") {
            if (!out.empty() && out.back() != '/') out += '/';
            out += part;
        }
        start = end + 1;
    }
    if (out.empty()) out = text.empty() ? "" : ".";
    return out;
}

std::optional<std::string> removal_refusal(const std::filesystem::path& path) {
    // What would be removed is the entry itself (a link stays a link), so it is looked up without
    // following a final link, under the name entry_path gives it; any spelling of the same
    // directory ("/.", "$HOME/x/..", a link on the way) is the same device and inode.
    const std::filesystem::path entry = entry_path(path);
    auto c_path = path_c_str(entry);
    struct stat st{};
    if (!c_path || ::lstat(*c_path, &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    const std::string refusing = "refusing to remove " + display_path(path) + ": ";
    if (same_directory(st, "/")) return refusing + "it is the file-system root";
    const auto homes = protected_homes();
    for (const auto& home : homes) {
        if (same_directory(st, home)) return refusing + "it is the home directory";
    }
    for (const auto& home : homes) {
        for (const auto& above : directories_above(home)) {
            if (same_directory(st, above)) return refusing + "it contains the home directory " + display_path(home);
        }
    }
    return std::nullopt;
}

expected<void, OsError> remove_tree_nofollow(const std::filesystem::path& path) {
    const std::filesystem::path entry = entry_path(path);
    auto c_path = path_c_str(entry);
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
    if (::rmdir(*c_path) != 0) return unexpected(OsError::last());
    return {};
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
    std::vector<std::filesystem::path> items{config_path};
    if (loaded) {
        items.push_back(loaded->identity_path);
        items.push_back(loaded->data_dir);
    } else {
        items.push_back(fallback.data_dir);
    }
    if (yes && !dry_run) {
        // A path set to "/", to a home directory or to a directory above one is a mistake in the
        // file, not a wish: refuse before anything at all is removed.
        for (const auto& item : items) {
            if (!exists_following_links(item)) continue;
            if (auto refusal = removal_refusal(item)) return unexpected(DaemonError::io(OsError::custom(*refusal)));
        }
    }
    for (const auto& item : items) {
        if (!exists_following_links(item)) continue;
        if (dry_run) {
            out += "  \u2022 would remove " + display_path(item) + "\n";
        } else if (!yes) {
            out += "  \u2022 skipped " + display_path(item) + " (pass --yes to remove, or --dry-run to preview)\n";
        } else {
            if (auto removed = remove_tree_nofollow(item); !removed) return unexpected(DaemonError::io(removed.error()));
            out += "  \u2022 removed " + display_path(item) + "\n";
        }
    }
    if (yes && !dry_run) out += "  done. re-run `ostrad setup` to reinstall.\n";
    return out;
}

boost::asio::awaitable<console::CommandResult> uninstall_report(std::filesystem::path config,
                                                               console::UninstallArgs args) {
    co_return console::as_report(build_uninstall_report(config, args.yes, args.dry_run, default_dirs()));
}

}  // namespace ostrad
