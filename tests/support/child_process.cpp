/*
 * Starts child processes for tests with posix_spawn, a built environment and piped standard
 * streams, and watches them through a pidfd. BackgroundProcess spawns in its constructor, then a
 * reader thread polls stdout, stderr, an optional nonblocking stdin feed and the pidfd. It appends
 * output under a mutex and notifies the condition variable that the wait_for_* methods, wait_exit
 * and finish block on. Once the child has exited and both pipes are closed, or they stay quiet for
 * 2 s after exit, the reader reaps the child and records how it ended. run_process is the blocking
 * form, and the /proc probes count descriptors and find children or processes by working
 * directory.
 */
#include "support/child_process.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

// This is passed as the child's environment when the spec gives none.
extern char** environ;

namespace ostrad::test {
namespace {

using Clock = std::chrono::steady_clock;

// The default argument reads errno at the call, so callers whose later calls may change errno pass
// a saved value, as open_pidfd does.
[[noreturn]] void fail(const char* what, int err = errno) {
    throw std::system_error(err, std::generic_category(), what);
}

// Resetting to -1 makes a second close a no-op, which lets the reader, the constructor's cleanup
// and the destructor all call this freely.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

void pipe_pair(int& read_end, int& write_end) {
    int p[2];
    // The parent's ends are close-on-exec, so another spawned child never inherits them and keeps
    // a pipe open. The dup2 onto 0–2 in the child clears the flag on the copies it makes.
    if (::pipe2(p, O_CLOEXEC) != 0) fail("pipe2");
    read_end = p[0];
    write_end = p[1];
}

// Writing to a child that has already closed its standard input is then an error (EPIPE) instead
// of the end of this program.
void ignore_sigpipe() {
    // The static initialiser runs once per process, even with concurrent first calls.
    static const bool ignored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)ignored;
}

// A descriptor that becomes readable when the child `pid` ends, so a wait needs no polling, and
// through which a signal can only reach that child. When none can be had, the child is killed and
// reaped and std::system_error is thrown.
int open_pidfd(pid_t pid) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        // errno is saved before kill and reap can overwrite it.
        const int e = errno;
        ::kill(pid, SIGKILL);
        reap(pid);
        fail("pidfd_open", e);
    }
    return fd;
}

// Owns the posix_spawn attribute objects for the length of one spawn.
struct SpawnAttrs {
    // Owned together so the destructor always releases both. Copying is deleted because a copy
    // would destroy them twice.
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

// Builds a null-terminated array of pointers into `strings`, which must outlive it and must not be
// resized.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

// ---- starting a child ---------------------------------------------------------------------------

pid_t spawn_child(const SpawnSpec& spec) {
    SpawnAttrs a;
    // The spec's descriptors become 0, 1 and 2, and closefrom then closes everything above 2 in
    // the child, so only these three are inherited.
    posix_spawn_file_actions_adddup2(&a.actions, spec.in, 0);
    posix_spawn_file_actions_adddup2(&a.actions, spec.out, 1);
    posix_spawn_file_actions_adddup2(&a.actions, spec.err, 2);
    posix_spawn_file_actions_addclosefrom_np(&a.actions, 3);
    if (spec.cwd) posix_spawn_file_actions_addchdir_np(&a.actions, spec.cwd->c_str());

    // Every signal is reset to default and the mask is cleared in the child, so this process's
    // ignored SIGPIPE and any blocked signals do not carry over.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&a.attr, &all);
    posix_spawnattr_setsigmask(&a.attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (spec.new_session) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&a.attr, flags);

    // argv[0] is the program as given.
    std::vector<std::string> argv_store{spec.program.string()};
    argv_store.insert(argv_store.end(), spec.args.begin(), spec.args.end());
    std::vector<char*> argv = pointers(argv_store);
    // env_store must stay alive until the spawn returns. An unset env means the child inherits
    // `environ`.
    std::vector<std::string> env_store = spec.env ? *spec.env : std::vector<std::string>();
    std::vector<char*> envp = pointers(env_store);
    char** const env = spec.env ? envp.data() : environ;

    pid_t pid = -1;
    // A name without a slash is searched for in PATH.
    const bool search = spec.program.string().find('/') == std::string::npos;
    const int rc = search ? ::posix_spawnp(&pid, spec.program.c_str(), &a.actions, &a.attr, argv.data(), env)
                          : ::posix_spawn(&pid, spec.program.c_str(), &a.actions, &a.attr, argv.data(), env);
    // posix_spawn returns its error number instead of setting errno.
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "posix_spawn " + spec.program.string());
    return pid;
}

// The wait is retried after EINTR. Any other failure, such as a child already reaped, gives
// nullopt. Otherwise the raw wait status is returned.
std::optional<int> reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::nullopt;
    }
    return status;
}

// ---- what to run, and how it ended ----------------------------------------------------------------

std::string ProcessResult::describe() const {
    // A nonzero signal wins. For example, a kill by 9 at the timeout reads "ended by signal 9
    // after the timeout", and a normal exit reads "exited with 3".
    std::string text = term_signal ? "ended by signal " + std::to_string(term_signal)
                                   : "exited with " + std::to_string(exit_status);
    if (timed_out) text += " after the timeout";
    return text;
}

// Only a few variables pass through from this process. The map sorts the names and keeps one value
// each.
std::vector<std::string> child_environment(const ProcessOptions& options, const std::filesystem::path& home) {
    std::map<std::string, std::string> env;
    for (const char* name : {"PATH", "TMPDIR", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* v = std::getenv(name)) env[name] = v;
    }
    if (!env.contains("PATH")) env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
    env["HOME"] = home.string();
    env["DAEMON_SKIP_RELAY_CHECK"] = "1";
    env["DAEMON_NO_SERVICE"] = "1";
    // Options are applied last: a value overrides, and nullopt removes the name, including HOME or
    // the two flags above.
    for (const auto& [name, value] : options.env) {
        if (value) env[name] = *value;
        else env.erase(name);
    }
    std::vector<std::string> out;
    out.reserve(env.size());
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

// ---- run to completion ----------------------------------------------------------------------------

ProcessResult run_process(const std::filesystem::path& program, const ProcessOptions& options) {
    // Absent input becomes empty input, so the constructor closes stdin at once and a child that
    // reads it sees end of file immediately.
    if (options.stdin_text) return BackgroundProcess(program, options).finish(options.timeout);
    ProcessOptions with_input = options;
    with_input.stdin_text.emplace();
    return BackgroundProcess(program, with_input).finish(options.timeout);
}

// ---- a long-running child -------------------------------------------------------------------------

std::optional<ListenAddress> parse_listen_line(std::string_view line) {
    constexpr std::string_view prefix = "LISTEN ";
    if (!line.starts_with(prefix)) return std::nullopt;
    line.remove_prefix(prefix.size());
    const auto colon = line.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string_view port = line.substr(colon + 1);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) return std::nullopt;
    return ListenAddress{std::string(line.substr(0, colon)), static_cast<std::uint16_t>(value)};
}

BackgroundProcess::BackgroundProcess(const std::filesystem::path& program, const ProcessOptions& options) {
    ignore_sigpipe();
    // The temporary home is a member, so it lasts as long as this object.
    if (!options.home) temp_home_.emplace();
    const std::filesystem::path home = options.home ? *options.home : temp_home_->path();

    // These start at -1 so the catch below closes only what was opened.
    int in_r = -1, in_w = -1, out_w = -1, err_w = -1;
    try {
        pipe_pair(in_r, in_w);
        pipe_pair(out_fd_, out_w);
        pipe_pair(err_fd_, err_w);
        const SpawnSpec spec{.program = program,
                             .args = options.args,
                             .env = child_environment(options, home),
                             .in = in_r,
                             .out = out_w,
                             .err = err_w,
                             .cwd = options.cwd};
        started_ = Clock::now();
        pid_ = spawn_child(spec);
    } catch (...) {
        // out_fd_ and err_fd_ are closed too, then the exception is rethrown.
        for (int* fd : {&in_r, &in_w, &out_w, &err_w, &out_fd_, &err_fd_}) close_fd(*fd);
        throw;
    }
    // The parent drops the child's ends; while it held the write ends, the reader would never see
    // end of file on out or err.
    for (int* fd : {&in_r, &out_w, &err_w}) close_fd(*fd);
    if (options.stdin_text && options.stdin_text->empty()) {
        close_fd(in_w);
    } else if (options.stdin_text) {
        // The reader writes it as the child takes it, so that a child that writes much before it
        // reads cannot block us both.
        feed_ = *options.stdin_text;
        feed_fd_ = in_w;
        ::fcntl(feed_fd_, F_SETFL, O_NONBLOCK);
    } else {
        stdin_fd_ = in_w;
    }
    pidfd_ = open_pidfd(pid_);
    // The thread starts last, once every descriptor it polls is set.
    thread_ = std::thread([this] { reader(); });
}

BackgroundProcess::~BackgroundProcess() {
    // The pidfd reaches only this child, never a reused pid. The join waits for the reader to reap
    // it.
    signal(SIGKILL);
    thread_.join();
    close_fd(stdin_fd_);
    close_fd(pidfd_);
}

void BackgroundProcess::reader() {
    bool exited = false;
    std::string_view feed = feed_;
    // The loop runs until the child has exited and both output pipes are closed.
    while (!exited || out_fd_ >= 0 || err_fd_ >= 0) {
        pollfd fds[4];
        int n = 0;
        if (out_fd_ >= 0) fds[n++] = pollfd{out_fd_, POLLIN, 0};
        if (err_fd_ >= 0) fds[n++] = pollfd{err_fd_, POLLIN, 0};
        if (feed_fd_ >= 0) fds[n++] = pollfd{feed_fd_, POLLOUT, 0};
        if (!exited) fds[n++] = pollfd{pidfd_, POLLIN, 0};
        // A grandchild that kept our output open must not keep the reader alive after the
        // child itself has gone: a short poll lets us give up on it.
        const int ready = ::poll(fds, static_cast<nfds_t>(n), exited ? 2000 : -1);
        if (ready == 0) break;
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int k = 0; k < n; ++k) {
            if (fds[k].revents == 0) continue;
            const int fd = fds[k].fd;
            if (fd == pidfd_) {
                exited = true;
            } else if (fd == feed_fd_) {
                const ssize_t w = ::write(fd, feed.data(), feed.size());
                if (w > 0) feed.remove_prefix(static_cast<std::size_t>(w));
                // A finished feed or a hard error, such as EPIPE once the child closed stdin,
                // closes the feed. EAGAIN waits for the next POLLOUT.
                if ((w < 0 && errno != EAGAIN && errno != EINTR) || feed.empty()) close_fd(feed_fd_);
            } else {
                char buf[16384];
                const ssize_t r = ::read(fd, buf, sizeof buf);
                const bool is_out = fd == out_fd_;
                if (r > 0) {
                    const auto now = Clock::now();
                    std::lock_guard lock(mutex_);
                    (is_out ? out_ : err_).append(buf, static_cast<std::size_t>(r));
                    if (is_out) {
                        // Each newline in the chunk records this read's time, so entry i of
                        // out_line_at_ is when the i-th line ended. For example, `a\nb\nc` adds
                        // two entries, and `c` gets its time when its newline arrives.
                        const auto lines = std::count(buf, buf + r, '\n');
                        out_line_at_.insert(out_line_at_.end(), static_cast<std::size_t>(lines), now);
                    }
                    changed_.notify_all();
                } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                    close_fd(is_out ? out_fd_ : err_fd_);
                }
            }
        }
    }
    close_fd(out_fd_);
    close_fd(err_fd_);
    close_fd(feed_fd_);
    // If reaping fails, both exit_status and term_signal keep their defaults.
    const std::optional<int> status = reap(pid_);
    std::lock_guard lock(mutex_);
    if (status && WIFEXITED(*status)) result_.exit_status = WEXITSTATUS(*status);
    else if (status && WIFSIGNALED(*status)) result_.term_signal = WTERMSIG(*status);
    // ended_ is set under the lock with the result, so a waiter sees both together.
    ended_ = true;
    changed_.notify_all();
}

std::string BackgroundProcess::out() const {
    std::lock_guard lock(mutex_);
    return out_;
}

std::string BackgroundProcess::err() const {
    std::lock_guard lock(mutex_);
    return err_;
}

bool BackgroundProcess::wait_for_out(const std::function<bool(const std::string&)>& ready,
                                     std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The wait also ends when the child does; the final `ready` recheck then gives false if the
    // output never matched.
    return changed_.wait_for(lock, timeout, [&] { return ready(out_) || ended_; }) && ready(out_);
}

bool BackgroundProcess::wait_for_count(std::string_view needle, std::size_t count, std::chrono::milliseconds timeout) {
    // The whole output is counted, so occurrences from before this call count too.
    return wait_for_out([&](const std::string& out) { return count_of(out, needle) >= count; }, timeout);
}

std::optional<OutputLine> BackgroundProcess::wait_for_line_where(const std::function<bool(std::string_view)>& match,
                                                                 std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::unique_lock lock(mutex_);
    std::size_t start = 0;  // of the first line not yet looked at
    std::size_t index = 0;  // its number
    for (;;) {
        // Only complete lines are tested. `start` and `index` persist across wakeups, so each line
        // is matched at most once per call.
        for (std::size_t end; (end = out_.find('\n', start)) != std::string::npos; start = end + 1, ++index) {
            const std::string_view line = std::string_view(out_).substr(start, end - start);
            if (match(line)) return OutputLine{std::string(line), out_line_at_[index]};
        }
        // Text after the last newline is never tested, even after the child ends.
        if (ended_ || Clock::now() >= deadline) return std::nullopt;
        changed_.wait_until(lock, deadline);
    }
}

std::optional<OutputLine> BackgroundProcess::wait_for_line(std::string_view needle, std::chrono::milliseconds timeout) {
    return wait_for_line_where([&](std::string_view line) { return line.find(needle) != std::string_view::npos; },
                               timeout);
}

std::optional<OutputLine> BackgroundProcess::wait_for_line(const std::regex& pattern, std::chrono::milliseconds timeout) {
    return wait_for_line_where(
        [&](std::string_view line) { return std::regex_search(line.begin(), line.end(), pattern); }, timeout);
}

// The address is cached after the first success. The first `LISTEN ` line is final: a malformed
// one throws rather than looking further.
const ListenAddress& BackgroundProcess::listen_address(std::chrono::milliseconds timeout) {
    if (!listen_) {
        const auto line = wait_for_line_where([](std::string_view l) { return l.starts_with("LISTEN "); }, timeout);
        if (line) listen_ = parse_listen_line(line->text);
        if (!listen_) {
            throw std::runtime_error((line ? "unreadable listen line \"" + line->text + "\""
                                           : std::string("no \"LISTEN <host>:<port>\" line")) +
                                     " from pid " + std::to_string(pid_) + "; output:\n" + out() + "standard error:\n" +
                                     err());
        }
    }
    return *listen_;
}

// Sending to a child that has already ended fails without effect; the result is not checked.
void BackgroundProcess::signal(int sig) { ::syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0); }

// This blocks until all text is written, retrying partial writes. It returns false when stdin is
// not held open here (fed, empty or closed) or when a write fails.
bool BackgroundProcess::write_stdin(std::string_view text) {
    while (!text.empty()) {
        if (stdin_fd_ < 0) return false;
        const ssize_t w = ::write(stdin_fd_, text.data(), text.size());
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return false;
        text.remove_prefix(static_cast<std::size_t>(w));
    }
    return true;
}

void BackgroundProcess::close_stdin() { close_fd(stdin_fd_); }

// Returns a snapshot of the result and output, or nullopt if the child is still running at the
// timeout.
std::optional<ProcessResult> BackgroundProcess::wait_exit(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return ended_; })) return std::nullopt;
    ProcessResult r = result_;
    r.out = out_;
    r.err = err_;
    return r;
}

ProcessResult BackgroundProcess::finish(std::chrono::milliseconds timeout) {
    // Stdin is closed first so a child reading to end of file can exit. After a timeout the kill
    // is followed by an unbounded wait for the reader to reap.
    close_stdin();
    if (auto r = wait_exit(timeout)) return *r;
    signal(SIGKILL);
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ended_; });
    ProcessResult r = result_;
    r.out = out_;
    r.err = err_;
    r.timed_out = true;
    return r;
}

// ---- probes ---------------------------------------------------------------------------------------

std::size_t count_of(std::string_view text, std::string_view needle) {
    std::size_t n = 0;
    // Matches do not overlap: `aa` is found once in `aaa`.
    for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

std::size_t open_fd_count(pid_t pid) {
    std::size_t n = 0;
    std::error_code ec;
    // A process that cannot be read gives 0, or a partial count if it vanishes midway.
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++n;
    }
    return n;
}

std::vector<pid_t> child_pids(pid_t pid) {
    // Every process whose parent is `pid`, from /proc/N/stat (field 4, after the command name
    // in parentheses, which may itself hold spaces and parentheses).
    std::vector<pid_t> out;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(it->path() / "stat");
        std::string stat;
        std::getline(in, stat);
        // The last `)` is used because the command name may contain one; the state comes next,
        // then the parent pid.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long parent = 0;
        std::istringstream fields(stat.substr(close + 1));
        // Zombies are left out.
        if (fields >> state >> parent && parent == pid && state != 'Z') out.push_back(std::stoi(name));
    }
    return out;
}

std::vector<pid_t> processes_in(const std::filesystem::path& dir) {
    std::error_code ec;
    // weakly_canonical lets a relative or symlinked `dir` compare equal to the kernel's resolved
    // cwd link.
    const auto wanted = std::filesystem::weakly_canonical(dir, ec);
    std::vector<pid_t> out;
    for (auto it = std::filesystem::directory_iterator("/proc", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process that has ended has no working directory any more: the link cannot be read.
        std::error_code link_ec;
        const auto cwd = std::filesystem::read_symlink(it->path() / "cwd", link_ec);
        if (link_ec || cwd != wanted) continue;
        std::ifstream in(it->path() / "stat");
        std::string stat;
        std::getline(in, stat);
        const auto close = stat.rfind(')');
        // The state character sits two bytes after `)`, past the space; zombies are skipped.
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z')
            out.push_back(std::stoi(name));
    }
    return out;
}

std::vector<pid_t> wait_for_processes_in(const std::filesystem::path& dir, std::size_t count,
                                         std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto found = processes_in(dir);
        // Waiting continues until exactly `count` processes are found, so finding more also keeps
        // it polling. At the deadline it returns whatever it found, and the caller checks the
        // size.
        if (found.size() == count || std::chrono::steady_clock::now() >= deadline) return found;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace ostrad::test
