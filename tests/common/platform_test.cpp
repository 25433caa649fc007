// The platform module: each call as the rest of the daemon relies on it. The test program doubles
// as a child that reports the descriptors it inherited (OSTRAD_PLATFORM_TEST_CHILD=fds).
#include "common/platform.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace ostrad::platform {
namespace {

namespace fs = std::filesystem;

// Before main(): prints the numbers of the open descriptors ("0 1 2") and exits; or, as "exe",
// replaces its own file as a package upgrade does (a copy renamed over it) and prints the path
// executable_path() gives then.
const bool kChildDone = [] {
    const char* job = std::getenv("OSTRAD_PLATFORM_TEST_CHILD");
    if (job == nullptr) return false;
    if (std::strcmp(job, "exe") == 0) {
        const fs::path started = executable_path().value();
        fs::copy_file(started, started.native() + ".new");
        fs::rename(started.native() + ".new", started);
        const auto now = executable_path();
        const std::string out = now ? now->native() + "\n" : "error " + std::to_string(now.error()) + "\n";
        (void)!::write(1, out.data(), out.size());
        _exit(0);
    }
    if (std::strcmp(job, "fds") != 0) _exit(2);
    const long max = std::min(::sysconf(_SC_OPEN_MAX), 65536L);
    std::string out;
    for (int fd = 0; fd < max; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1) continue;
        if (!out.empty()) out += ' ';
        out += std::to_string(fd);
    }
    out += '\n';
    (void)!::write(1, out.data(), out.size());
    _exit(0);
}();

std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

bool readable_within(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    int n;
    do {
        n = ::poll(&p, 1, timeout_ms);
    } while (n < 0 && errno == EINTR);
    return n == 1 && (p.revents & POLLIN) != 0;
}

pid_t spawn_sleeper() {
    char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("30"), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
    return pid;
}

int reap(pid_t pid) {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    EXPECT_EQ(r, pid);
    return status;
}

TEST(PlatformRandom, FillsWholeRequestsAndNothingMore) {
    // Over 256 bytes takes several getentropy calls: the last 16 bytes asked for are filled too
    // (all zero by chance: one in 2^128), the 16 after them are left alone.
    for (std::size_t len : std::initializer_list<std::size_t>{0, 16, 32, 256, 257, 1000, 4096}) {
        SCOPED_TRACE(len);
        std::vector<unsigned char> buf(len + 16, 0);
        ASSERT_EQ(random_bytes(buf.data(), len), 0);
        const auto end = buf.begin() + static_cast<std::ptrdiff_t>(len);
        auto zero = [](unsigned char b) { return b == 0; };
        if (len > 0) {
            EXPECT_FALSE(std::all_of(end - 16, end, zero));
        }
        EXPECT_TRUE(std::all_of(end, buf.end(), zero));
    }
}

TEST(PlatformRandom, BytesVary) {
    std::array<unsigned char, 1000> a{}, b{};
    ASSERT_EQ(random_bytes(a.data(), a.size()), 0);
    ASSERT_EQ(random_bytes(b.data(), b.size()), 0);
    EXPECT_NE(a, b);
    // 1000 uniform bytes take about 252 distinct values; far fewer means a broken source.
    EXPECT_GT(std::set<unsigned char>(a.begin(), a.end()).size(), 200u);
}

TEST(PlatformExecutable, IsThisTestProgram) {
    auto exe = executable_path();
    ASSERT_TRUE(exe) << os_error_text(exe.error());
    EXPECT_TRUE(exe->is_absolute()) << *exe;
    EXPECT_EQ(*exe, fs::canonical(*exe)) << "symbolic links are resolved";
    EXPECT_TRUE(fs::equivalent(*exe, fs::path(OSTRAD_BINARY_DIR) / "tests" / "common" / "test_common")) << *exe;
}

// /proc/self/exe reads "PATH (deleted)" once the file was replaced: the path is PATH, unless the
// running file's own name ends so.
TEST(PlatformExecutable, DeletedMarkerIsDropped) {
    struct Case {
        const char* link;
        bool names_running_file;
        const char* path;
    };
    const Case cases[] = {
        {"/opt/bin/ostrad (deleted)", false, "/opt/bin/ostrad"},
        {"/opt/bin/ostrad (deleted)", true, "/opt/bin/ostrad (deleted)"},
        {"/opt/bin/ostrad", false, "/opt/bin/ostrad"},
        {" (deleted)", false, " (deleted)"},
        {"/opt/bin/ostrad (deleted) (deleted)", false, "/opt/bin/ostrad (deleted)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        const auto running = c.names_running_file ? +[](const std::string&) { return true; }
                                                  : +[](const std::string&) { return false; };
        EXPECT_EQ(without_deleted_marker(c.link, running), c.path);
    }
}

// The step of a walk that must never leave the tree: a directory opens, a link or a file in its
// place does not, and nothing here is taken for a mount point, with every check of this system and
// with those of an older kernel only; where nothing can tell, nothing opens (the mount points are
// tests/commands' and tests/e2e's, in a mount namespace).
TEST(PlatformWalk, OpenDirectorySameMountFollowsNothing) {
    const ostrad::testing::TempDir temp;
    const fs::path& dir = temp.path();
    fs::create_directories(dir / "sub");
    fs::create_directory_symlink(dir / "sub", dir / "link");
    ostrad::testing::write_file(dir / "file", "");
    const int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirfd, 0);
    struct Case {
        const char* name;
        int err;  // 0: opens
    };
    const unsigned old_kernel = kMountCheckOpenat2 | kMountCheckRootMark;
    const unsigned nothing = old_kernel | kMountCheckHandleMountId | kMountCheckProcMountId;
    for (const unsigned missing : {0u, old_kernel, old_kernel | kMountCheckHandleMountId, nothing}) {
        SCOPED_TRACE("missing checks " + std::to_string(missing));
        set_missing_mount_checks_for_testing(missing);
        for (const Case& c : {Case{"sub", 0}, Case{"link", ELOOP}, Case{"file", ENOTDIR}, Case{"missing", ENOENT}}) {
            SCOPED_TRACE(c.name);
            errno = 0;
            const int fd = open_directory_same_mount(dirfd, c.name);
            if (c.err == 0 && missing != nothing) {
                EXPECT_GE(fd, 0) << os_error_text(errno);
                EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
                ::close(fd);
            } else {
                EXPECT_EQ(fd, -1);
                // A link: ELOOP, or ENOTDIR where the system reports the type first.
                if (c.err == 0) EXPECT_EQ(errno, ENOTSUP) << os_error_text(errno);
                else if (c.err == ELOOP) EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << os_error_text(errno);
                else EXPECT_EQ(errno, c.err) << os_error_text(errno);
            }
            errno = 0;
            const int mounted = is_mount_point(dirfd, c.name);
            EXPECT_EQ(mounted, c.err == ENOENT || missing == nothing ? -1 : 0);
            if (mounted < 0) EXPECT_EQ(errno, c.err == ENOENT ? ENOENT : ENOTSUP) << os_error_text(errno);
        }
    }
    set_missing_mount_checks_for_testing(0);
    ::close(dirfd);
}

// A program whose file was replaced while it runs still gets the path it was started from
// (Linux's /proc/self/exe then reads "PATH (deleted)").
TEST(PlatformExecutable, ReplacedFileKeepsItsPath) {
    const ostrad::testing::TempDir temp;
    const fs::path copy = temp / "platform_test";
    fs::copy_file(executable_path().value(), copy);
    int out[2];
    ASSERT_EQ(open_pipe(out), 0);
    posix_spawn_file_actions_t actions;
    ASSERT_EQ(posix_spawn_file_actions_init(&actions), 0);
    ASSERT_EQ(posix_spawn_file_actions_adddup2(&actions, out[1], 1), 0);
    char* argv[] = {const_cast<char*>(copy.c_str()), nullptr};
    char* envp[] = {const_cast<char*>("OSTRAD_PLATFORM_TEST_CHILD=exe"), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ASSERT_EQ(rc, 0);
    const std::string seen = read_all(out[0]);
    ::close(out[0]);
    const int status = reap(pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(seen, copy.native() + "\n");
}

TEST(PlatformSpawn, ChildGetsOnlyStandardDescriptors) {
    // Descriptors without close-on-exec, as a careless library leaves them, one on a high number.
    int leaked[2];
    ASSERT_EQ(::pipe(leaked), 0);
    ASSERT_EQ(::dup2(leaked[0], 77), 77);
    int out[2];
    ASSERT_EQ(open_pipe(out), 0);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    ASSERT_EQ(posix_spawn_file_actions_init(&actions), 0);
    ASSERT_EQ(posix_spawnattr_init(&attr), 0);
    // 0 and 1 are set by file actions, 2 is inherited as it is.
    ASSERT_EQ(posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0), 0);
    ASSERT_EQ(posix_spawn_file_actions_adddup2(&actions, out[1], 1), 0);
    // Flags set before the call survive it.
    sigset_t mask;
    sigemptyset(&mask);
    ASSERT_EQ(posix_spawnattr_setsigmask(&attr, &mask), 0);
    ASSERT_EQ(posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK), 0);
    ASSERT_EQ(spawn_only_standard_fds(&actions, &attr), 0);
    short flags = 0;
    ASSERT_EQ(posix_spawnattr_getflags(&attr, &flags), 0);
    EXPECT_NE(flags & POSIX_SPAWN_SETSIGMASK, 0);

    const std::string self = executable_path().value();
    char* argv[] = {const_cast<char*>(self.c_str()), nullptr};
    char* envp[] = {const_cast<char*>("OSTRAD_PLATFORM_TEST_CHILD=fds"), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ::close(leaked[0]);
    ::close(leaked[1]);
    ::close(77);
    ASSERT_EQ(rc, 0);
    const std::string seen = read_all(out[0]);
    ::close(out[0]);
    const int status = reap(pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(seen, "0 1 2\n");
}

class PlatformExitWatch : public ::testing::Test {
protected:
    void SetUp() override {
        if (!exit_watch_supported()) GTEST_SKIP() << "no exit watch on this system";
    }
};

TEST_F(PlatformExitWatch, ReadsReadyOnceTheChildEnds) {
    const pid_t pid = spawn_sleeper();
    ASSERT_GT(pid, 0);
    const int watch = open_exit_watch(pid);
    ASSERT_GE(watch, 0) << os_error_text(errno);
    EXPECT_NE(::fcntl(watch, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_FALSE(readable_within(watch, 50)) << "ready while the child runs";

    EXPECT_EQ(signal_child(watch, pid, SIGKILL), 0);
    EXPECT_TRUE(readable_within(watch, 10000));
    // The watch does not reap: the wait status is still there for waitpid.
    const int status = reap(pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    ::close(watch);
}

TEST_F(PlatformExitWatch, ChildThatEndedBeforeTheWatch) {
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>("exit 3"), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);  // a zombie now
    // Either a watch that is ready at once, or a failure that sends the caller to waitpid.
    const int watch = open_exit_watch(pid);
    if (watch >= 0) {
        EXPECT_TRUE(readable_within(watch, 10000));
        ::close(watch);
    } else {
        EXPECT_EQ(errno, ESRCH);
    }
    const int status = reap(pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
}

TEST(PlatformSignalChild, WithoutAWatchSignalsThePid) {
    const pid_t pid = spawn_sleeper();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(signal_child(-1, pid, SIGTERM), 0);
    const int status = reap(pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(PlatformDescriptors, SocketsAreCloseOnExecAndNonBlockingWhenAsked) {
    for (Blocking mode : {Blocking::Yes, Blocking::No}) {
        const int fd = open_socket(AF_INET, SOCK_STREAM, 0, mode);
        ASSERT_GE(fd, 0) << os_error_text(errno);
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        EXPECT_EQ((::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0, mode == Blocking::No);
        int type = 0;
        socklen_t len = sizeof type;
        ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len), 0);
        EXPECT_EQ(type, SOCK_STREAM);
        ::close(fd);
    }
    errno = 0;
    EXPECT_EQ(open_socket(-1, SOCK_STREAM, 0, Blocking::No), -1);
    EXPECT_NE(errno, 0);
}

TEST(PlatformDescriptors, PipesAreCloseOnExecAndBlocking) {
    int fds[2] = {-1, -1};
    ASSERT_EQ(open_pipe(fds), 0);
    for (int fd : fds) {
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    }
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    char c = 0;
    EXPECT_EQ(::read(fds[0], &c, 1), 1);
    EXPECT_EQ(c, 'x');
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(PlatformDescriptors, FullFlush) {
    char path[] = "/tmp/ostrad-platform-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::unlink(path);
    ASSERT_EQ(::write(fd, "data", 4), 4);
    EXPECT_EQ(full_flush(fd), 0) << os_error_text(errno);
    ::close(fd);
    errno = 0;
    EXPECT_EQ(full_flush(fd), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(PlatformTexts, SignalNames) {
    struct Case {
        int sig;
        const char* name;  // nullptr: no name
    };
    const std::vector<Case> cases = {
        {SIGTERM, "TERM"}, {SIGKILL, "KILL"}, {SIGHUP, "HUP"},   {SIGINT, "INT"},   {SIGQUIT, "QUIT"},
        {SIGABRT, "ABRT"}, {SIGSEGV, "SEGV"}, {SIGBUS, "BUS"},   {SIGPIPE, "PIPE"}, {SIGALRM, "ALRM"},
        {SIGUSR1, "USR1"}, {SIGUSR2, "USR2"}, {SIGCHLD, "CHLD"}, {SIGSTOP, "STOP"}, {SIGXCPU, "XCPU"},
        {0, nullptr},      {-1, nullptr},     {1000, nullptr},
#ifdef SIGRTMIN
        {SIGRTMIN, nullptr},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sig);
        for (const char* got : {signal_abbrev(c.sig), standard_signal_abbrev(c.sig)}) {
            if (c.name == nullptr) {
                EXPECT_EQ(got, nullptr);
            } else {
                ASSERT_NE(got, nullptr);
                EXPECT_STREQ(got, c.name);
            }
        }
    }
}

TEST(PlatformTexts, TheFixedTableAgreesWithTheCLibrary) {
    // The table that stands in for the C library's names where it has none: each of its names is
    // the library's for that number, apart from aliases (SIGIO is SIGPOLL on Linux).
    for (int sig = 1; sig < 32; ++sig) {
        const char* table = standard_signal_abbrev(sig);
        const char* libc = signal_abbrev(sig);
        if (table == nullptr) continue;  // a signal of this system only (STKFLT, PWR)
        SCOPED_TRACE(sig);
        ASSERT_NE(libc, nullptr);
        if (std::strcmp(table, "IO") == 0 && std::strcmp(libc, "POLL") == 0) continue;
        EXPECT_STREQ(table, libc);
    }
}

TEST(PlatformTexts, ErrorDescriptions) {
    EXPECT_EQ(error_description(ENOENT), "No such file or directory");
    EXPECT_EQ(error_description(EACCES), "Permission denied");
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    // A number the library does not know still gets a text, never an empty one.
    EXPECT_TRUE(error_description(99999).starts_with("Unknown error")) << error_description(99999);
}

}  // namespace
}  // namespace ostrad::platform
