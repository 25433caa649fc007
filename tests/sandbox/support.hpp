// Small helpers shared by the sandbox tests.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <cstdio>

namespace ostrad::sandbox::test {

// Runs one coroutine to completion on a fresh io_context driven by `threads` threads.
template <class T>
T run(boost::asio::awaitable<T> aw, int threads = 1) {
    boost::asio::io_context ctx;
    std::optional<T> result;
    std::exception_ptr error;
    boost::asio::co_spawn(ctx, std::move(aw), [&](std::exception_ptr e, T v) {
        error = e;
        if (!e) result.emplace(std::move(v));
    });
    std::vector<std::thread> extra;
    for (int i = 1; i < threads; ++i) extra.emplace_back([&] { ctx.run(); });
    ctx.run();
    for (auto& t : extra) t.join();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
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

// True while the process runs (exists and is not a zombie).
inline bool running(pid_t pid) {
    std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
    std::FILE* f = std::fopen(stat_path.c_str(), "r");
    if (!f) return false;
    char buf[512] = {};
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    std::string s(buf, n);
    auto close = s.rfind(')');
    return close != std::string::npos && close + 2 < s.size() && s[close + 2] != 'Z';
}

// A fresh temporary directory, removed at the end of the scope.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/ostrad-sandbox-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) std::abort();
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The test program itself, which doubles as a helper child (see helper.cpp).
std::string self_exe();

}  // namespace ostrad::sandbox::test
