/*
 * Starts test children with posix_spawn. spawn_child turns a SpawnSpec into file actions and
 * attributes that SpawnAttrs holds for the one call. It builds null-terminated argv and envp
 * arrays whose pointers refer to strings that live until posix_spawn returns; open_pidfd, reap and
 * ignore_sigpipe serve waiting for and writing to such children.
 */
#include "support/spawn.hpp"

#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

extern char** environ;

namespace ostrad::test {
namespace {

// Owns the posix_spawn attribute objects for the length of one spawn.
struct SpawnAttrs {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnAttrs() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnAttrs() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnAttrs(const SpawnAttrs&) = delete;
    SpawnAttrs& operator=(const SpawnAttrs&) = delete;
};

// The pointers point into `strings`, which must outlive the result and stay the same size; the
// trailing nullptr ends the array as exec expects.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

pid_t spawn_child(const SpawnSpec& spec) {
    SpawnAttrs a;
    posix_spawn_file_actions_adddup2(&a.actions, spec.in, 0);
    posix_spawn_file_actions_adddup2(&a.actions, spec.out, 1);
    posix_spawn_file_actions_adddup2(&a.actions, spec.err, 2);
    // closefrom runs after the dup2 steps, so descriptors 0 to 2 survive while every other
    // inherited descriptor is closed.
    posix_spawn_file_actions_addclosefrom_np(&a.actions, 3);
    if (spec.cwd) posix_spawn_file_actions_addchdir_np(&a.actions, spec.cwd->c_str());

    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    // Resetting every signal to its default means a SIGPIPE ignored here does not carry into the
    // child.
    posix_spawnattr_setsigdefault(&a.attr, &all);
    posix_spawnattr_setsigmask(&a.attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (spec.new_session) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&a.attr, flags);

    // argv[0] is the program path itself.
    std::vector<std::string> argv_store{spec.program.string()};
    argv_store.insert(argv_store.end(), spec.args.begin(), spec.args.end());
    std::vector<char*> argv = pointers(argv_store);
    std::vector<std::string> env_store = spec.env ? *spec.env : std::vector<std::string>();
    std::vector<char*> envp = pointers(env_store);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, spec.program.c_str(), &a.actions, &a.attr, argv.data(),
                                 spec.env ? envp.data() : environ);
    // posix_spawn returns its error number instead of setting errno.
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "posix_spawn");
    return pid;
}

int open_pidfd(pid_t pid) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        const int e = errno;
        ::kill(pid, SIGKILL);
        // The child is killed and reaped before the throw, so no stray or zombie process outlives
        // the failure.
        reap(pid);
        throw std::system_error(e, std::generic_category(), "pidfd_open");
    }
    return fd;
}

std::optional<int> reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::nullopt;
    }
    return status;
}

void ignore_sigpipe() {
    // The function-local static makes the signal call run once, however many times or from however
    // many threads this is called.
    static const bool ignored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)ignored;
}

}  // namespace ostrad::test
