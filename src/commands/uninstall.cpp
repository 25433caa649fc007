#include "commands/uninstall.hpp"

#include "commands/commands.hpp"
#include "commands/detail/paths.hpp"
#include "common/platform.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "host/config.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrad {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Symbolic links followed on the way to one item at most (the system's own limit).
constexpr int kMaxLinks = 40;

// The system's own folders: refused as data directories, and so is every directory above one.
// Those missing on this system are skipped; each is compared by what it really is (device and
// inode), so a link or a bind mount elsewhere is refused as well.
constexpr const char* kSystemFolders[] = {
    "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/usr", "/usr/bin", "/usr/sbin", "/usr/lib",
    "/usr/libexec", "/usr/local", "/usr/share", "/etc", "/var", "/var/lib", "/var/log", "/var/db", "/var/tmp",
    "/tmp", "/opt", "/srv", "/home", "/root", "/boot", "/dev", "/proc", "/sys", "/run", "/mnt", "/media",
    "/snap", "/Users", "/Library", "/Library/Application Support", "/System", "/Applications", "/Volumes",
    "/Network", "/cores", "/private", "/private/etc", "/private/var", "/private/tmp",
};

using FileId = std::pair<dev_t, ino_t>;
FileId id_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

OsError refusal(const std::filesystem::path& item, std::string_view why) {
    return OsError::custom("refusing to remove " + display_path(item) + ": " + std::string(why));
}

// A failure of the system on `what` (a path as shown), keeping its errno.
OsError failure_on(std::string_view what, int err) { return OsError{err, std::string(what) + ": " + os_error_text(err)}; }

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
    return out;
}

// ---- what is never removed ------------------------------------------------------------------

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

// The invoking user's home directories: HOME, the effective user's entry in the user database and,
// under sudo, the invoking user's (by name and by id).
std::vector<std::string> own_homes() {
    std::vector<std::string> homes;
    if (const char* home = std::getenv("HOME")) homes.emplace_back(home);
    homes.push_back(home_of_uid(::geteuid()));
    if (const char* user = std::getenv("SUDO_USER"); user != nullptr && user[0] != '\0')
        homes.push_back(home_of_user(user));
    if (const char* uid = std::getenv("SUDO_UID"); uid != nullptr && uid[0] != '\0') {
        char* end = nullptr;
        errno = 0;
        const unsigned long n = std::strtoul(uid, &end, 10);
        if (errno == 0 && *end == '\0' && uid[0] != '-' && n <= static_cast<unsigned long>(static_cast<uid_t>(-1)))
            homes.push_back(home_of_uid(static_cast<uid_t>(n)));
    }
    return homes;
}

// Every account of the user database, as (name, home directory).
std::vector<std::pair<std::string, std::string>> accounts() {
    std::vector<std::pair<std::string, std::string>> out;
    ::setpwent();
    while (const struct passwd* pw = ::getpwent()) {
        if (pw->pw_name != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] != '\0') out.emplace_back(pw->pw_name, pw->pw_dir);
    }
    ::endpwent();
    return out;
}

// The directories that uninstall never removes, by device and inode, each with the reason it
// gives: the directories named, then those above them. A directory named is judged by its own
// reason before any "contains" reason of a directory below it.
class ProtectedDirs {
public:
    ProtectedDirs() {
        add("/", "it is the file-system root", "");
        for (const auto& home : own_homes())
            add(home, "it is the home directory", "it contains the home directory " + display_path(home));
        for (const auto& [name, home] : accounts()) {
            add(home, "it is the home directory of " + escape_control(name),
                "it contains the home directory " + display_path(home));
        }
        for (const char* folder : kSystemFolders)
            add(folder, "it is a system folder", "it contains the system folder " + std::string(folder));
        if (auto exe = platform::executable_path(); exe && exe->has_relative_path()) {
            const std::string why = "it contains this program's executable " + display_path(*exe);
            add(exe->parent_path(), why, why);
        }
    }

    std::optional<std::string> why(const struct stat& st) const {
        for (const auto* list : {&named_, &above_}) {
            for (const auto& [id, why] : *list) {
                if (id == id_of(st)) return why;
            }
        }
        return std::nullopt;
    }

private:
    // `dir` as what it really is (links followed) and, when it is a link, the link itself
    // (removing "/bin" or macOS's "/var", links both, breaks the system as much as removing what
    // they point to); then every directory above its real path, and every entry above it as
    // written (a link among them).
    void add(const std::filesystem::path& dir, const std::string& is, const std::string& contains) {
        auto c_path = path_c_str(dir);
        struct stat st{};
        if (dir.empty() || !dir.is_absolute() || !c_path || ::stat(*c_path, &st) != 0 || !S_ISDIR(st.st_mode)) return;
        record(named_, st, is);
        if (::lstat(*c_path, &st) == 0 && S_ISLNK(st.st_mode)) record(named_, st, is);
        std::filesystem::path written = dir.lexically_normal();
        while (written.has_relative_path()) {
            written = written.parent_path();
            if (::lstat(written.c_str(), &st) == 0) record(above_, st, contains);
        }
        char* real = ::realpath(*c_path, nullptr);
        if (real == nullptr) return;
        std::filesystem::path p(real);
        std::free(real);
        while (p.has_relative_path()) {
            p = p.parent_path();
            if (::stat(p.c_str(), &st) == 0) record(above_, st, contains);
        }
    }

    static void record(std::vector<std::pair<FileId, std::string>>& list, const struct stat& st, const std::string& why) {
        for (const auto& entry : list) {
            if (entry.first == id_of(st)) return;
        }
        list.emplace_back(id_of(st), why);
    }

    std::vector<std::pair<FileId, std::string>> named_;
    std::vector<std::pair<FileId, std::string>> above_;
};

// ---- opening an item ------------------------------------------------------------------------

// Whether a symbolic link met on the way to an item may be followed: only one that nobody but
// root and this user can have put there or can change. It belongs to one of them, in a directory
// of one of them that nobody else may write to (or, sticky, where nobody else may replace what is
// not theirs).
bool trusted_link(int dirfd, const struct stat& link) {
    struct stat dir{};
    if (::fstat(dirfd, &dir) != 0) return false;
    const uid_t me = ::geteuid();
    const auto ours = [me](uid_t uid) { return uid == 0 || uid == me; };
    return ours(link.st_uid) && ours(dir.st_uid) &&
           ((dir.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (dir.st_mode & S_ISVTX) != 0);
}

expected<std::string, int> read_link_at(int dirfd, const std::string& name) {
    std::string buf(256, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(dirfd, name.c_str(), buf.data(), buf.size());
        if (n < 0) return unexpected(errno);
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

// Puts the components of `path` in front of `rest`, in order, without the empty ones and ".":
// a trailing "/" or "/." names the entry itself, never what a link there points to.
void prepend_components(std::deque<std::string>& rest, std::string_view path) {
    std::vector<std::string> parts;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (!part.empty() && part != ".") parts.emplace_back(part);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    }
    rest.insert(rest.begin(), parts.begin(), parts.end());
}

// An item opened for judging and removal: the directory that holds its entry, held open, and the
// entry's name there; or "/" itself.
struct OpenedItem {
    bool exists = false;
    bool is_root = false;
    UniqueFd parent;
    std::string name;
    struct stat st{};  // the entry, not followed
    UniqueFd dir;      // the entry when it is a directory, once judged (and "/" from the start)
};

// Opens the entry that `item` names, component by component from "/", never following a link on
// the way unless trusted_link allows it, and never following the entry itself. Not existing (any
// more) is no error: `exists` is false then.
expected<OpenedItem, OsError> open_item(const std::filesystem::path& item) {
    auto c_path = path_c_str(item);
    if (!c_path) return unexpected(std::move(c_path).error());
    std::string text = item.native();
    if (text.empty()) return OpenedItem{};
    if (text.front() != '/') {
        std::error_code ec;
        const std::filesystem::path cwd = std::filesystem::current_path(ec);
        if (ec) return unexpected(failure_on(display_path(item), ec.value()));
        text = cwd.native() + "/" + text;
    }
    std::deque<std::string> rest;
    prepend_components(rest, text);

    std::vector<UniqueFd> held;      // "/", then each directory on the way
    std::vector<std::string> names;  // names[i]: the name of held[i + 1] in held[i]
    held.emplace_back(::open("/", kDirFlags));
    if (!held.back()) return unexpected(failure_on("/", errno));
    const auto walked = [&](const std::string& next) {
        std::string p;
        for (const auto& n : names) p += "/" + n;
        return utf8_lossy(p + "/" + next);
    };
    int links = 0;
    std::optional<std::string> last;
    while (!rest.empty()) {
        std::string part = std::move(rest.front());
        rest.pop_front();
        if (part == "..") {
            // Physical, as the system would go: no link was taken to get here unless trusted.
            if (held.size() > 1) {
                held.pop_back();
                names.pop_back();
            }
            continue;
        }
        if (rest.empty()) {
            last = std::move(part);
            break;
        }
        const int here = held.back().get();
        UniqueFd next(::openat(here, part.c_str(), kDirFlags));
        if (!next) {
            const int err = errno;
            struct stat st{};
            if ((err == ELOOP || err == ENOTDIR) && ::fstatat(here, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode)) {
                if (!trusted_link(here, st)) {
                    return unexpected(refusal(item, "it is reached through the symbolic link " + walked(part) +
                                                        ", which another user may change"));
                }
                if (++links > kMaxLinks) return unexpected(failure_on(display_path(item), ELOOP));
                auto target = read_link_at(here, part);
                if (!target && target.error() == ENOENT) return OpenedItem{};
                if (!target) return unexpected(failure_on(walked(part), target.error()));
                if (target->starts_with('/')) {
                    held.resize(1);
                    names.clear();
                }
                prepend_components(rest, *target);
                continue;
            }
            if (err == ENOENT) return OpenedItem{};
            return unexpected(failure_on(walked(part), err));
        }
        held.push_back(std::move(next));
        names.push_back(std::move(part));
    }

    OpenedItem out;
    if (!last) {
        if (names.empty()) {  // "/" itself
            out.exists = out.is_root = true;
            out.dir = std::move(held.front());
            if (::fstat(out.dir.get(), &out.st) != 0) return unexpected(failure_on("/", errno));
            return out;
        }
        // The path ended in "..": the entry is the directory reached, by its name in its parent.
        last = std::move(names.back());
        names.pop_back();
        held.pop_back();
    }
    out.parent = std::move(held.back());
    out.name = std::move(*last);
    if (::fstatat(out.parent.get(), out.name.c_str(), &out.st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return OpenedItem{};
        return unexpected(failure_on(display_path(item), errno));
    }
    out.exists = true;
    return out;
}

// ---- walking a tree -------------------------------------------------------------------------

// A walk of the tree below a directory held open: looking only (for the mount points it holds),
// or removing.
struct Walk {
    bool remove = false;
    std::string shown;                // the entry being walked, as shown
    std::vector<std::string> mounts;  // the mount points met, as shown
};

expected<bool, OsError> walk_directory(int dirfd, Walk& w);

// One entry of a walk, never followed and never entered when it is another mount. True when it is
// kept: a mount point, or a directory that holds one.
expected<bool, OsError> walk_entry(int dirfd, const char* name, Walk& w) {
    struct stat st{};
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return false;
        return unexpected(failure_on(w.shown, errno));
    }
    if (S_ISDIR(st.st_mode)) {
        UniqueFd child(platform::open_directory_same_mount(dirfd, name));
        if (!child) {
            if (errno == ENOENT) return false;
            if (errno != EXDEV) return unexpected(failure_on(w.shown, errno));
            w.mounts.push_back(w.shown);
            return true;
        }
        auto inner = walk_directory(child.get(), w);
        if (!inner || *inner || !w.remove) return inner;
        if (::unlinkat(dirfd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return unexpected(failure_on(w.shown, errno));
        return false;
    }
    if (!w.remove) {
        // A file can be a mount point too (a bind mount of a file).
        const int mounted = platform::is_mount_point(dirfd, name);
        if (mounted < 0 && errno != ENOENT) return unexpected(failure_on(w.shown, errno));
        if (mounted > 0) w.mounts.push_back(w.shown);
        return mounted > 0;
    }
    if (::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT) return false;
    const int err = errno;
    if (err == EBUSY && platform::is_mount_point(dirfd, name) == 1) {
        w.mounts.push_back(w.shown);
        return true;
    }
    return unexpected(failure_on(w.shown, err));
}

// Walks every entry of the directory `dirfd` (from its first entry, whoever read it before).
// True when something was kept.
expected<bool, OsError> walk_directory(int dirfd, Walk& w) {
    const int dup_fd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) return unexpected(failure_on(w.shown, errno));
    DIR* dir = ::fdopendir(dup_fd);
    if (dir == nullptr) {
        const int err = errno;
        ::close(dup_fd);
        return unexpected(failure_on(w.shown, err));
    }
    struct Closer {
        DIR* d;
        ~Closer() { ::closedir(d); }
    } closer{dir};
    ::rewinddir(dir);  // the duplicate shares its position with every other copy of the descriptor

    const std::size_t shown_size = w.shown.size();
    bool kept = false;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) return unexpected(failure_on(w.shown, errno));
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        // The names inside come from whatever wrote there: escaped for the terminal.
        w.shown += '/';
        w.shown += escape_control(name);
        auto step = walk_entry(dirfd, entry->d_name, w);
        w.shown.resize(shown_size);
        if (!step) return step;
        kept = kept || *step;
    }
    return kept;
}

// ---- judging and removing -------------------------------------------------------------------

// Why the entry of `item`, opened as `it` (a data directory, or a link in any item's place), must
// not be removed; nothing when it may be. A directory that may be is opened here, for good: never
// across a mount point, and checked to hold none.
std::optional<OsError> judge_entry(const std::filesystem::path& item, OpenedItem& it,
                                   const ProtectedDirs& protected_dirs) {
    if (!it.exists) return std::nullopt;
    if (it.is_root) return refusal(item, "it is the file-system root");
    // Judged on what the walk found, before it is opened (another user's home may not open): a
    // link as itself, since removing it leaves what it points to; a file never matches.
    if (auto why = protected_dirs.why(it.st)) return refusal(item, *why);
    if (!S_ISDIR(it.st.st_mode)) return std::nullopt;
    const int fd = platform::open_directory_same_mount(it.parent.get(), it.name.c_str());
    if (fd < 0) {
        if (errno == EXDEV) return refusal(item, "it is a mount point; unmount it first");
        return failure_on(display_path(item), errno);
    }
    it.dir.reset(fd);
    struct stat opened{};
    if (::fstat(fd, &opened) != 0) return failure_on(display_path(item), errno);
    if (id_of(opened) != id_of(it.st)) return refusal(item, "it was replaced while it was being judged");
    Walk scan{.remove = false, .shown = display_path(item), .mounts = {}};
    auto walked = walk_directory(fd, scan);
    if (!walked) return walked.error();
    if (*walked) {
        std::sort(scan.mounts.begin(), scan.mounts.end());
        return refusal(item, "it holds mount points, which uninstall never crosses: " + joined(scan.mounts) +
                                 "; unmount them first");
    }
    return std::nullopt;
}

// Removes the entry of an opened item relative to its parent: a directory with everything below
// it (`tree`), anything else as itself. A configuration or key item is never a directory here.
expected<void, OsError> remove_item(const std::filesystem::path& item, const OpenedItem& it) {
    const std::string shown = display_path(item);
    if (!S_ISDIR(it.st.st_mode)) {
        // Flag 0: a directory put there meanwhile is refused by the system itself.
        if (::unlinkat(it.parent.get(), it.name.c_str(), 0) != 0 && errno != ENOENT)
            return unexpected(failure_on(shown, errno));
        return {};
    }
    Walk w{.remove = true, .shown = shown, .mounts = {}};
    auto walked = walk_directory(it.dir.get(), w);
    if (!walked) return unexpected(walked.error());
    if (*walked) {
        return unexpected(OsError::custom("could not remove " + shown +
                                          " completely: mount points inside it were left in place: " +
                                          joined(w.mounts)));
    }
    // Only the directory just emptied, not one put in its place meanwhile.
    struct stat now{};
    if (::fstatat(it.parent.get(), it.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return unexpected(failure_on(shown, errno));
    }
    if (id_of(now) != id_of(it.st))
        return unexpected(OsError::custom("could not remove " + shown + ": it was replaced while it was being removed"));
    if (::unlinkat(it.parent.get(), it.name.c_str(), AT_REMOVEDIR) != 0) return unexpected(failure_on(shown, errno));
    return {};
}

struct Item {
    std::filesystem::path path;
    bool data_dir = false;  // else a file: the configuration or the key
    OpenedItem opened;
};

}  // namespace

std::optional<std::string> removal_refusal(const std::filesystem::path& path) {
    if (!exists_following_links(path)) return std::nullopt;
    auto opened = open_item(path);
    if (!opened) return opened.error().text;
    if (auto refused = judge_entry(path, *opened, ProtectedDirs())) return refused->text;
    return std::nullopt;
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
    std::vector<Item> items;
    items.push_back(Item{config_path, false, {}});
    if (loaded) {
        items.push_back(Item{loaded->identity_path, false, {}});
        items.push_back(Item{loaded->data_dir, true, {}});
    } else {
        items.push_back(Item{fallback.data_dir, true, {}});
    }

    // Every item is opened and judged before anything is removed, whatever the flags: the plan
    // and the listing show the refusals that the real run meets, and a refusal stops the real run
    // before it removes anything. The descriptors opened here are the ones removed through.
    std::optional<ProtectedDirs> protected_dirs;
    for (auto& item : items) {
        if (!exists_following_links(item.path)) continue;
        auto opened = open_item(item.path);
        if (!opened) return unexpected(DaemonError::io(std::move(opened).error()));
        item.opened = std::move(*opened);
        OpenedItem& it = item.opened;
        if (!it.exists) continue;
        if (!item.data_dir && (it.is_root || S_ISDIR(it.st.st_mode)))
            return unexpected(DaemonError::io(refusal(item.path, "it is a directory, not a file")));
        if (S_ISREG(it.st.st_mode)) continue;
        if (!protected_dirs) protected_dirs.emplace();
        if (auto refused = judge_entry(item.path, it, *protected_dirs))
            return unexpected(DaemonError::io(std::move(*refused)));
    }

    for (const auto& item : items) {
        if (!item.opened.exists) continue;
        if (dry_run) {
            out += "  \u2022 would remove " + display_path(item.path) + "\n";
        } else if (!yes) {
            out += "  \u2022 skipped " + display_path(item.path) + " (pass --yes to remove, or --dry-run to preview)\n";
        } else {
            if (auto removed = remove_item(item.path, item.opened); !removed)
                return unexpected(DaemonError::io(std::move(removed).error()));
            out += "  \u2022 removed " + display_path(item.path) + "\n";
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
