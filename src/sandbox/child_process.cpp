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

// The guardian: ignores the signals that a workspace may send its own group (kill 0 and the
// like), waits for end-of-file on its standard input, the lifeline, and then kills its whole
// group, itself included. Only built-ins of the shell: nothing is started, nothing looked up.
constexpr const char* kGuardianScript =
    "trap '' HUP INT QUIT TERM PIPE ALRM USR1 USR2 TSTP TTIN TTOU; "
    "while read -r line; do :; done; kill -s KILL 0";

// The signals the guardian ignores: also blocked from its first instruction on, so that none of
// them can end it before its traps are set.
void guardian_signals(sigset_t* set) noexcept {
    sigemptyset(set);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGTSTP, SIGTTIN, SIGTTOU}) {
        sigaddset(set, sig);
    }
}

// Every signal at its default action and the given mask, in the group given (0: a new one), with
// descriptors 0-2 only. Last, as platform::spawn_only_standard_fds adds to the actions and flags.
int prepare_spawn(SpawnAttrs& sa, const sigset_t& mask, pid_t group) noexcept {
    sigset_t defaults;
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    if (int e = posix_spawnattr_setsigmask(&sa.attr, &mask)) return e;
    if (int e = posix_spawnattr_setsigdefault(&sa.attr, &defaults)) return e;
    if (int e = posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)) return e;
    if (int e = platform::spawn_in_group(&sa.attr, group)) return e;
    return platform::spawn_only_standard_fds(&sa.actions, &sa.attr);
}

int init_spawn(SpawnAttrs& sa) noexcept {
    if (int e = posix_spawn_file_actions_init(&sa.actions)) return e;
    sa.actions_ok = true;
    if (int e = posix_spawnattr_init(&sa.attr)) return e;
    sa.attr_ok = true;
    return 0;
}

}  // namespace

int exit_code_of(int wait_status) noexcept {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    return 137;
}

// ---- SpawnedProcess -------------------------------------------------------------------------

expected<SpawnedProcess, int> SpawnedProcess::adopt(pid_t pid, WaitMethod method) {
    SpawnedProcess p;
    p.pid_ = pid;
    if (method != WaitMethod::Poll) {
        // ESRCH is no failure: the child has ended already (macOS will not watch a process that
        // has), and the wait finds it ended at its first look.
        const int fd = platform::open_exit_watch(pid);
        if (fd >= 0) {
            p.watch_.reset(fd);
        } else if (method == WaitMethod::ExitWatch && errno != ESRCH) {
            return unexpected(errno);  // p is killed and reaped on release
        }
    }
    return p;
}

SpawnedProcess::SpawnedProcess(SpawnedProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), watch_(std::move(o.watch_)), status_(std::exchange(o.status_, std::nullopt)) {}

SpawnedProcess& SpawnedProcess::operator=(SpawnedProcess&& o) noexcept {
    if (this != &o) {
        release();
        pid_ = std::exchange(o.pid_, -1);
        watch_ = std::move(o.watch_);
        status_ = std::exchange(o.status_, std::nullopt);
    }
    return *this;
}

SpawnedProcess::~SpawnedProcess() { release(); }

void SpawnedProcess::release() noexcept {
    if (pid_ > 0 && !status_) {
        (void)signal(SIGKILL);
        auto r = try_wait();
        // An error means it is not our child any more (cannot happen without waitpid(-1)
        // elsewhere); nothing to reap then.
        if (r && !r->has_value()) Reaper::instance().adopt(pid_, std::move(watch_));
    }
    pid_ = -1;
    watch_.reset();
    status_.reset();
}

int SpawnedProcess::signal(int sig) noexcept {
    if (pid_ <= 0 || status_) return 0;
    return platform::signal_child(watch_.get(), pid_, sig) == 0 ? 0 : errno;
}

expected<bool, int> SpawnedProcess::has_ended() noexcept {
    if (status_) return true;
    siginfo_t info{};
    int r;
    do {
        r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r != 0) return unexpected(errno);
    return info.si_pid == pid_;
}

expected<std::optional<int>, int> SpawnedProcess::try_wait() noexcept {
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

asio::awaitable<expected<void, int>> SpawnedProcess::until_ended() {
    auto ex = co_await asio::this_coro::executor;
    if (watch_) {
        // The reactor gets its own descriptor so that the watch itself stays usable for signals.
        const int fd = ::fcntl(watch_.get(), F_DUPFD_CLOEXEC, 3);
        if (fd < 0) co_return unexpected(errno);
        asio::posix::stream_descriptor watch(ex, fd);
        for (;;) {
            auto ended = has_ended();
            if (!ended) co_return unexpected(ended.error());
            if (*ended) co_return expected<void, int>{};
            auto [ec] = co_await watch.async_wait(asio::posix::stream_descriptor::wait_read,
                                                  asio::as_tuple(asio::use_awaitable));
            if (ec == asio::error::operation_aborted) co_return unexpected(ECANCELED);
            if (ec) co_return unexpected(ec.value());
        }
    }
    asio::steady_timer timer(ex);
    auto delay = std::chrono::milliseconds(1);
    for (;;) {
        auto ended = has_ended();
        if (!ended) co_return unexpected(ended.error());
        if (*ended) co_return expected<void, int>{};
        timer.expires_after(delay);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return unexpected(ECANCELED);
        delay = std::min(delay * 2, std::chrono::milliseconds(100));
    }
}

asio::awaitable<expected<int, int>> SpawnedProcess::wait() {
    for (;;) {
        if (status_) co_return *status_;
        auto ended = co_await until_ended();
        if (!ended) co_return unexpected(ended.error());
        auto r = try_wait();
        if (!r) co_return unexpected(r.error());
    }
}

// ---- ProcessGroup ---------------------------------------------------------------------------

expected<std::shared_ptr<ProcessGroup>, int> ProcessGroup::create(const std::filesystem::path& work_dir,
                                                                   WaitMethod method) {
    if (work_dir.native().find('\0') != std::string::npos) return unexpected(EINVAL);
    UniqueFd lifeline_read, lifeline_write;
    if (auto r = make_pipe(lifeline_read, lifeline_write); !r) return unexpected(r.error());

    SpawnAttrs sa;
    if (int e = init_spawn(sa)) return unexpected(e);
    if (int e = posix_spawn_file_actions_adddup2(&sa.actions, lifeline_read.get(), 0)) return unexpected(e);
    for (int fd : {1, 2}) {
        if (int e = posix_spawn_file_actions_addopen(&sa.actions, fd, "/dev/null", O_WRONLY, 0)) return unexpected(e);
    }
    if (int e = posix_spawn_file_actions_addchdir_np(&sa.actions, work_dir.c_str())) return unexpected(e);
    sigset_t mask;
    guardian_signals(&mask);
    if (int e = prepare_spawn(sa, mask, 0)) return unexpected(e);

    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(kGuardianScript), nullptr};
    char* envp[] = {nullptr};
    pid_t pid = -1;
    if (int rc = ::posix_spawn(&pid, argv[0], &sa.actions, &sa.attr, argv, envp)) return unexpected(rc);

    // On failure the guardian is killed and reaped as the attempt is released.
    auto guardian = SpawnedProcess::adopt(pid, method);
    if (!guardian) return unexpected(guardian.error());
    std::shared_ptr<ProcessGroup> group(new ProcessGroup);
    group->guardian_ = std::move(*guardian);
    group->lifeline_ = std::move(lifeline_write);
    return group;
}

ProcessGroup::~ProcessGroup() {
    if (guardian_.pid() > 0) kill();
    lifeline_.reset();
    // guardian_ is released last: reaped now when it has ended, else in the background.
}

void ProcessGroup::kill() noexcept { (void)platform::signal_group(guardian_.pid(), SIGKILL); }

expected<bool, int> ProcessGroup::has_members() const noexcept {
    return platform::group_has_members(guardian_.pid(), guardian_.pid());
}

// ---- ChildProcess ---------------------------------------------------------------------------

expected<std::unique_ptr<ChildProcess>, int> ChildProcess::spawn(const ChildCommand& cmd, WaitMethod method) {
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

    // The guardian first: the command is never without one.
    auto group = ProcessGroup::create(cmd.work_dir, method);
    if (!group) return unexpected(group.error());

    SpawnAttrs sa;
    if (int e = init_spawn(sa)) return unexpected(e);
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
    if (int e = prepare_spawn(sa, empty_mask, (*group)->id())) return unexpected(e);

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
    if (rc != 0) return unexpected(rc);  // the guardian is killed and reaped with the group

    std::unique_ptr<ChildProcess> child(new ChildProcess);
    child->group_ = std::move(*group);
    auto proc = SpawnedProcess::adopt(pid, method);
    if (!proc) return unexpected(proc.error());  // the command, then the group, killed and reaped
    child->proc_ = std::move(*proc);
    child->stdin_ = std::move(in_parent);
    child->stdout_ = std::move(out_parent);
    child->stderr_ = std::move(err_parent);

    // A guardian that has already ended (something killed it) guards nothing: the command does
    // not run without one.
    auto guardian_gone = child->group_->guardian_ended();
    if (!guardian_gone || *guardian_gone) return unexpected(guardian_gone ? ESRCH : guardian_gone.error());
    return child;
}

ChildProcess::~ChildProcess() {
    // A command that still runs takes its group with it; then the members release it (proc_
    // kills and reaps the command, group_ the guardian).
    if (proc_.pid() > 0 && !proc_.reaped() && group_) group_->kill();
}

int ChildProcess::kill() noexcept {
    // The group first, whatever the command's state (its id is the guardian's, safe to signal);
    // then the command itself, which may have left the group.
    if (group_) group_->kill();
    return proc_.signal(SIGKILL);
}

}  // namespace ostrad::sandbox
