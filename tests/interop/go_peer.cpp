/*
 * Runs a child program connected by two pipes, takes its first output line as the "LISTEN"
 * address, and collects the rest of its output when finish() closes the child's input and reaps
 * it. The constructor reads that first line before anything else reads out_, and finish() does its
 * work once because it resets pid_.
 */
#include "interop/go_peer.hpp"

#include "support/spawn.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace ostrad::test {

GoPeer::GoPeer(const std::filesystem::path& program, std::vector<std::string> args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    if (::pipe2(out, O_CLOEXEC) != 0) {
        // errno is saved before the closes, since close can overwrite it.
        const int e = errno;
        ::close(in[0]);
        ::close(in[1]);
        throw std::system_error(e, std::generic_category(), "pipe2");
    }
    try {
        pid_ = spawn_child({.program = program, .args = std::move(args), .in = in[0], .out = out[1]});
    } catch (...) {
        for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
        throw;
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    out_ = ::fdopen(out[0], "r");
    if (out_ == nullptr) std::abort();
    std::string first;
    next_line(first);
    EXPECT_EQ(first.rfind("LISTEN ", 0), 0u) << first;
    if (first.size() > 7) addr_ = first.substr(7);
}

GoPeer::~GoPeer() { finish(); }

// Without a colon, rfind gives npos and npos + 1 wraps to 0, so the whole address is returned.
std::string GoPeer::port() const { return addr_.substr(addr_.rfind(':') + 1); }

std::string GoPeer::finish() {
    if (pid_ > 0) {
        ::close(stdin_);
        for (std::string l; next_line(l);) output_ += l + "\n";
        reap(pid_);
        pid_ = -1;
        std::fclose(out_);
    }
    return output_;
}

bool GoPeer::next_line(std::string& line) {
    char* buf = nullptr;
    std::size_t cap = 0;
    const ssize_t n = ::getline(&buf, &cap, out_);
    if (n >= 0) {
        line.assign(buf, static_cast<std::size_t>(n));
        if (!line.empty() && line.back() == '\n') line.pop_back();
    }
    std::free(buf);
    return n >= 0;
}

}  // namespace ostrad::test
