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

// The system's folders whose whole insides are the system's: nothing inside one, at any depth, is
// a data directory, but for what lies inside an exception. Each folder of "/" whose name begins
// with "lib" is one as well.
constexpr const char* kSystemTrees[] = {"/usr", "/etc", "/bin", "/sbin", "/boot", "/dev", "/proc", "/sys", "/System",
                                        "/private/etc"};
constexpr const char* kSystemTreeExceptions[] = {"/usr/local"};
// The system's folders whose own entries are system folders too (/var/spool, /var/lib), while what
// lies below those is not (/var/lib/<name>).
constexpr const char* kSystemParents[] = {"/var", "/private/var"};

using FileId = std::pair<dev_t, ino_t>;
FileId id_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// Raw paths as one list for the terminal, joined with ", ": an item with a space, a quote, a
// backslash or a character that would be escaped is quoted, so that none can read as two, or as
// the end of the list.
std::string joined(const std::vector<std::string>& raw_items) {
    std::string out;
    for (const auto& p : raw_items) out += (out.empty() ? "" : ", ") + quote_if_needed(p);
    return out;
}

// `item` is shown already.
OsError refusal(const std::string& item, std::string_view why) {
    return OsError::custom("refusing to remove " + item + ": " + std::string(why));
}

// A failure of the system on `what` (a path as shown), keeping its errno.
OsError failure_on(std::string_view what, int err) { return OsError{err, std::string(what) + ": " + os_error_text(err)}; }

// Where the system offers no way to tell a mount point from a folder (openat2, statx's mount
// mark, a mount id): nothing is crossed on a guess.
OsError cannot_tell(const std::string& item, const std::string& entry) {
    return refusal(item, "this system cannot tell whether " + entry +
                             " is a mount point (it has neither openat2 nor statx's mount-root mark, and no mount "
                             "id from name_to_handle_at or /proc/self/fdinfo), and uninstall never crosses one");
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
// gives: the directories named, then those above them; and, for a data directory, the system's
// folders that nothing inside may be one. A directory named is judged by its own reason before
// any "contains" reason of a directory below it.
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
        for (const char* tree : kSystemTrees) add_folder(trees_, tree);
        if (DIR* root = ::opendir("/")) {
            while (const dirent* e = ::readdir(root)) {
                if (std::string_view(e->d_name).starts_with("lib")) add_folder(trees_, "/" + std::string(e->d_name));
            }
            ::closedir(root);
        }
        for (const char* folder : kSystemTreeExceptions) add_folder(exceptions_, folder);
        for (const char* folder : kSystemParents) add_folder(parents_, folder);
    }

    // Why the entry whose status is `st` is never removed, whatever the item.
    std::optional<std::string> why(const struct stat& st) const {
        for (const auto* list : {&named_, &above_}) {
            for (const auto& [id, why] : *list) {
                if (id == id_of(st)) return why;
            }
        }
        return std::nullopt;
    }

    // Why an entry inside the directories `above` ("/" first, the one that holds it last) is no
    // data directory: it is an entry of a folder whose entries are all the system's, or it lies
    // inside a system folder (named by the outermost), unless inside an exception below that.
    std::optional<std::string> why_inside(const std::vector<FileId>& above) const {
        const auto find = [](const std::vector<std::pair<FileId, std::string>>& list, const FileId& id) {
            return std::find_if(list.begin(), list.end(), [&](const auto& entry) { return entry.first == id; });
        };
        if (!above.empty() && find(parents_, above.back()) != parents_.end()) return "it is a system folder";
        const std::string* tree = nullptr;
        for (const auto& dir : above) {
            if (tree == nullptr) {
                if (auto found = find(trees_, dir); found != trees_.end()) tree = &found->second;
            } else if (find(exceptions_, dir) != exceptions_.end()) {
                tree = nullptr;
            }
        }
        if (tree == nullptr) return std::nullopt;
        return "it is inside the system folder " + *tree;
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

    // A folder of the system by what it really is (links followed), under the name given.
    static void add_folder(std::vector<std::pair<FileId, std::string>>& list, const std::string& folder) {
        struct stat st{};
        if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) record(list, st, folder);
    }

    static void record(std::vector<std::pair<FileId, std::string>>& list, const struct stat& st, const std::string& why) {
        for (const auto& entry : list) {
            if (entry.first == id_of(st)) return;
        }
        list.emplace_back(id_of(st), why);
    }

    std::vector<std::pair<FileId, std::string>> named_;
    std::vector<std::pair<FileId, std::string>> above_;
    std::vector<std::pair<FileId, std::string>> trees_;       // by the folder's name
    std::vector<std::pair<FileId, std::string>> exceptions_;  // likewise
    std::vector<std::pair<FileId, std::string>> parents_;     // likewise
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

// An item opened for judging and removal: the directory that holds its entry, held open for
// search, and the entry's name there; or "/" itself.
struct OpenedItem {
    bool exists = false;
    bool is_root = false;
    UniqueFd parent;
    std::string name;
    struct stat st{};          // the entry, not followed
    UniqueFd dir;              // the entry when it is a directory, once judged (and "/" from the start)
    std::vector<FileId> above;  // the directories that hold the entry: "/" first, `parent` last
};

// The directory that `here` (a directory of the walk) is in, by "..", when it is `expected`
// (device and inode): a rename may have put `here` elsewhere meanwhile. The descriptor, or an
// errno; EXDEV when ".." is another directory.
expected<UniqueFd, int> climb(int here, const FileId& expected) {
    UniqueFd up(platform::open_directory_for_search(here, ".."));
    struct stat st{};
    if (!up || ::fstat(up.get(), &st) != 0) return unexpected(errno);
    if (id_of(st) != expected) return unexpected(EXDEV);
    return up;
}

// Opens the entry that `item` names, component by component from "/", never following a link on
// the way unless trusted_link allows it, and never following the entry itself. The directories
// on the way are opened for search only, one at a time: ".." climbs back from the one held, to
// the directory it was reached from. Not existing (any more) is no error: `exists` is false then.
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

    UniqueFd here;                   // the directory reached
    std::vector<FileId> ids;         // "/", then each directory on the way to `here`
    std::vector<std::string> names;  // names[i]: the name of ids[i + 1] in ids[i]
    const auto walked = [&](const std::string& next) {
        std::string p;
        for (const auto& n : names) p += "/" + n;
        return display_path_text(p + "/" + next);
    };
    const auto at_root = [&]() -> std::optional<OsError> {
        here.reset(platform::open_directory_for_search(AT_FDCWD, "/"));
        struct stat st{};
        if (!here || ::fstat(here.get(), &st) != 0) return failure_on("/", errno);
        ids.assign(1, id_of(st));
        names.clear();
        return std::nullopt;
    };
    // One step up, physical, as the system would go: no link was taken to get here unless trusted.
    const auto up = [&]() -> std::optional<OsError> {
        auto parent = climb(here.get(), ids[ids.size() - 2]);
        if (!parent && parent.error() == EXDEV) {
            return refusal(display_path(item), walked("..") + " is no longer where it was while it was being opened");
        }
        if (!parent) return failure_on(walked(".."), parent.error());
        here = std::move(*parent);
        ids.pop_back();
        names.pop_back();
        return std::nullopt;
    };
    if (auto failed = at_root()) return unexpected(std::move(*failed));
    int links = 0;
    std::optional<std::string> last;
    while (!rest.empty()) {
        std::string part = std::move(rest.front());
        rest.pop_front();
        if (part == "..") {
            if (ids.size() > 1) {
                if (auto failed = up()) return unexpected(std::move(*failed));
            }
            continue;
        }
        if (rest.empty()) {
            last = std::move(part);
            break;
        }
        UniqueFd next(platform::open_directory_for_search(here.get(), part.c_str()));
        if (!next) {
            const int err = errno;
            struct stat st{};
            if ((err == ELOOP || err == ENOTDIR) &&
                ::fstatat(here.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
                if (!trusted_link(here.get(), st)) {
                    return unexpected(refusal(display_path(item), "it is reached through the symbolic link " +
                                                                      walked(part) + ", which another user may change"));
                }
                if (++links > kMaxLinks) return unexpected(failure_on(display_path(item), ELOOP));
                auto target = read_link_at(here.get(), part);
                if (!target && target.error() == ENOENT) return OpenedItem{};
                if (!target) return unexpected(failure_on(walked(part), target.error()));
                if (target->starts_with('/')) {
                    if (auto failed = at_root()) return unexpected(std::move(*failed));
                }
                prepend_components(rest, *target);
                continue;
            }
            if (err == ENOENT) return OpenedItem{};
            return unexpected(failure_on(walked(part), err));
        }
        struct stat st{};
        if (::fstat(next.get(), &st) != 0) return unexpected(failure_on(walked(part), errno));
        here = std::move(next);
        ids.push_back(id_of(st));
        names.push_back(std::move(part));
    }

    OpenedItem out;
    if (!last) {
        if (names.empty()) {  // "/" itself
            out.exists = out.is_root = true;
            out.dir = std::move(here);
            if (::fstat(out.dir.get(), &out.st) != 0) return unexpected(failure_on("/", errno));
            return out;
        }
        // The path ended in "..": the entry is the directory reached, by its name in its parent.
        last = names.back();
        if (auto failed = up()) return unexpected(std::move(*failed));
    }
    out.parent = std::move(here);
    out.name = std::move(*last);
    out.above = std::move(ids);
    if (::fstatat(out.parent.get(), out.name.c_str(), &out.st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return OpenedItem{};
        return unexpected(failure_on(display_path(item), errno));
    }
    out.exists = true;
    return out;
}

// ---- walking a tree -------------------------------------------------------------------------

// One entry of a directory, as the directory lists it.
struct DirEntry {
    std::string name;
    unsigned char type = DT_UNKNOWN;  // DT_UNKNOWN where the file system does not say
};

// The entries of the directory `dirfd` (open for search at least), but "." and "..": read through
// a descriptor of their own, so that only a directory listed needs read permission.
expected<std::vector<DirEntry>, int> list_directory(int dirfd) {
    const int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return unexpected(errno);
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        const int err = errno;
        ::close(fd);
        return unexpected(err);
    }
    struct Closer {
        DIR* d;
        ~Closer() { ::closedir(d); }
    } closer{dir};
    std::vector<DirEntry> entries;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) return unexpected(errno);
            return entries;
        }
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") entries.push_back(DirEntry{std::string(name), entry->d_type});
    }
}

// A walk of the tree below a directory held open: looking only (for the mount points it holds),
// or removing. Depth first without recursion, with one directory of the tree open at a time: each
// directory's entries are read when the walk enters it, and the walk leaves it by its "..", which
// must be the directory it came from (device and inode), so that a rename meanwhile can never turn
// the walk to another directory. A symbolic link is never followed, another mount never entered.
class TreeWalk {
public:
    // `item` is the data directory as shown (for refusals), `path` its raw path (the start of the
    // paths in messages and in the list of mount points).
    TreeWalk(bool remove, std::string item, std::string path)
        : remove_(remove), item_(std::move(item)), path_(std::move(path)) {}

    // Walks everything below `top`. True when something was kept: a mount point, and every
    // directory that holds one.
    expected<bool, OsError> run(int top) {
        UniqueFd here(::fcntl(top, F_DUPFD_CLOEXEC, 0));
        if (!here) return unexpected(failure_on(display_path_text(path_), errno));
        if (auto entered = enter(here.get(), {}); !entered) return unexpected(std::move(entered).error());
        for (;;) {
            Frame& frame = stack_.back();
            if (frame.next == frame.entries.size()) {
                if (stack_.size() == 1) return frame.kept;
                auto left = leave(here);
                if (!left) return unexpected(std::move(left).error());
                continue;
            }
            DirEntry entry = std::move(frame.entries[frame.next++]);
            path_ += '/';
            path_ += entry.name;
            auto step = visit(here, entry);
            if (!step) return unexpected(std::move(step).error());
            if (*step) path_.resize(stack_.back().path_size);
        }
    }

    // The mount points met, as raw paths, in the order met.
    const std::vector<std::string>& mounts() const { return mounts_; }

private:
    struct Frame {
        std::string name;  // in the directory of the frame before it
        FileId id;
        std::vector<DirEntry> entries;
        std::size_t next = 0;
        std::size_t path_size = 0;  // of path_ while in this directory
        bool kept = false;
    };

    unexpected<OsError> failed(int err) const { return unexpected(failure_on(display_path_text(path_), err)); }

    void keep_mount() {
        mounts_.push_back(path_);
        stack_.back().kept = true;
    }

    // Reads the directory `fd` (the entry `name` of the directory before it) and makes it the
    // directory the walk is in.
    expected<void, OsError> enter(int fd, std::string name) {
        struct stat st{};
        if (::fstat(fd, &st) != 0) return failed(errno);
        auto entries = list_directory(fd);
        if (!entries) return failed(entries.error());
        stack_.push_back(Frame{std::move(name), id_of(st), std::move(*entries), 0, path_.size(), false});
        return {};
    }

    // Goes back from the directory walked to the one it is in (which `here` then holds), and
    // removes it there unless something inside it was kept.
    expected<void, OsError> leave(UniqueFd& here) {
        auto up = climb(here.get(), stack_[stack_.size() - 2].id);
        if (!up && up.error() == EXDEV) {
            return unexpected(
                OsError::custom(display_path_text(path_) + ": it was moved elsewhere while uninstall walked it"));
        }
        if (!up) return failed(up.error());
        here = std::move(*up);
        Frame left = std::move(stack_.back());
        stack_.pop_back();
        if (left.kept) {
            stack_.back().kept = true;
        } else if (remove_ && ::unlinkat(here.get(), left.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
            return failed(errno);
        }
        path_.resize(stack_.back().path_size);
        return {};
    }

    // One entry of the directory `here`, never followed and never entered when it is another
    // mount. True when the walk stays in `here`; false when it entered the entry.
    expected<bool, OsError> visit(UniqueFd& here, const DirEntry& entry) {
        const char* name = entry.name.c_str();
        bool directory = entry.type == DT_DIR;
        if (entry.type == DT_UNKNOWN) {
            struct stat st{};
            if (::fstatat(here.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) return true;
                return failed(errno);
            }
            directory = S_ISDIR(st.st_mode);
        }
        if (!directory) {
            if (remove_ && ::unlinkat(here.get(), name, 0) == 0) return true;
            if (remove_ && errno != EBUSY) {
                if (errno == ENOENT) return true;
                return failed(errno);
            }
            // Looking, or the system refused to remove it as busy: a mount point of a file?
            const int err = errno;
            const int mounted = platform::is_mount_point(here.get(), name);
            if (mounted > 0) keep_mount();
            if (mounted < 0 && errno == ENOTSUP) return unexpected(cannot_tell(item_, display_path_text(path_)));
            if (mounted < 0 && errno != ENOENT) return failed(errno);
            if (mounted == 0 && remove_) return failed(err);
            return true;
        }
        UniqueFd child(platform::open_directory_same_mount(here.get(), name));
        if (!child) {
            if (errno == ENOENT) return true;
            if (errno == ENOTSUP) return unexpected(cannot_tell(item_, display_path_text(path_)));
            if (errno != EXDEV) return failed(errno);
            keep_mount();
            return true;
        }
        if (auto entered = enter(child.get(), entry.name); !entered) return unexpected(std::move(entered).error());
        here = std::move(child);
        return false;
    }

    bool remove_;
    std::string item_;
    std::string path_;  // raw: the entry being walked
    std::vector<Frame> stack_;
    std::vector<std::string> mounts_;
};

// ---- judging and removing -------------------------------------------------------------------

// The kind of a file that is neither a directory, a regular file nor a symbolic link.
std::string_view special_kind(mode_t mode) {
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISSOCK(mode)) return "a socket";
    return "a special file";
}

// Why the entry of an item, opened as `it` and not a directory, must not be removed: it is a mount
// point (a file can be bind-mounted), or this system cannot tell. Nothing when it may be.
std::optional<OsError> judge_mount_of_file(const std::string& item, const OpenedItem& it) {
    const int mounted = platform::is_mount_point(it.parent.get(), it.name.c_str());
    if (mounted > 0) return refusal(item, "it is a mount point; unmount it first");
    if (mounted < 0 && errno == ENOTSUP) return cannot_tell(item, item);
    if (mounted < 0 && errno != ENOENT) return failure_on(item, errno);
    return std::nullopt;
}

// Why the configuration or key file `it` must not be removed: only a regular file or a symbolic
// link is (a link as itself), and neither one that is a system folder nor a mount point. Nothing
// when it may be.
std::optional<OsError> judge_file(const std::string& item, const OpenedItem& it,
                                  std::optional<ProtectedDirs>& protected_dirs) {
    if (!it.exists) return std::nullopt;
    if (it.is_root || S_ISDIR(it.st.st_mode)) return refusal(item, "it is a directory, not a file");
    if (!S_ISREG(it.st.st_mode) && !S_ISLNK(it.st.st_mode)) {
        return refusal(item, "it is " + std::string(special_kind(it.st.st_mode)) +
                                 ", not a regular file or a symbolic link");
    }
    if (S_ISLNK(it.st.st_mode)) {
        if (!protected_dirs) protected_dirs.emplace();
        if (auto why = protected_dirs->why(it.st)) return refusal(item, *why);
    }
    return judge_mount_of_file(item, it);
}

// Why the data directory `item`, opened as `it`, must not be removed; nothing when it may be. A
// directory that may be is opened here, for good: never across a mount point, and checked to hold
// none.
std::optional<OsError> judge_data_dir(const std::filesystem::path& item, OpenedItem& it,
                                      const ProtectedDirs& protected_dirs) {
    if (!it.exists) return std::nullopt;
    const std::string shown_item = display_path(item);
    if (it.is_root) return refusal(shown_item, "it is the file-system root");
    // Judged on what the walk found, before it is opened (another user's home may not open): a
    // link as itself, since removing it leaves what it points to.
    if (auto why = protected_dirs.why(it.st)) return refusal(shown_item, *why);
    if (auto why = protected_dirs.why_inside(it.above)) return refusal(shown_item, *why);
    if (!S_ISDIR(it.st.st_mode)) return judge_mount_of_file(shown_item, it);
    const int fd = platform::open_directory_same_mount(it.parent.get(), it.name.c_str());
    if (fd < 0) {
        if (errno == EXDEV) return refusal(shown_item, "it is a mount point; unmount it first");
        if (errno == ENOTSUP) return cannot_tell(shown_item, shown_item);
        return failure_on(shown_item, errno);
    }
    it.dir.reset(fd);
    struct stat opened{};
    if (::fstat(fd, &opened) != 0) return failure_on(shown_item, errno);
    if (id_of(opened) != id_of(it.st)) return refusal(shown_item, "it was replaced while it was being judged");
    TreeWalk scan(false, shown_item, item.native());
    auto walked = scan.run(fd);
    if (!walked) return walked.error();
    if (*walked) {
        std::vector<std::string> mounts = scan.mounts();
        std::sort(mounts.begin(), mounts.end());
        return refusal(shown_item, "it holds mount points, which uninstall never crosses: " + joined(mounts) +
                                       "; unmount them first");
    }
    return std::nullopt;
}

// Removes the entry of an opened item relative to its parent: a directory with everything below
// it, anything else as itself. A configuration or key item is never a directory here.
expected<void, OsError> remove_item(const std::filesystem::path& item, const OpenedItem& it) {
    const std::string shown_item = display_path(item);
    if (!S_ISDIR(it.st.st_mode)) {
        // Flag 0: a directory put there meanwhile is refused by the system itself.
        if (::unlinkat(it.parent.get(), it.name.c_str(), 0) != 0 && errno != ENOENT)
            return unexpected(failure_on(shown_item, errno));
        return {};
    }
    TreeWalk walk(true, shown_item, item.native());
    auto walked = walk.run(it.dir.get());
    if (!walked) return unexpected(walked.error());
    if (*walked) {
        return unexpected(OsError::custom("could not remove " + shown_item +
                                          " completely: mount points inside it were left in place: " +
                                          joined(walk.mounts())));
    }
    // Only the directory just emptied, not one put in its place meanwhile.
    struct stat now{};
    if (::fstatat(it.parent.get(), it.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return unexpected(failure_on(shown_item, errno));
    }
    if (id_of(now) != id_of(it.st))
        return unexpected(
            OsError::custom("could not remove " + shown_item + ": it was replaced while it was being removed"));
    if (::unlinkat(it.parent.get(), it.name.c_str(), AT_REMOVEDIR) != 0)
        return unexpected(failure_on(shown_item, errno));
    return {};
}

struct Item {
    std::filesystem::path path;
    enum class Kind { Config, Key, DataDir } kind;
    OpenedItem opened;
};

// Opens an item when it exists (following links, as the listing sees it), and the key file also
// when it is a symbolic link that leads nowhere: that link is the daemon's to remove.
expected<void, OsError> open_if_present(Item& item) {
    const bool present = exists_following_links(item.path);
    if (!present && item.kind != Item::Kind::Key) return {};
    auto opened = open_item(item.path);
    if (!present) {
        if (opened && opened->exists && S_ISLNK(opened->st.st_mode)) item.opened = std::move(*opened);
        return {};
    }
    if (!opened) return unexpected(std::move(opened).error());
    item.opened = std::move(*opened);
    return {};
}

}  // namespace

std::optional<std::string> removal_refusal(const std::filesystem::path& path) {
    if (!exists_following_links(path)) return std::nullopt;
    auto opened = open_item(path);
    if (!opened) return opened.error().text;
    if (auto refused = judge_data_dir(path, *opened, ProtectedDirs())) return refused->text;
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
    items.push_back(Item{config_path, Item::Kind::Config, {}});
    if (loaded) {
        items.push_back(Item{loaded->identity_path, Item::Kind::Key, {}});
        items.push_back(Item{loaded->data_dir, Item::Kind::DataDir, {}});
    } else {
        items.push_back(Item{fallback.data_dir, Item::Kind::DataDir, {}});
    }

    // Every item is opened and judged before anything is removed, whatever the flags: the plan
    // and the listing show the refusals that the real run meets, and a refusal stops the real run
    // before it removes anything. The descriptors opened here are the ones removed through.
    std::optional<ProtectedDirs> protected_dirs;
    for (auto& item : items) {
        if (auto opened = open_if_present(item); !opened) return unexpected(DaemonError::io(std::move(opened).error()));
        OpenedItem& it = item.opened;
        if (!it.exists) continue;
        std::optional<OsError> refused;
        if (item.kind == Item::Kind::DataDir) {
            if (!protected_dirs) protected_dirs.emplace();
            refused = judge_data_dir(item.path, it, *protected_dirs);
        } else {
            refused = judge_file(display_path(item.path), it, protected_dirs);
        }
        if (refused) return unexpected(DaemonError::io(std::move(*refused)));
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
