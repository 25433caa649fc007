#include "sandbox/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "common/platform.hpp"

namespace ostrad::sandbox {

namespace asio = boost::asio;

namespace {

pid_t waitpid_retry(pid_t pid, int* status, int options) noexcept {
    pid_t r;
    do {
        r = ::waitpid(pid, status, options);
    } while (r < 0 && errno == EINTR);
    return r;
}

// Reaps children that were released while still running. Each was sent SIGKILL first, so each
// wait is short; the thread runs for the rest of the process and is never joined. The object is
// deliberately leaked so that no static destructor runs while the thread may still use it.
class Reaper {
public:
    static Reaper& instance() {
        static Reaper* r = new Reaper;
        return *r;
    }

    void adopt(pid_t pid, UniqueFd watch) noexcept {
        try {
            std::lock_guard lk(mu_);
            if (!started_) {
                std::thread([this] { run(); }).detach();
                started_ = true;
            }
            queue_.push_back(Item{pid, std::move(watch)});
            cv_.notify_one();
            return;
        } catch (...) {
        }
        // No memory or no thread: wait here. The process was sent SIGKILL, so this is short.
        int status = 0;
        (void)waitpid_retry(pid, &status, 0);
    }

private:
    struct Item {
        pid_t pid;
        UniqueFd watch;
    };

    void run() {
        for (;;) {
            Item item;
            {
                std::unique_lock lk(mu_);
                cv_.wait(lk, [this] { return !queue_.empty(); });
                item = std::move(queue_.front());
                queue_.pop_front();
            }
            int status = 0;
            (void)waitpid_retry(item.pid, &status, 0);
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Item> queue_;
    bool started_ = false;
};

// A pipe whose two ends are close-on-exec and numbered 3 or higher, so that wiring them to the
// child's 0-2 can never overwrite another standard stream of the child.
expected<void, int> make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
    int fds[2];
    if (platform::open_pipe(fds) != 0) return unexpected(errno);
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    for (UniqueFd* fd : {&read_end, &write_end}) {
        if (fd->get() < 3) {
            int moved = ::fcntl(fd->get(), F_DUPFD_CLOEXEC, 3);
            if (moved < 0) return unexpected(errno);
            fd->reset(moved);
        }
    }
    return {};
}

struct SpawnAttrs {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    bool actions_ok = false;
    bool attr_ok = false;
    ~SpawnAttrs() {
        if (actions_ok) posix_spawn_file_actions_destroy(&actions);
        if (attr_ok) posix_spawnattr_destroy(&attr);
    }
};

}  // namespace

int exit_code_of(int wait_status) noexcept {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    return 137;
}

expected<std::unique_ptr<ChildProcess>, int> ChildProcess::spawn(const ChildCommand& cmd,
                                                                WaitMethod method) {
    if (cmd.argv.empty()) return unexpected(EINVAL);
    // A NUL byte would silently cut a text short and run something other than what was asked.
    auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
    if (std::any_of(cmd.argv.begin(), cmd.argv.end(), has_nul) ||
        std::any_of(cmd.envp.begin(), cmd.envp.end(), has_nul) || has_nul(cmd.work_dir.native())) {
        return unexpected(EINVAL);
    }

    // Parent ends stay here; child ends are closed once the child has its copies.
    UniqueFd in_child, in_parent, out_parent, out_child, err_parent, err_child;
    if (cmd.stdin_mode == StdioMode::Pipe) {
        if (auto r = make_pipe(in_child, in_parent); !r) return unexpected(r.error());
    }
    if (cmd.stdout_mode == StdioMode::Pipe) {
        if (auto r = make_pipe(out_parent, out_child); !r) return unexpected(r.error());
    }
    if (cmd.stderr_mode == StdioMode::Pipe) {
        if (auto r = make_pipe(err_parent, err_child); !r) return unexpected(r.error());
    }

    SpawnAttrs sa;
    if (int e = posix_spawn_file_actions_init(&sa.actions)) return unexpected(e);
    sa.actions_ok = true;
    if (int e = posix_spawnattr_init(&sa.attr)) return unexpected(e);
    sa.attr_ok = true;

    auto wire = [&](int target, const UniqueFd& child_end, int null_flags) -> int {
        if (child_end) return posix_spawn_file_actions_adddup2(&sa.actions, child_end.get(), target);
        return posix_spawn_file_actions_addopen(&sa.actions, target, "/dev/null", null_flags, 0);
    };
    if (int e = wire(0, in_child, O_RDONLY)) return unexpected(e);
    if (int e = wire(1, out_child, O_WRONLY)) return unexpected(e);
    if (int e = wire(2, err_child, O_WRONLY)) return unexpected(e);
    if (int e = posix_spawn_file_actions_addchdir_np(&sa.actions, cmd.work_dir.c_str())) {
        return unexpected(e);
    }

    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    sigset_t defaults;
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    if (int e = posix_spawnattr_setsigmask(&sa.attr, &empty_mask)) return unexpected(e);
    if (int e = posix_spawnattr_setsigdefault(&sa.attr, &defaults)) return unexpected(e);
    if (int e = posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)) {
        return unexpected(e);
    }
    // A group of its own, so that what the command starts can be killed with it. After the flags
    // above, to which it adds.
    if (int e = platform::spawn_in_own_group(&sa.attr)) return unexpected(e);
    // Everything above 2 goes, whatever its close-on-exec flag says. Last: it adds to the actions
    // and the flags above.
    if (int e = platform::spawn_only_standard_fds(&sa.actions, &sa.attr)) return unexpected(e);

    std::vector<char*> argv;
    argv.reserve(cmd.argv.size() + 1);
    for (const auto& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(cmd.envp.size() + 1);
    for (const auto& e : cmd.envp) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    const bool search = cmd.argv[0].find('/') == std::string::npos;
    int rc = search ? ::posix_spawnp(&pid, argv[0], &sa.actions, &sa.attr, argv.data(), envp.data())
                    : ::posix_spawn(&pid, argv[0], &sa.actions, &sa.attr, argv.data(), envp.data());
    if (rc != 0) return unexpected(rc);

    std::unique_ptr<ChildProcess> child(new ChildProcess);
    child->pid_ = pid;
    child->stdin_ = std::move(in_parent);
    child->stdout_ = std::move(out_parent);
    child->stderr_ = std::move(err_parent);

    if (method != WaitMethod::Poll) {
        // ESRCH is no failure: the child has ended already (macOS will not watch a process that
        // has), and the wait finds it ended at its first look.
        int fd = platform::open_exit_watch(pid);
        if (fd >= 0) {
            child->watch_.reset(fd);
        } else if (method == WaitMethod::ExitWatch && errno != ESRCH) {
            int e = errno;
            child.reset();  // killed and reaped on release
            return unexpected(e);
        }
    }
    return child;
}

ChildProcess::~ChildProcess() {
    if (pid_ <= 0 || status_) return;
    (void)kill();
    auto r = try_wait();
    if (r && r->has_value()) return;
    if (!r) return;  // not our child any more (cannot happen without waitpid(-1) elsewhere)
    Reaper::instance().adopt(pid_, std::move(watch_));
}

int ChildProcess::kill() noexcept {
    if (pid_ <= 0 || status_) return 0;
    // The group first, while the unreaped leader keeps its id from being reused (an empty group is
    // no error); then the leader itself, which may have moved to another group.
    (void)platform::signal_group(pid_, SIGKILL);
    int rc = platform::signal_child(watch_.get(), pid_, SIGKILL);
    return rc == 0 ? 0 : errno;
}

expected<bool, int> ChildProcess::has_ended() noexcept {
    if (status_) return true;
    siginfo_t info{};
    int r;
    do {
        r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r != 0) return unexpected(errno);
    return info.si_pid == pid_;
}

expected<std::optional<int>, int> ChildProcess::try_wait() noexcept {
    if (status_) return std::optional<int>(*status_);
    int status = 0;
    pid_t r = waitpid_retry(pid_, &status, WNOHANG);
    if (r == pid_) {
        status_ = status;
        return std::optional<int>(status);
    }
    if (r == 0) return std::optional<int>();
    return unexpected(errno);
}

asio::awaitable<expected<int, int>> ChildProcess::wait() {
    if (status_) co_return *status_;
    if (watch_) co_return co_await wait_watch();
    co_return co_await wait_poll();
}

asio::awaitable<expected<int, int>> ChildProcess::wait_watch() {
    auto ex = co_await asio::this_coro::executor;
    // The reactor gets its own descriptor so that the watch itself stays usable for kill().
    int fd = ::fcntl(watch_.get(), F_DUPFD_CLOEXEC, 3);
    if (fd < 0) co_return unexpected(errno);
    asio::posix::stream_descriptor watch(ex, fd);
    for (;;) {
        auto r = try_wait();
        if (!r) co_return unexpected(r.error());
        if (r->has_value()) co_return **r;
        auto [ec] = co_await watch.async_wait(asio::posix::stream_descriptor::wait_read,
                                              asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) co_return unexpected(ECANCELED);
        if (ec) co_return unexpected(ec.value());
    }
}

asio::awaitable<expected<int, int>> ChildProcess::wait_poll() {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    auto delay = std::chrono::milliseconds(1);
    for (;;) {
        auto r = try_wait();
        if (!r) co_return unexpected(r.error());
        if (r->has_value()) co_return **r;
        timer.expires_after(delay);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return unexpected(ECANCELED);
        delay = std::min(delay * 2, std::chrono::milliseconds(100));
    }
}

}  // namespace ostrad::sandbox
