#include "sandbox/child_process.hpp"

#include <fcntl.h>
#include <pthread.h>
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
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "common/platform.hpp"

namespace ostrad::sandbox {

namespace asio = boost::asio;

namespace detail {

struct WatchedGuardian {
    pid_t pid = -1;
    std::string workspace;
    std::atomic<bool> killed{false};  // the group's owner killed the group: the guardian's end is no loss
    bool ended = false;               // guarded by the watch's lock
};

}  // namespace detail

namespace {

constexpr std::string_view kTarget = "ostrad::sandbox";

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

// Looks after every guardian while its group is held (see the top of child_process.hpp): one
// thread for the whole process, woken through a pipe by the SIGCHLD handler (the kernel tells the
// guardians' parent of each stop and each end) and when a guardian is added. Every look at a
// guardian (and every signal to one) happens under the lock, and a guardian is removed before it
// is reaped, so its pid is never a stranger's. Deliberately leaked, as the reaper is.
class GuardianWatch {
public:
    static GuardianWatch& instance() {
        static GuardianWatch* w = new GuardianWatch;
        return *w;
    }

    // Watches `g` from now on. 0, or the errno of what the watch could not get started.
    int add(std::shared_ptr<detail::WatchedGuardian> g) noexcept {
        try {
            std::lock_guard lk(mu_);
            if (int e = start_locked()) return e;
            watched_.push_back(std::move(g));
        } catch (const std::system_error& e) {
            return e.code().value() != 0 ? e.code().value() : EAGAIN;
        } catch (...) {
            return ENOMEM;
        }
        // A stop or an end that came before the guardian was in the list found nothing to look at.
        wake();
        return 0;
    }

    // Stops watching `g`: once this returns, the watch neither looks at its guardian nor signals it.
    void remove(const detail::WatchedGuardian* g) noexcept {
        std::lock_guard lk(mu_);
        std::erase_if(watched_, [g](const auto& w) { return w.get() == g; });
    }

private:
    // A guardian that ended without its group's owner having killed it.
    struct Lost {
        std::string workspace;
        pid_t pid;
        std::string cause;
    };

    static void on_child_signal(int sig, siginfo_t* info, void* context) noexcept {
        const int saved = errno;
        const int fd = wake_fd_.load(std::memory_order_relaxed);
        if (fd >= 0) {
            const char byte = 0;
            (void)!::write(fd, &byte, 1);  // a full pipe already holds a wake-up
        }
        errno = saved;
        // A handler that was there before (none in this program) still gets the signal.
        if ((previous_.sa_flags & SA_SIGINFO) != 0) {
            if (previous_.sa_sigaction != nullptr) previous_.sa_sigaction(sig, info, context);
        } else if (previous_.sa_handler != SIG_DFL && previous_.sa_handler != SIG_IGN) {
            previous_.sa_handler(sig);
        }
    }

    // The wake-up pipe, the SIGCHLD handler and the thread, each once. 0 or an errno.
    int start_locked() {
        if (!wake_read_) {
            int fds[2] = {-1, -1};
            if (platform::open_pipe(fds) != 0) return errno;
            UniqueFd read_end(fds[0]), write_end(fds[1]);
            // The handler must never block; the thread waits on its end.
            const int flags = ::fcntl(write_end.get(), F_GETFL);
            if (flags < 0 || ::fcntl(write_end.get(), F_SETFL, flags | O_NONBLOCK) != 0) return errno;
            wake_read_ = std::move(read_end);
            wake_write_ = std::move(write_end);
        }
        if (!handler_installed_) {
            // Kept open for good: the handler may run at any moment from now on.
            wake_fd_.store(wake_write_.get(), std::memory_order_relaxed);
            // The previous handler is read before this one goes in, so that this one never sees
            // it half written.
            if (::sigaction(SIGCHLD, nullptr, &previous_) != 0) return errno;
            struct sigaction sa {};
            sa.sa_sigaction = &GuardianWatch::on_child_signal;
            sigemptyset(&sa.sa_mask);
            // No SA_NOCLDSTOP: a stop is what must be heard of. SA_RESTART: the other threads'
            // blocking calls carry on.
            sa.sa_flags = SA_SIGINFO | SA_RESTART;
            if (::sigaction(SIGCHLD, &sa, nullptr) != 0) return errno;
            handler_installed_ = true;
        }
        if (!started_) {
            std::thread([this] { run(); }).detach();
            started_ = true;
        }
        return 0;
    }

    void wake() noexcept {
        const char byte = 0;
        (void)!::write(wake_write_.get(), &byte, 1);
    }

    void run() noexcept {
        // The handler may run on any thread; this one takes SIGCHLD even if every other blocks it.
        sigset_t chld;
        sigemptyset(&chld);
        sigaddset(&chld, SIGCHLD);
        (void)::pthread_sigmask(SIG_UNBLOCK, &chld, nullptr);
        for (;;) {
            // The wake-ups waiting are taken together (up to 512): one look answers them all.
            char woken[512];
            if (::read(wake_read_.get(), woken, sizeof woken) < 0) continue;  // interrupted
            try {
                look();
            } catch (...) {
                // Out of memory: look again in a moment.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                wake();
            }
        }
    }

    // Looks at every guardian: continues one that has stopped, and kills the group of one that
    // has ended without its owner's kill.
    void look() {
        std::vector<Lost> lost;
        {
            std::lock_guard lk(mu_);
            for (const auto& g : watched_) {
                if (g->ended) continue;
                siginfo_t info{};
                if (waitid_retry(g->pid, &info, WSTOPPED | WNOHANG) == 0 && info.si_pid == g->pid) {
                    (void)::kill(g->pid, SIGCONT);
                }
                info = siginfo_t{};
                if (waitid_retry(g->pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != g->pid) continue;
                g->ended = true;
                if (g->killed.load()) continue;
                (void)platform::signal_group(g->pid, SIGKILL);
                lost.push_back(Lost{g->workspace, g->pid, end_cause(info)});
            }
        }
        for (const auto& l : lost) {
            OSTRAD_WARN(kTarget, "workspace guardian ended; its process group was killed",
                        {"workspace", l.workspace.empty() ? std::string("-") : l.workspace}, {"guardian", l.pid},
                        {"cause", l.cause});
        }
    }

    static std::string end_cause(const siginfo_t& info) {
        if (info.si_code == CLD_EXITED) return "exit status " + std::to_string(info.si_status);
        const char* name = platform::signal_abbrev(info.si_status);
        return "signal " + (name != nullptr ? std::string(name) : std::to_string(info.si_status));
    }

    static int waitid_retry(pid_t pid, siginfo_t* info, int options) noexcept {
        int r;
        do {
            r = ::waitid(P_PID, static_cast<id_t>(pid), info, options);
        } while (r < 0 && errno == EINTR);
        return r;
    }

    static inline std::atomic<int> wake_fd_{-1};
    static inline struct sigaction previous_ {};

    std::mutex mu_;
    std::vector<std::shared_ptr<detail::WatchedGuardian>> watched_;  // guarded by mu_
    UniqueFd wake_read_, wake_write_;                                // set once, under mu_
    bool handler_installed_ = false;
    bool started_ = false;
};

// Takes the two descriptors that an opener gave (or its errno), and numbers each 3 or higher, so
// that wiring one to a child's 0-2 can never overwrite another standard stream of the child.
expected<void, int> take_pair(int opened, const int fds[2], UniqueFd& first, UniqueFd& second) {
    if (opened != 0) return unexpected(errno);
    first.reset(fds[0]);
    second.reset(fds[1]);
    for (UniqueFd* fd : {&first, &second}) {
        if (fd->get() < 3) {
            int moved = ::fcntl(fd->get(), F_DUPFD_CLOEXEC, 3);
            if (moved < 0) return unexpected(errno);
            fd->reset(moved);
        }
    }
    return {};
}

// A pipe whose two ends are close-on-exec and numbered 3 or higher.
expected<void, int> make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
    int fds[2] = {-1, -1};
    const int opened = platform::open_pipe(fds);
    return take_pair(opened, fds, read_end, write_end);
}

// A guardian's lifeline: a connected pair of UNIX sockets, close-on-exec and numbered 3 or higher.
expected<void, int> make_lifeline(UniqueFd& guardian_end, UniqueFd& daemon_end) {
    int fds[2] = {-1, -1};
    const int opened = platform::open_socket_pair(fds);
    return take_pair(opened, fds, guardian_end, daemon_end);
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

// The signals the guardian ignores: every one that can be ignored (all but SIGKILL and SIGSTOP),
// real-time ones included. Also blocked from its first instruction on, so that none of them can
// end it before its traps are set; the shell keeps that mask. It needs none of them delivered:
// its lifeline is read, not signalled, and SIGKILL (its end) and SIGCONT (the daemon's answer to
// a stop) act whatever the mask. (glibc keeps its own two internal signals out of any mask; its
// posix_spawn leaves them ignored in the child.)
bool guardian_ignores(int sig) noexcept { return sig != SIGKILL && sig != SIGSTOP; }

void guardian_signals(sigset_t* set) noexcept {
    sigemptyset(set);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (guardian_ignores(sig)) (void)sigaddset(set, sig);
    }
}

// The guardian: ignores every signal it can, by number (names differ between shells and systems,
// and real-time signals have none everywhere), waits for end-of-file on its standard input, the
// lifeline, and then kills its whole group, itself included. Only built-ins of the shell:
// nothing is started, nothing looked up.
std::string guardian_script() {
    std::string script = "trap ''";
    for (int sig = 1; sig < NSIG; ++sig) {
        if (guardian_ignores(sig)) script += " " + std::to_string(sig);
    }
    script += "; while read -r line; do :; done; kill -s KILL 0";
    return script;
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
                                                                   WaitMethod method, std::string workspace) {
    if (work_dir.native().find('\0') != std::string::npos) return unexpected(EINVAL);
    UniqueFd guardian_end, daemon_end;
    if (auto r = make_lifeline(guardian_end, daemon_end); !r) return unexpected(r.error());
    const std::string script = guardian_script();

    SpawnAttrs sa;
    if (int e = init_spawn(sa)) return unexpected(e);
    if (int e = posix_spawn_file_actions_adddup2(&sa.actions, guardian_end.get(), 0)) return unexpected(e);
    for (int fd : {1, 2}) {
        if (int e = posix_spawn_file_actions_addopen(&sa.actions, fd, "/dev/null", O_WRONLY, 0)) return unexpected(e);
    }
    if (int e = posix_spawn_file_actions_addchdir_np(&sa.actions, work_dir.c_str())) return unexpected(e);
    sigset_t mask;
    guardian_signals(&mask);
    if (int e = prepare_spawn(sa, mask, 0)) return unexpected(e);

    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()), nullptr};
    char* envp[] = {nullptr};
    pid_t pid = -1;
    if (int rc = ::posix_spawn(&pid, argv[0], &sa.actions, &sa.attr, argv, envp)) return unexpected(rc);

    // On failure the guardian is killed and reaped as the attempt is released.
    auto guardian = SpawnedProcess::adopt(pid, method);
    if (!guardian) return unexpected(guardian.error());
    std::shared_ptr<ProcessGroup> group(new ProcessGroup);
    group->guardian_ = std::move(*guardian);
    group->lifeline_ = std::move(daemon_end);

    auto watched = std::make_shared<detail::WatchedGuardian>();
    watched->pid = pid;
    watched->workspace = std::move(workspace);
    group->watched_ = watched;
    if (int e = GuardianWatch::instance().add(std::move(watched))) return unexpected(e);
    return group;
}

ProcessGroup::~ProcessGroup() {
    if (guardian_.pid() > 0) kill();
    // Out of the watch before the guardian is reaped below.
    if (watched_) GuardianWatch::instance().remove(watched_.get());
    lifeline_.reset();
    // guardian_ is released last: reaped now when it has ended, else in the background.
}

void ProcessGroup::kill() noexcept {
    if (watched_) watched_->killed.store(true);
    (void)platform::signal_group(guardian_.pid(), SIGKILL);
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
    auto group = ProcessGroup::create(cmd.work_dir, method, cmd.workspace);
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
