// Small helpers shared by the sandbox tests.
#pragma once

#include <signal.h>
#include <unistd.h>

#include "support/run_await.hpp"
#include "support/temp_dir.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace ostrad::sandbox::test {

// Runs one coroutine to completion on a fresh io_context driven by `threads` threads.
template <class Task>
auto run(Task&& task, int threads = 1) {
    return ostrad::test::run_await(std::forward<Task>(task), threads);
}

// Reads a descriptor to its end (blocking).
inline std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// True once no process with this pid exists any more (it was reaped), waiting at most 10 s. A
// zombie still counts as existing, so this also proves that somebody reaped it.
inline bool gone(pid_t pid) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// True once `path` exists, waiting at most 10 s.
inline bool wait_for_file(const std::filesystem::path& path) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The process's state as /proc/N/stat gives it ('S' sleeping, 'T' stopped, 'Z' zombie...), or 0
// when there is no such process.
inline char state_of(pid_t pid) {
    std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
    std::FILE* f = std::fopen(stat_path.c_str(), "r");
    if (!f) return 0;
    char buf[512] = {};
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    std::string s(buf, n);
    auto close = s.rfind(')');
    return close != std::string::npos && close + 2 < s.size() ? s[close + 2] : 0;
}

// True while the process runs (exists and is not a zombie).
inline bool running(pid_t pid) {
    const char state = state_of(pid);
    return state != 0 && state != 'Z' && state != 'X';
}

// True once the process no longer runs (ended; a zombie whose parent is not us counts as ended),
// waiting at most 10 s.
inline bool stops_running(pid_t pid) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (running(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

using ostrad::testing::TempDir;

// Shell commands that start two processes that ignore SIGTERM in the background: one a child of
// the shell, one forked twice (its parent ends at once, so it is nobody's child here). Both sleep.
inline constexpr std::string_view kBackground =
    "(trap '' TERM; exec sleep 300) & (trap '' TERM; (exec sleep 300) &); ";

// The test program itself, which doubles as a helper child (see helper.cpp).
std::string self_exe();

}  // namespace ostrad::sandbox::test
