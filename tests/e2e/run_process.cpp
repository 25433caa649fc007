#include "e2e/run_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

namespace ostrad::test {
namespace {

[[noreturn]] void fail(const char* what, int err = errno) { throw std::system_error(err, std::generic_category(), what); }

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    Fd& operator=(Fd&& o) noexcept {
        reset();
        fd = o.fd;
        o.fd = -1;
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

void make_pipe(Fd& read_end, Fd& write_end) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) fail("pipe2");
    read_end = Fd(p[0]);
    write_end = Fd(p[1]);
}

std::map<std::string, std::string> child_env(const ProcessOptions& options, const std::filesystem::path& home) {
    std::map<std::string, std::string> env;
    for (const char* name : {"PATH", "TMPDIR", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* v = std::getenv(name)) env[name] = v;
    }
    if (!env.contains("PATH")) env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
    env["HOME"] = home.string();
    env["DAEMON_SKIP_RELAY_CHECK"] = "1";
    env["DAEMON_NO_SERVICE"] = "1";
    for (const auto& [name, value] : options.env) {
        if (value) env[name] = *value;
        else env.erase(name);
    }
    return env;
}

}  // namespace

TempDir::TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "ostrad-test-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) fail("mkdtemp");
    path_ = templ;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

ProcessResult run_process(const std::filesystem::path& program, const ProcessOptions& options) {
    // Writing to a child that has already closed its standard input must be an error, not the
    // end of the test program.
    static const bool sigpipe_ignored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)sigpipe_ignored;

    std::optional<TempDir> temp_home;
    if (!options.home) temp_home.emplace();
    const std::filesystem::path home = options.home ? *options.home : temp_home->path();

    Fd in_r, in_w, out_r, out_w, err_r, err_w;
    make_pipe(out_r, out_w);
    make_pipe(err_r, err_w);
    if (options.stdin_text) {
        make_pipe(in_r, in_w);
    } else {
        in_r = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (in_r.fd < 0) fail("open /dev/null");
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_r.fd, 0);
    posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

    // The child starts with every signal at its default action and none blocked, whatever this
    // test program has set up.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> argv_store;
    argv_store.push_back(program.string());
    argv_store.insert(argv_store.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_store;
    for (const auto& [k, v] : child_env(options, home)) env_store.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) fail("posix_spawn", rc);
    in_r.reset();
    out_w.reset();
    err_w.reset();

    // A descriptor that becomes readable when the child ends, so the wait below needs no polling.
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (pidfd.fd < 0) {
        const int e = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        fail("pidfd_open", e);
    }

    ProcessResult result;
    std::string_view to_write = options.stdin_text ? std::string_view(*options.stdin_text) : std::string_view();
    if (in_w.fd >= 0 && to_write.empty()) in_w.reset();
    if (in_w.fd >= 0) ::fcntl(in_w.fd, F_SETFL, O_NONBLOCK);
    bool exited = false;
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    while (!exited || out_r.fd >= 0 || err_r.fd >= 0) {
        pollfd fds[4];
        int n = 0;
        auto add = [&](int fd, short ev) {
            if (fd >= 0) fds[n++] = pollfd{fd, ev, 0};
        };
        add(out_r.fd, POLLIN);
        add(err_r.fd, POLLIN);
        add(in_w.fd, POLLOUT);
        if (!exited) add(pidfd.fd, POLLIN);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            break;
        }
        const int ready = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(left.count()));
        if (ready < 0) {
            if (errno == EINTR) continue;
            fail("poll");
        }
        for (int k = 0; k < n; ++k) {
            if (fds[k].revents == 0) continue;
            const int fd = fds[k].fd;
            if (fd == pidfd.fd) {
                exited = true;
            } else if (fd == in_w.fd) {
                const ssize_t w = ::write(fd, to_write.data(), to_write.size());
                if (w > 0) to_write.remove_prefix(static_cast<std::size_t>(w));
                if ((w < 0 && errno != EAGAIN && errno != EINTR) || to_write.empty()) in_w.reset();
            } else {
                char buf[16384];
                const ssize_t r = ::read(fd, buf, sizeof buf);
                if (r > 0) {
                    (fd == out_r.fd ? result.out : result.err).append(buf, static_cast<std::size_t>(r));
                } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                    (fd == out_r.fd ? out_r : err_r).reset();
                }
            }
        }
    }
    if (result.timed_out) ::kill(pid, SIGKILL);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) fail("waitpid");
    }
    if (WIFEXITED(status)) {
        result.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.term_signal = WTERMSIG(status);
    }
    return result;
}

}  // namespace ostrad::test
