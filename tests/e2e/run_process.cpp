/*
 * Runs a child program to completion while capturing its standard output and error through pipes,
 * optionally feeding it standard-input text, and enforcing a deadline. child_environment builds
 * the child's environment from a few inherited variables plus the options, spawn_spec packs that
 * environment with the standard-stream descriptors, and run_process spawns the child. run_process
 * then polls the output pipes, the input pipe and a pidfd until the child has exited and both
 * output pipes are at end-of-file, or until the deadline passes. A timed-out child is killed;
 * afterwards the child is reaped and its exit status or signal recorded.
 */
#include "e2e/run_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

namespace ostrad::test {
namespace {

// The default argument is evaluated at the call site, so the thrown std::system_error carries
// errno as it was when the failing call returned.
[[noreturn]] void fail(const char* what, int err = errno) { throw std::system_error(err, std::generic_category(), what); }

// A move-only owner of a descriptor: it closes the descriptor on reset or destruction, and a
// moved-from Fd holds -1, so each descriptor is closed once.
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

}  // namespace

// The variables are collected in a std::map, so the result is sorted by name and later assignments
// replace earlier ones. options.env is applied last, so it can override HOME and the two DAEMON_
// flags, or remove them with nullopt.
std::vector<std::string> child_environment(const ProcessOptions& options, const std::filesystem::path& home) {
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
    std::vector<std::string> out;
    out.reserve(env.size());
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

SpawnSpec spawn_spec(const std::filesystem::path& program, const ProcessOptions& options,
                     const std::filesystem::path& home, int in, int out, int err) {
    return SpawnSpec{.program = program,
                     .args = options.args,
                     .env = child_environment(options, home),
                     .in = in,
                     .out = out,
                     .err = err,
                     .cwd = options.cwd};
}

ProcessResult run_process(const std::filesystem::path& program, const ProcessOptions& options) {
    ignore_sigpipe();

    // With no home given, a TempDir lives in this frame for the whole run and is removed when
    // run_process returns.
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

    const pid_t pid = spawn_child(spawn_spec(program, options, home, in_r.fd, out_w.fd, err_w.fd));
    // The parent closes its copies of the child's ends right after the spawn. If the parent's
    // write ends stayed open, the output pipes would never reach end-of-file and the loop would
    // run until the timeout.
    in_r.reset();
    out_w.reset();
    err_w.reset();
    const Fd pidfd(open_pidfd(pid));

    ProcessResult result;
    std::string_view to_write = options.stdin_text ? std::string_view(*options.stdin_text) : std::string_view();
    // Empty stdin text closes the write end at once, so the child sees end-of-file immediately.
    // The write end is made non-blocking so that a full pipe cannot stall the loop; partial writes
    // advance to_write.
    if (in_w.fd >= 0 && to_write.empty()) in_w.reset();
    if (in_w.fd >= 0) ::fcntl(in_w.fd, F_SETFL, O_NONBLOCK);
    bool exited = false;
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    // The loop ends only when the child has exited and both output pipes are at end-of-file, so
    // output written just before exit is kept. Otherwise it ends at the deadline: with a 30 s
    // timeout and 29990 ms gone, poll waits 10 ms and the next round sets timed_out.
    while (!exited || out_r.fd >= 0 || err_r.fd >= 0) {
        pollfd fds[4];
        int n = 0;
        auto add = [&](int fd, short ev) {
            if (fd >= 0) fds[n++] = pollfd{fd, ev, 0};
        };
        add(out_r.fd, POLLIN);
        add(err_r.fd, POLLIN);
        add(in_w.fd, POLLOUT);
        // The pidfd stays readable after the exit, so it is left out of the set once the exit has
        // been seen, to avoid a busy loop.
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
                // The write end is closed on a hard error, such as EPIPE once the child has closed
                // its input, or when all the text has been written.
                if ((w < 0 && errno != EAGAIN && errno != EINTR) || to_write.empty()) in_w.reset();
            } else {
                char buf[16384];
                const ssize_t r = ::read(fd, buf, sizeof buf);
                // A read of 0 is end-of-file and closes that pipe; EINTR and EAGAIN keep the pipe
                // for another round, and any other error closes it.
                if (r > 0) {
                    (fd == out_r.fd ? result.out : result.err).append(buf, static_cast<std::size_t>(r));
                } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                    (fd == out_r.fd ? out_r : err_r).reset();
                }
            }
        }
    }
    // Only a timed-out child is killed; otherwise the child has already exited, and reap just
    // collects its status.
    if (result.timed_out) ::kill(pid, SIGKILL);

    const std::optional<int> reaped = reap(pid);
    if (!reaped) fail("waitpid");
    const int status = *reaped;
    // exit_status stays -1 when the child ended by a signal; term_signal stays 0 when it exited
    // normally.
    if (WIFEXITED(status)) {
        result.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.term_signal = WTERMSIG(status);
    }
    return result;
}

}  // namespace ostrad::test
