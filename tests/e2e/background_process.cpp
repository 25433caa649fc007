/*
 * Runs a program as a child with all three standard streams on pipes, using a temporary home
 * unless options name one, and gathers its output on a reader thread. The constructor spawns the
 * child, opens a pidfd for it and then starts reader(), which polls both output pipes and the
 * pidfd, appends data to out_ or err_ under mutex_ and notifies changed_. Once the child has
 * exited and both pipes are closed, or stay quiet for two seconds, reader reaps the child, records
 * its exit status or signal and sets ended_. The wait methods block on changed_, and signal() and
 * the destructor kill only while ended_ is false. The free helpers count substrings and read
 * /proc.
 */
#include "e2e/background_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <poll.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace ostrad::test {
namespace {

// errno is read when fail is called, as the default argument, before anything else can change it.
[[noreturn]] void fail(const char* what, int err = errno) { throw std::system_error(err, std::generic_category(), what); }

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    // Setting -1 makes a second close of the same variable do nothing.
    fd = -1;
}

void pipe_pair(int& read_end, int& write_end) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) fail("pipe2");
    read_end = p[0];
    write_end = p[1];
}

}  // namespace

BackgroundProcess::BackgroundProcess(const std::filesystem::path& program, const ProcessOptions& options) {
    ignore_sigpipe();
    // The temporary home is kept as a member so that it lives as long as this object.
    if (!options.home) temp_home_.emplace();
    const std::filesystem::path home = options.home ? *options.home : temp_home_->path();

    int in_r = -1, out_w = -1, err_w = -1;
    pipe_pair(in_r, stdin_fd_);
    pipe_pair(out_fd_, out_w);
    pipe_pair(err_fd_, err_w);

    try {
        pid_ = spawn_child(spawn_spec(program, options, home, in_r, out_w, err_w));
    } catch (...) {
        // On a failed spawn all six ends are closed before rethrowing; no pidfd is opened and no
        // thread started.
        for (int* fd : {&in_r, &out_w, &err_w, &stdin_fd_, &out_fd_, &err_fd_}) close_fd(*fd);
        throw;
    }
    // The parent must drop the child's ends: while a write end stays open here, the reader would
    // never see end-of-file on out or err.
    for (int* fd : {&in_r, &out_w, &err_w}) close_fd(*fd);
    pidfd_ = open_pidfd(pid_);
    // Started last, since reader polls pidfd_ and reads the pipe ends set above.
    thread_ = std::thread([this] { reader(); });
}

BackgroundProcess::~BackgroundProcess() {
    {
        std::lock_guard lock(mutex_);
        // Under mutex_ and only before ended_, so a child that reader has already reaped, whose
        // pid may be reused, is never killed.
        if (!ended_) ::kill(pid_, SIGKILL);
    }
    thread_.join();
    close_fd(stdin_fd_);
    close_fd(pidfd_);
}

void BackgroundProcess::reader() {
    bool exited = false;
    // Keeps going until the child has exited and both pipes are closed.
    while (!exited || out_fd_ >= 0 || err_fd_ >= 0) {
        pollfd fds[3];
        int n = 0;
        if (out_fd_ >= 0) fds[n++] = pollfd{out_fd_, POLLIN, 0};
        if (err_fd_ >= 0) fds[n++] = pollfd{err_fd_, POLLIN, 0};
        // The pidfd turns readable when the child exits; after that it leaves the poll set.
        if (!exited) fds[n++] = pollfd{pidfd_, POLLIN, 0};
        // A grandchild that kept our output open must not keep the reader alive after the
        // child itself has gone: a short poll lets us give up on it.
        const int ready = ::poll(fds, static_cast<nfds_t>(n), exited ? 2000 : -1);
        // A timeout only happens after exit, when a pipe stayed silent for 2 s; the pipes are
        // closed below.
        if (ready == 0) break;
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int k = 0; k < n; ++k) {
            // A closed pipe reports POLLHUP, and its read then returns 0, which closes it.
            if (fds[k].revents == 0) continue;
            if (fds[k].fd == pidfd_) {
                exited = true;
                continue;
            }
            char buf[16384];
            const ssize_t r = ::read(fds[k].fd, buf, sizeof buf);
            const bool is_out = fds[k].fd == out_fd_;
            if (r > 0) {
                std::lock_guard lock(mutex_);
                (is_out ? out_ : err_).append(buf, static_cast<std::size_t>(r));
                changed_.notify_all();
            } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                close_fd(is_out ? out_fd_ : err_fd_);
            }
        }
    }
    close_fd(out_fd_);
    close_fd(err_fd_);
    // With no status, neither exit_status nor term_signal is set.
    const std::optional<int> status = reap(pid_);
    std::lock_guard lock(mutex_);
    if (status && WIFEXITED(*status)) result_.exit_status = WEXITSTATUS(*status);
    else if (status && WIFSIGNALED(*status)) result_.term_signal = WTERMSIG(*status);
    // Set under the same lock as the result, so a waiter sees both together.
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
    // The predicate also stops at ended_, so waiting ends when the child does; the final
    // ready(out_) then tells success from an exit without the expected output, returning false
    // before the timeout.
    return changed_.wait_for(lock, timeout, [&] { return ready(out_) || ended_; }) && ready(out_);
}

bool BackgroundProcess::wait_for_count(std::string_view needle, std::size_t count, std::chrono::milliseconds timeout) {
    // Counts non-overlapping matches: "aa" in "aaaa" gives 2.
    return wait_for_out([&](const std::string& out) { return count_of(out, needle) >= count; }, timeout);
}

void BackgroundProcess::signal(int sig) {
    std::lock_guard lock(mutex_);
    if (!ended_) ::kill(pid_, sig);
}

void BackgroundProcess::close_stdin() { close_fd(stdin_fd_); }

std::optional<ProcessResult> BackgroundProcess::wait_exit(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // On timeout nothing is returned; otherwise the result comes with a copy of all output so far.
    if (!changed_.wait_for(lock, timeout, [&] { return ended_; })) return std::nullopt;
    ProcessResult r = result_;
    r.out = out_;
    r.err = err_;
    return r;
}

std::size_t count_of(std::string_view text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

std::size_t open_fd_count(pid_t pid) {
    std::size_t n = 0;
    std::error_code ec;
    // The error_code overloads end the count quietly if the directory cannot be opened or
    // vanishes.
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
    for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        const auto name = it->path().filename().string();
        // Only all-digit names are process directories.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(it->path() / "stat");
        std::string stat;
        std::getline(in, stat);
        // The last ')' ends the command name, which may itself hold ')'; the state and the parent
        // pid follow it.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long parent = 0;
        std::istringstream fields(stat.substr(close + 1));
        // Zombie children are left out.
        if (fields >> state >> parent && parent == pid && state != 'Z') out.push_back(std::stoi(name));
    }
    return out;
}

}  // namespace ostrad::test
