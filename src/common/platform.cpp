#include "common/platform.hpp"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <vector>

#if defined(__linux__)
#include <dirent.h>
#include <linux/openat2.h>
#include <malloc.h>
#include <sys/syscall.h>
#if !defined(__GLIBC__)
#error "on Linux, ostrad needs glibc (closefrom in posix_spawn, sigabbrev_np, malloc_trim)"
#endif
#elif defined(__APPLE__)
#include <libproc.h>
#include <mach-o/dyld.h>
#include <sys/event.h>
#include <sys/mount.h>
#include <sys/param.h>
#else
#error "ostrad builds for Linux and macOS only"
#endif

namespace ostrad::platform {

namespace {

// getentropy refuses requests over this many bytes.
constexpr std::size_t kEntropyChunk = 256;

// Closes `fd` after a step on it failed, keeping that step's errno; returns -1.
int close_after_failure(int fd) noexcept {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
}

#if defined(__APPLE__)

// Marks a descriptor close-on-exec, keeping errno of a failure for the caller after closing it.
// Used where macOS has no atomic flag; the window before the flag is set only matters to a fork
// from another thread, and this program spawns with every inherited descriptor closed anyway.
int cloexec_or_close(int fd) noexcept {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0) return fd;
    return close_after_failure(fd);
}
#endif

}  // namespace

// ---- random bytes -------------------------------------------------------------------------

int random_bytes(void* out, std::size_t len) noexcept {
    auto* p = static_cast<unsigned char*>(out);
    while (len > 0) {
        const std::size_t n = std::min(len, kEntropyChunk);
        if (::getentropy(p, n) != 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        p += n;
        len -= n;
    }
    return 0;
}

// ---- this program ---------------------------------------------------------------------------

std::string without_deleted_marker(std::string link, bool (*names_running_file)(const std::string&)) {
    constexpr std::string_view kMarker = " (deleted)";
    if (link.size() > kMarker.size() && std::string_view(link).ends_with(kMarker) && !names_running_file(link))
        link.resize(link.size() - kMarker.size());
    return link;
}

expected<std::filesystem::path, int> executable_path() {
#if defined(__linux__)
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return unexpected(ec.value());
    // Once the file was replaced (a package upgrade renames a new one over it) or removed, the
    // link reads "PATH (deleted)": the path the program was started from is PATH.
    return std::filesystem::path(without_deleted_marker(exe.native(), [](const std::string& p) {
        struct stat running {};
        struct stat named {};
        return ::stat("/proc/self/exe", &running) == 0 && ::stat(p.c_str(), &named) == 0 &&
               running.st_dev == named.st_dev && running.st_ino == named.st_ino;
    }));
#else
    // The loader's path may hold symbolic links or "..": resolved to the real file, as Linux's
    // /proc/self/exe link gives it.
    std::string buf(MAXPATHLEN, '\0');
    auto size = static_cast<std::uint32_t>(buf.size());
    if (::_NSGetExecutablePath(buf.data(), &size) != 0) {
        buf.assign(size, '\0');  // size is now what the path needs
        if (::_NSGetExecutablePath(buf.data(), &size) != 0) return unexpected(ENAMETOOLONG);
    }
    char* real = ::realpath(buf.c_str(), nullptr);
    if (real == nullptr) return unexpected(errno);
    std::filesystem::path exe(real);
    std::free(real);
    return exe;
#endif
}

// ---- child processes ------------------------------------------------------------------------

int spawn_only_standard_fds(posix_spawn_file_actions_t* actions, posix_spawnattr_t* attr) noexcept {
#if defined(__linux__)
    (void)attr;
    return ::posix_spawn_file_actions_addclosefrom_np(actions, 3);
#else
    // With this flag only the descriptors that file actions name reach the child, so 0-2 are
    // named too (those open here; one closed here has only a file action to give it).
    short flags = 0;
    if (int e = ::posix_spawnattr_getflags(attr, &flags)) return e;
    if (int e = ::posix_spawnattr_setflags(attr, static_cast<short>(flags | POSIX_SPAWN_CLOEXEC_DEFAULT))) return e;
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1) continue;
        if (int e = ::posix_spawn_file_actions_addinherit_np(actions, fd)) return e;
    }
    return 0;
#endif
}

int spawn_in_group(posix_spawnattr_t* attr, pid_t group) noexcept {
    short flags = 0;
    if (int e = ::posix_spawnattr_getflags(attr, &flags)) return e;
    if (int e = ::posix_spawnattr_setpgroup(attr, group)) return e;
    return ::posix_spawnattr_setflags(attr, static_cast<short>(flags | POSIX_SPAWN_SETPGROUP));
}

int open_exit_watch(pid_t pid) noexcept {
#if defined(__linux__)
    // glibc 2.36's <sys/pidfd.h> declares its calls without C linkage, so go through syscall().
    // A pidfd is always close-on-exec.
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    errno = ENOSYS;
    return -1;
#endif
#else
    // A kqueue holding one event: the process's exit. It reads as ready once that is pending.
    const int kq = ::kqueue();
    if (kq < 0) return -1;
    if (cloexec_or_close(kq) < 0) return -1;
    struct kevent change;
    EV_SET(&change, static_cast<uintptr_t>(pid), EVFILT_PROC, EV_ADD, NOTE_EXIT, 0, nullptr);
    if (::kevent(kq, &change, 1, nullptr, 0, nullptr) < 0) return close_after_failure(kq);
    return kq;
#endif
}

bool exit_watch_supported() noexcept {
    static const bool supported = [] {
        const int fd = open_exit_watch(::getpid());
        if (fd < 0) return false;
        ::close(fd);
        return true;
    }();
    return supported;
}

int signal_child(int watch, pid_t pid, int sig) noexcept {
#if defined(__linux__) && defined(SYS_pidfd_send_signal)
    if (watch >= 0) return static_cast<int>(::syscall(SYS_pidfd_send_signal, watch, sig, nullptr, 0));
#else
    (void)watch;
#endif
    return ::kill(pid, sig);
}

int signal_group(pid_t leader, int sig) noexcept {
    if (leader <= 1) {
        errno = EINVAL;  // -1 and -0 are not one group: never signal "every process" or our own group
        return -1;
    }
    return ::kill(-leader, sig);
}

expected<std::vector<pid_t>, int> groups_with_members(const std::vector<pid_t>& groups) noexcept {
    try {
        std::vector<pid_t> asked(groups);
        std::sort(asked.begin(), asked.end());
        asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
        std::vector<bool> busy(asked.size(), false);
        std::size_t left = asked.size();
        // The position of `group` among those asked about, or none.
        auto index_of = [&asked](long group) -> std::optional<std::size_t> {
            const auto it = std::lower_bound(asked.begin(), asked.end(), group);
            if (it == asked.end() || *it != group) return std::nullopt;
            return static_cast<std::size_t>(it - asked.begin());
        };
#if defined(__linux__)
        // Field 5 of /proc/N/stat is the group, field 3 the state; both follow the command name,
        // which is in parentheses and may itself hold any character: they are read after its last
        // ')'.
        const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
        if (!proc) return unexpected(errno);
        while (left > 0) {
            errno = 0;
            const dirent* e = ::readdir(proc.get());
            if (e == nullptr) {
                if (errno != 0) return unexpected(errno);
                break;
            }
            char* end = nullptr;
            const long pid = std::strtol(e->d_name, &end, 10);
            if (end == e->d_name || *end != '\0') continue;
            char path[64];
            std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
            const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;  // ended meanwhile
            char buf[1024];
            const ssize_t n = ::read(fd, buf, sizeof buf - 1);
            ::close(fd);
            if (n <= 0) continue;
            buf[n] = '\0';
            const char* close = std::strrchr(buf, ')');
            if (close == nullptr) continue;
            char state = 0;
            long parent = 0, pgrp = 0;
            if (std::sscanf(close + 1, " %c %ld %ld", &state, &parent, &pgrp) != 3) continue;
            if (pid == pgrp || state == 'Z' || state == 'X') continue;  // a leader, or no longer alive
            const auto at = index_of(pgrp);
            if (at && !busy[*at]) {
                busy[*at] = true;
                --left;
            }
        }
#else
        // The size that the first call gives may already be out of date: room for some more.
        std::vector<pid_t> pids;
        for (std::size_t i = 0; i < asked.size(); ++i) {
            const pid_t group = asked[i];
            const int need = ::proc_listpids(PROC_PGRP_ONLY, static_cast<uint32_t>(group), nullptr, 0);
            if (need < 0) return unexpected(errno);
            pids.assign(static_cast<std::size_t>(need) / sizeof(pid_t) + 16, 0);
            const int got = ::proc_listpids(PROC_PGRP_ONLY, static_cast<uint32_t>(group), pids.data(),
                                            static_cast<int>(pids.size() * sizeof(pid_t)));
            if (got < 0) return unexpected(errno);
            for (int k = 0; k < got / static_cast<int>(sizeof(pid_t)); ++k) {
                if (pids[static_cast<std::size_t>(k)] > 0 && pids[static_cast<std::size_t>(k)] != group) {
                    busy[i] = true;
                    break;
                }
            }
        }
        (void)left;
#endif
        std::vector<pid_t> out;
        for (pid_t g : groups) {
            const auto at = index_of(g);
            if (at && busy[*at]) out.push_back(g);
        }
        return out;
    } catch (const std::bad_alloc&) {
        return unexpected(ENOMEM);
    }
}

// ---- descriptors ----------------------------------------------------------------------------

int open_socket(int domain, int type, int protocol, Blocking blocking) noexcept {
#if defined(__linux__)
    const int nonblock = blocking == Blocking::No ? SOCK_NONBLOCK : 0;
    return ::socket(domain, type | SOCK_CLOEXEC | nonblock, protocol);
#else
    const int fd = ::socket(domain, type, protocol);
    if (fd < 0 || cloexec_or_close(fd) < 0) return -1;
    if (blocking == Blocking::No) {
        const int fl = ::fcntl(fd, F_GETFL);
        if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) return close_after_failure(fd);
    }
    return fd;
#endif
}

int open_pipe(int fds[2]) noexcept {
#if defined(__linux__)
    return ::pipe2(fds, O_CLOEXEC);
#else
    int p[2];
    if (::pipe(p) != 0) return -1;
    for (int i = 0; i < 2; ++i) {
        if (::fcntl(p[i], F_SETFD, FD_CLOEXEC) != 0) {
            const int e = errno;
            ::close(p[0]);
            ::close(p[1]);
            errno = e;
            return -1;
        }
    }
    fds[0] = p[0];
    fds[1] = p[1];
    return 0;
#endif
}

int open_socket_pair(int fds[2]) noexcept {
#if defined(__linux__)
    return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
#else
    int p[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, p) != 0) return -1;
    if (cloexec_or_close(p[0]) < 0) {
        close_after_failure(p[1]);
        return -1;
    }
    if (cloexec_or_close(p[1]) < 0) {
        close_after_failure(p[0]);
        return -1;
    }
    fds[0] = p[0];
    fds[1] = p[1];
    return 0;
#endif
}

int full_flush(int fd) noexcept {
#if defined(__APPLE__)
    for (;;) {
        if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
        if (errno != EINTR) break;
    }
    // File systems that cannot (network and FAT volumes, for one) refuse it: fsync is the most
    // there is then.
#endif
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return -1;
    }
    return 0;
}

// ---- walking a directory tree ---------------------------------------------------------------

namespace {

std::atomic<unsigned> missing_mount_checks{0};

[[maybe_unused]] bool has_mount_check(unsigned check) noexcept {
    return (missing_mount_checks.load(std::memory_order_relaxed) & check) == 0;
}

#if defined(__linux__)
constexpr int kSearchFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#elif defined(O_SEARCH)
constexpr int kSearchFlags = O_SEARCH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
constexpr int kSearchFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif

// Whether what `here` describes lies on another device than the directory `parent`: 1 or 0, or
// -1 with errno.
int device_differs(int parent, const struct stat& here) noexcept {
    struct stat up {};
    if (::fstat(parent, &up) != 0) return -1;
    return up.st_dev != here.st_dev ? 1 : 0;
}

#if defined(__linux__)
// The kernel's mount-root mark of `name` in `dirfd` (statx, Linux 5.8 and later): 1 or 0, or -1
// with errno; -1 with ENOTSUP when the kernel does not report it (or refuses statx).
int mount_root_mark(int dirfd, const char* name, int flags) noexcept {
    if (!has_mount_check(kMountCheckRootMark)) {
        errno = ENOTSUP;
        return -1;
    }
    struct statx sx {};
    if (::statx(dirfd, name, flags | AT_NO_AUTOMOUNT, 0, &sx) != 0) {
        if (errno == ENOSYS || errno == EPERM) errno = ENOTSUP;
        return -1;
    }
    if ((sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0) {
        errno = ENOTSUP;
        return -1;
    }
    return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0 ? 1 : 0;
}

// The mount id in /proc/self/fdinfo of the open descriptor `fd` (its "mnt_id:" line, Linux 3.15
// and later): the id, or -1 with ENOTSUP when there is none to read (/proc not mounted).
long fdinfo_mount_id(int fd) noexcept {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
    const int info = ::open(path, O_RDONLY | O_CLOEXEC);
    if (info < 0) {
        errno = ENOTSUP;
        return -1;
    }
    char buf[4096];
    std::size_t len = 0;
    for (ssize_t n; len < sizeof buf - 1 && (n = ::read(info, buf + len, sizeof buf - 1 - len)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        len += static_cast<std::size_t>(n);
    }
    ::close(info);
    buf[len] = '\0';
    for (const char* line = buf; line != nullptr && *line != '\0';) {
        if (std::strncmp(line, "mnt_id:", 7) == 0) {
            char* end = nullptr;
            errno = 0;
            const long id = std::strtol(line + 7, &end, 10);
            if (errno == 0 && end != line + 7 && id >= 0) return id;
            break;
        }
        line = std::strchr(line, '\n');
        if (line != nullptr) ++line;
    }
    errno = ENOTSUP;
    return -1;
}

// The id of the mount that the entry `name` of `dirfd` (not followed; dirfd itself for "") lies
// on: name_to_handle_at's, else the one in /proc/self/fdinfo. The id, or -1 with errno: ENOTSUP
// when neither can tell.
long mount_id(int dirfd, const char* name) noexcept {
    const bool self = name[0] == '\0';
    if (has_mount_check(kMountCheckHandleMountId)) {
        // A handle of no bytes: the call fails with EOVERFLOW, having filled in the mount id, on
        // every file system that has handles (the others give EOPNOTSUPP).
        union {
            struct file_handle handle;
            char bytes[sizeof(struct file_handle)];
        } buf{};
        buf.handle.handle_bytes = 0;
        int id = -1;
        const int rc = ::name_to_handle_at(dirfd, name, &buf.handle, &id, self ? AT_EMPTY_PATH : 0);
        if ((rc == 0 || errno == EOVERFLOW) && id >= 0) return id;
        if (rc != 0 && errno != EOVERFLOW && errno != EOPNOTSUPP && errno != ENOSYS && errno != EPERM) return -1;
    }
    if (has_mount_check(kMountCheckProcMountId)) {
        if (self) return fdinfo_mount_id(dirfd);
        const int fd = ::openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return -1;
        const long id = fdinfo_mount_id(fd);
        if (id < 0) return close_after_failure(fd);
        ::close(fd);
        return id;
    }
    errno = ENOTSUP;
    return -1;
}

// Whether the entry `name` of `dirfd` (the open directory `opened` itself for "" with `opened`
// given) lies on another mount than `dirfd`, where the kernel gives no mount-root mark: 1 or
// 0, or -1 with errno (ENOTSUP: nothing here can tell).
int mount_id_differs(int dirfd, int opened, const char* name) noexcept {
    const long here = opened >= 0 ? mount_id(opened, "") : mount_id(dirfd, name);
    if (here < 0) return -1;
    const long up = mount_id(dirfd, "");
    if (up < 0) return -1;
    return here != up ? 1 : 0;
}
#else
// Whether the directory `opened` lies on another file system than the directory `parent`, as
// fstatfs tells (a mount of the same device included): 1 or 0, or -1 with errno.
int file_system_differs(int parent, int opened) noexcept {
    struct statfs up {};
    struct statfs here {};
    if (::fstatfs(parent, &up) != 0 || ::fstatfs(opened, &here) != 0) return -1;
    return std::memcmp(&up.f_fsid, &here.f_fsid, sizeof up.f_fsid) != 0 ||
                   std::strncmp(up.f_mntonname, here.f_mntonname, sizeof up.f_mntonname) != 0
               ? 1
               : 0;
}
#endif

}  // namespace

void set_missing_mount_checks_for_testing(unsigned missing) noexcept {
    missing_mount_checks.store(missing, std::memory_order_relaxed);
}

int open_directory_for_search(int dirfd, const char* name) noexcept { return ::openat(dirfd, name, kSearchFlags); }

int open_directory_same_mount(int dirfd, const char* name) noexcept {
#if defined(__linux__) && defined(SYS_openat2)
    if (has_mount_check(kMountCheckOpenat2)) {
        struct open_how how {};
        how.flags = kSearchFlags;
        how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        const long opened = ::syscall(SYS_openat2, dirfd, name, &how, sizeof how);
        if (opened >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(opened);
    }
    // Kernels before 5.6, and sandboxes that refuse the call: the checks below on what was opened.
#endif
    const int fd = ::openat(dirfd, name, kSearchFlags);
    if (fd < 0) return -1;
    struct stat here {};
    int mounted = ::fstat(fd, &here) == 0 ? device_differs(dirfd, here) : -1;
#if defined(__linux__)
    if (mounted == 0) {
        mounted = mount_root_mark(fd, "", AT_EMPTY_PATH);
        // A kernel that cannot tell has not said "no": the mount ids tell, or nothing does.
        if (mounted < 0 && errno == ENOTSUP) mounted = mount_id_differs(dirfd, fd, "");
    }
#else
    if (mounted == 0) mounted = file_system_differs(dirfd, fd);
#endif
    if (mounted == 0) return fd;
    if (mounted > 0) errno = EXDEV;
    return close_after_failure(fd);
}

int is_mount_point(int dirfd, const char* name) noexcept {
#if defined(__linux__)
    const int mark = mount_root_mark(dirfd, name, AT_SYMLINK_NOFOLLOW);
    if (mark >= 0 || errno != ENOTSUP) return mark;
#endif
    struct stat here {};
    if (::fstatat(dirfd, name, &here, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    const int differs = device_differs(dirfd, here);
#if defined(__linux__)
    if (differs == 0) return mount_id_differs(dirfd, -1, name);
#endif
    return differs;
}

// ---- texts ----------------------------------------------------------------------------------

const char* standard_signal_abbrev(int sig) noexcept {
    struct Named {
        int sig;
        const char* name;
    };
    static constexpr Named kSignals[] = {
        {SIGHUP, "HUP"}, {SIGINT, "INT"}, {SIGQUIT, "QUIT"}, {SIGILL, "ILL"}, {SIGTRAP, "TRAP"}, {SIGABRT, "ABRT"},
#ifdef SIGEMT
        {SIGEMT, "EMT"},
#endif
        {SIGFPE, "FPE"}, {SIGKILL, "KILL"}, {SIGBUS, "BUS"}, {SIGSEGV, "SEGV"}, {SIGSYS, "SYS"}, {SIGPIPE, "PIPE"},
        {SIGALRM, "ALRM"}, {SIGTERM, "TERM"}, {SIGURG, "URG"}, {SIGSTOP, "STOP"}, {SIGTSTP, "TSTP"},
        {SIGCONT, "CONT"}, {SIGCHLD, "CHLD"}, {SIGTTIN, "TTIN"}, {SIGTTOU, "TTOU"}, {SIGIO, "IO"},
        {SIGXCPU, "XCPU"}, {SIGXFSZ, "XFSZ"}, {SIGVTALRM, "VTALRM"}, {SIGPROF, "PROF"}, {SIGWINCH, "WINCH"},
#ifdef SIGINFO
        {SIGINFO, "INFO"},
#endif
        {SIGUSR1, "USR1"}, {SIGUSR2, "USR2"},
    };
    for (const Named& n : kSignals) {
        if (n.sig == sig) return n.name;
    }
    return nullptr;
}

const char* signal_abbrev(int sig) noexcept {
#if defined(__linux__)
    return ::sigabbrev_np(sig);
#else
    return standard_signal_abbrev(sig);
#endif
}

std::string error_description(int err) {
    std::array<char, 256> buf{};
#if defined(__linux__)
    // GNU strerror_r returns the text, which may or may not live in buf.
    const char* text = ::strerror_r(err, buf.data(), buf.size());
    return text != nullptr ? text : "Unknown error";
#else
    // The XSI form fills buf ("Unknown error: N" for a number it does not know, with EINVAL).
    (void)::strerror_r(err, buf.data(), buf.size());
    buf.back() = '\0';
    return buf[0] != '\0' ? buf.data() : "Unknown error";
#endif
}

// ---- allocator ----------------------------------------------------------------------------

void trim_heap() noexcept {
#if defined(__linux__)
    (void)::malloc_trim(0);
#endif
}

void limit_heap_arenas(int count) noexcept {
#if defined(__linux__)
    (void)::mallopt(M_ARENA_MAX, count);
#else
    (void)count;
#endif
}

}  // namespace ostrad::platform
