/*
 * Checks a workspace policy and compiles it into one list of path rules, a system-call rule list,
 * and sorted, de-duplicated mount targets and exec roots. Every path comparison goes through
 * path_compare, which steps through two paths with the Components walker, so sets and maps keyed
 * with PathLess merge different spellings of one path. The working sets and maps hold string_views
 * into the policy's own strings, so they live only inside compile_policy. The system-call rules
 * are built once from the two name tables and copied for each policy.
 */
#include "sandbox/policy.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "common/text.hpp"

namespace ostrad::sandbox {

const std::array<std::string_view, 283> SYSCALL_ALLOWLIST = {
    "access", "arch_prctl", "brk", "capget", "capset", "chdir", "chmod", "chown", "chown32",
    "clock_getres", "clock_getres_time64", "clock_gettime", "clock_gettime64", "clock_nanosleep",
    "clock_nanosleep_time64", "clone", "clone3", "close", "close_range", "copy_file_range",
    "creat", "dup", "dup2", "dup3", "epoll_create", "epoll_create1", "epoll_ctl", "epoll_pwait",
    "epoll_pwait2", "epoll_wait", "eventfd", "eventfd2", "execve", "execveat", "exit",
    "exit_group", "faccessat", "faccessat2", "fadvise64", "fallocate", "fchdir", "fchmod",
    "fchmodat", "fchown", "fchown32", "fchownat", "fcntl", "fcntl64", "fdatasync", "fgetxattr",
    "flistxattr", "flock", "fork", "fremovexattr", "fsetxattr", "fstat", "fstat64", "fstatat64",
    "fstatfs", "fstatfs64", "fsync", "ftruncate", "ftruncate64", "futex", "futex_time64",
    "futex_waitv", "futimesat", "getcpu", "getcwd", "getdents", "getdents64", "getegid",
    "getegid32", "geteuid", "geteuid32", "getgid", "getgid32", "getgroups", "getgroups32",
    "getitimer", "getpgid", "getpgrp", "getpid", "getppid", "getpriority", "getrandom",
    "getresgid", "getresgid32", "getresuid", "getresuid32", "getrlimit", "getrusage", "getsid",
    "gettid", "gettimeofday", "getuid", "getuid32", "getxattr", "inotify_add_watch",
    "inotify_init", "inotify_init1", "inotify_rm_watch", "io_cancel", "io_destroy", "io_getevents",
    "io_setup", "io_submit", "io_uring_enter", "io_uring_register", "io_uring_setup", "ioctl",
    "ioprio_get", "ioprio_set", "kill", "landlock_add_rule", "landlock_create_ruleset",
    "landlock_restrict_self", "lchown", "lchown32", "lgetxattr", "link", "linkat", "listxattr",
    "llistxattr", "_llseek", "lremovexattr", "lseek", "lsetxattr", "lstat", "lstat64", "madvise",
    "membarrier", "memfd_create", "mkdir", "mkdirat", "mknod", "mknodat", "mlock", "mlock2",
    "mlockall", "mmap", "mmap2", "mprotect", "mremap", "msync", "munlock", "munlockall", "munmap",
    "nanosleep", "newfstatat", "open", "openat", "openat2", "pause", "pidfd_open",
    "pidfd_send_signal", "pipe", "pipe2", "poll", "ppoll", "ppoll_time64", "prctl", "pread64",
    "preadv", "preadv2", "prlimit64", "pselect6", "pselect6_time64", "pwrite64", "pwritev",
    "pwritev2", "read", "readahead", "readlink", "readlinkat", "readv", "removexattr", "rename",
    "renameat", "renameat2", "restart_syscall", "rmdir", "rseq", "rt_sigaction", "rt_sigpending",
    "rt_sigprocmask", "rt_sigqueueinfo", "rt_sigreturn", "rt_sigsuspend", "rt_sigtimedwait",
    "rt_sigtimedwait_time64", "rt_tgsigqueueinfo", "sched_getaffinity", "sched_getattr",
    "sched_getparam", "sched_get_priority_max", "sched_get_priority_min", "sched_getscheduler",
    "sched_rr_get_interval", "sched_setaffinity", "sched_setattr", "sched_setparam",
    "sched_setscheduler", "sched_yield", "sendfile", "sendfile64", "setfsgid", "setfsgid32",
    "setfsuid", "setfsuid32", "setgid", "setgid32", "setgroups", "setgroups32", "setitimer",
    "setpgid", "setpriority", "setregid", "setregid32", "setresgid", "setresgid32", "setresuid",
    "setresuid32", "setreuid", "setreuid32", "setrlimit", "setsid", "setuid", "setuid32",
    "setxattr", "set_robust_list", "set_thread_area", "set_tid_address", "shutdown", "sigaltstack",
    "signalfd", "signalfd4", "splice", "stat", "stat64", "statfs", "statfs64", "statx", "symlink",
    "symlinkat", "sync", "sync_file_range", "syncfs", "sysinfo", "tee", "tgkill", "time",
    "timer_create", "timer_delete", "timer_getoverrun", "timer_gettime", "timer_gettime64",
    "timer_settime", "timer_settime64", "timerfd_create", "timerfd_gettime", "timerfd_gettime64",
    "timerfd_settime", "timerfd_settime64", "times", "tkill", "truncate", "truncate64",
    "ugetrlimit", "umask", "uname", "unlink", "unlinkat", "utime", "utimensat", "utimensat_time64",
    "utimes", "vfork", "vmsplice", "wait4", "waitid", "write", "writev",
};

// "shutdown" is not here but in SYSCALL_ALLOWLIST, so denying the network still allows it.
const std::array<std::string_view, 15> NETWORK_SYSCALLS = {
    "accept", "accept4", "bind", "connect", "getpeername", "getsockname", "getsockopt", "listen",
    "recvfrom", "recvmsg", "sendmsg", "sendto", "setsockopt", "socket", "socketpair",
};

namespace {

// Component kinds in their order: a root sorts before everything, then a leading ".", then "..",
// then named components.
enum class CompKind : std::uint8_t { Root, CurDir, ParentDir, Normal };

struct Component {
    CompKind kind;
    std::string_view text;
};

// Walks a path's components without allocating.
class Components {
public:
    explicit Components(std::string_view path) : rest_(path) {}

    // Root and a leading "." are only looked for on the first call; after that "." components are
    // skipped. For example, "/a//./b/" yields Root, "a", "b"; "./a" yields CurDir, "a"; "." alone
    // yields only CurDir.
    bool next(Component& out) noexcept {
        if (at_start_) {
            at_start_ = false;
            if (!rest_.empty() && rest_.front() == '/') {
                out = {CompKind::Root, "/"};
                rest_.remove_prefix(1);
                return true;
            }
            if (rest_ == "." || rest_.starts_with("./")) {
                out = {CompKind::CurDir, "."};
                rest_.remove_prefix(1);
                return true;
            }
        }
        for (;;) {
            while (!rest_.empty() && rest_.front() == '/') rest_.remove_prefix(1);
            if (rest_.empty()) return false;
            // find returns npos when there is no further '/', and substr then takes the rest of
            // the text.
            std::string_view comp = rest_.substr(0, rest_.find('/'));
            rest_.remove_prefix(comp.size());
            if (comp == ".") continue;
            out = {comp == ".." ? CompKind::ParentDir : CompKind::Normal, comp};
            return true;
        }
    }

private:
    std::string_view rest_;
    bool at_start_ = true;
};

// Both overloads give the same view type, so the loops and sorted_unique work the same on paths
// and on plain text; a path's view points into that path's own storage.
std::string_view text_of(const std::filesystem::path& p) noexcept { return p.native(); }
std::string_view text_of(std::string_view s) noexcept { return s; }

// Access gathered for one path across ro_paths, rw_paths, exec_roots and mounts.
struct Flags {
    bool read = false;
    bool write = false;
    bool execute = false;
};

// The 298 rules in byte order of their names, network calls allowed; compile_policy copies this
// and flips the network calls when the policy denies the network.
const std::vector<SyscallRule>& syscall_template() {
    // A function-local static, so it is built once on first use, even with several threads
    // calling.
    static const std::vector<SyscallRule> rules = [] {
        std::vector<SyscallRule> v;
        v.reserve(SYSCALL_ALLOWLIST.size() + NETWORK_SYSCALLS.size());
        for (auto n : SYSCALL_ALLOWLIST) v.push_back({std::string(n), false});
        for (auto n : NETWORK_SYSCALLS) v.push_back({std::string(n), false});
        std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
        // Keeps one rule per name, so a name in both tables could never give two rules.
        v.erase(std::unique(v.begin(), v.end(),
                            [](const auto& a, const auto& b) { return a.name == b.name; }),
                v.end());
        return v;
    }();
    return rules;
}

bool is_network_syscall(std::string_view name) noexcept {
    // Linear search of 15 names, done once for each rule when the network is denied.
    return std::find(NETWORK_SYSCALLS.begin(), NETWORK_SYSCALLS.end(), name) != NETWORK_SYSCALLS.end();
}

template <class Paths>
std::vector<std::filesystem::path> sorted_unique(const Paths& paths) {
    // Holds views into `paths`, so `paths` must outlive the call; the first spelling of a path
    // wins. For example, {"/a//b/", "/a/b"} gives the single path "/a//b/".
    std::set<std::string_view, PathLess> seen;
    std::vector<std::filesystem::path> out;
    for (const auto& p : paths) {
        if (seen.insert(text_of(p)).second) out.emplace_back(p);
    }
    std::sort(out.begin(), out.end(), PathLess{});
    return out;
}

}  // namespace

std::strong_ordering path_compare(std::string_view a, std::string_view b) noexcept {
    Components ca(a), cb(b);
    Component x{}, y{};
    for (;;) {
        const bool hx = ca.next(x);
        const bool hy = cb.next(y);
        // When one path runs out first it sorts first, because false < true: "/a" < "/a/b".
        if (!hx || !hy) return hx <=> hy;
        // Kinds compare in CompKind order, so "/x" sorts before "x" and "./x" sorts before "../x".
        if (x.kind != y.kind) return x.kind <=> y.kind;
        // Same kind and text: go on to the next component. "/a/b" against "/a/c" is decided at "b"
        // and "c".
        if (int c = x.text.compare(y.text); c != 0) return c <=> 0;
    }
}

std::string PolicyError::to_string() const {
    switch (kind_) {
        case Kind::Conflict: return "policy conflict: " + text_;
        case Kind::Invalid: return "invalid policy: " + text_;
    }
    // Reached only for a Kind value outside the two listed.
    return {};
}

std::string fmt_policy_error(const PolicyError& err) { return err.to_string(); }

expected<CompiledPolicy, PolicyError> compile_policy(const wsproto::WorkspacePolicy& policy) {
    // A cgroup_id of only white space counts as empty.
    std::string_view cgroup = trim_unicode_space(policy.cgroup_id);
    if (cgroup.empty()) return unexpected(PolicyError::invalid("empty cgroup_id"));

    std::set<std::string_view, PathLess> read_only;
    // With PathLess, "/a/" in ro_paths and "/a" in rw_paths are found to be the same path; the
    // first such rw path ends the check.
    for (const auto& p : policy.ro_paths) read_only.insert(text_of(p));
    for (const auto& p : policy.rw_paths) {
        if (read_only.contains(text_of(p))) {
            return unexpected(PolicyError::conflict("path is both read-only and read-write: " +
                                                    utf8_lossy(text_of(p))));
        }
    }

    // Keyed by the text first inserted for a path; later spellings of the same path only add
    // flags.
    std::map<std::string_view, Flags, PathLess> rules;
    // The order ro, rw, exec, mounts decides which spelling becomes the rule's text. This check
    // compares only ro_paths with rw_paths, so a mount that is not read-only over a read-only path
    // gets both flags without a conflict.
    for (const auto& p : policy.ro_paths) rules[text_of(p)].read = true;
    for (const auto& p : policy.rw_paths) {
        auto& f = rules[text_of(p)];
        f.read = f.write = true;
    }
    for (const auto& p : policy.exec_roots) rules[text_of(p)].execute = true;
    for (const auto& m : policy.mounts) {
        auto& f = rules[text_of(m.target)];
        f.read = true;
        if (!m.read_only) f.write = true;
    }

    CompiledPolicy out;
    out.paths.reserve(rules.size());
    // The map iterates in PathLess order, which gives the paths in path order: "/a", "/a/b", "/b".
    for (const auto& [path, f] : rules) out.paths.push_back({std::string(path), f.read, f.write, f.execute});

    // A copy, so denying calls here never changes the shared template.
    out.syscalls = syscall_template();
    const bool deny_network = policy.net.kind == wsproto::NetPolicy::Kind::Deny;
    if (deny_network) {
        for (auto& rule : out.syscalls) {
            if (is_network_syscall(rule.name)) rule.denied = true;
        }
    }

    out.cgroup_id = std::string(cgroup);
    // Views into policy.mounts, kept alive by the policy until the call returns.
    std::vector<std::string_view> targets;
    targets.reserve(policy.mounts.size());
    for (const auto& m : policy.mounts) targets.push_back(text_of(m.target));
    out.mount_targets = sorted_unique(targets);
    out.exec_roots = sorted_unique(policy.exec_roots);
    out.net.kind = policy.net.kind;
    // Endpoints are copied only for an allowlist; for any other kind they keep their default
    // value.
    if (policy.net.kind == wsproto::NetPolicy::Kind::Allowlist) out.net.endpoints = policy.net.endpoints;
    out.workspace = policy.workspace;
    // Set whatever the input policy says.
    out.no_new_privs = true;
    out.drop_capabilities = true;
    return out;
}

}  // namespace ostrad::sandbox
