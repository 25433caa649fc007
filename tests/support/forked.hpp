// A function run in a child process made by fork: for what only a process of its own may do in a
// test (leave root for another user, enter a mount namespace of its own) without changing the
// test process.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <string>

namespace ostrad::test {

struct ForkedRun {
    std::string out;  // what the body returned: empty when the child ended before it got it out
    int status = -1;  // the child's wait status; -1 when no child was made
};

// Runs `body` in a child made by fork (the test process must run no other thread) and gives
// back the text it returned and how the child ended. The child ends with _exit: status 0 once
// the text is out, 2 when it could not write it, 3 when the body threw (it never goes on with
// the parent's tests). A failed expectation inside the body is not seen by the parent: the
// body says what it found in its text, and the parent checks that.
inline ForkedRun run_forked(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return {};
    }
    if (pid == 0) {
        ::close(fds[0]);
        std::string out;
        try {
            out = body();
        } catch (...) {
            ::_exit(3);
        }
        for (std::size_t done = 0; done < out.size();) {
            const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) ::_exit(2);
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    ForkedRun run;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        run.out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    while (::waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
    }
    return run;
}

}  // namespace ostrad::test
