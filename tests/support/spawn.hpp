// Starting child processes for the tests: the one posix_spawn routine behind the e2e process
// runners, the pseudo-terminal sessions of the setup tests and the Go peers of the interop tests.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace ostrad::test {

struct SpawnSpec {
    std::filesystem::path program;
    std::vector<std::string> args;  // without the program name
    // The child's whole environment as "NAME=value" entries; nullopt: this process's environment.
    std::optional<std::vector<std::string>> env;
    // The descriptors that become the child's standard input, output and error.
    int in = 0;
    int out = 1;
    int err = 2;
    std::optional<std::filesystem::path> cwd;
    // The child leads a session of its own (so a terminal given as its streams can become its
    // controlling terminal).
    bool new_session = false;
};

// Starts the child with its standard streams on the given descriptors and no other descriptor
// open, every signal at its default action and none blocked, whatever this test program has set
// up. Throws std::system_error when the child cannot be started.
pid_t spawn_child(const SpawnSpec& spec);

// A descriptor that becomes readable when the child `pid` ends, so a wait needs no polling. When
// none can be had, the child is killed and reaped and std::system_error is thrown.
int open_pidfd(pid_t pid);

// Reaps the child `pid` (retrying on EINTR) and returns its wait status; nullopt when it cannot
// be reaped (errno says why).
std::optional<int> reap(pid_t pid);

// Makes writing to a child that has already closed its standard input an error (EPIPE) instead of
// the end of the test program. Idempotent.
void ignore_sigpipe();

}  // namespace ostrad::test
