// Runs a program as a child process for black-box tests: arguments, a controlled environment, a
// temporary HOME, optional standard input text, captured standard output and error, exit status
// and a timeout. Built on spawn_child (support/spawn.hpp); safe to call from several test threads.
#pragma once

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/spawn.hpp"
#include "support/temp_dir.hpp"

namespace ostrad::test {

using ostrad::testing::TempDir;

struct ProcessOptions {
    ProcessOptions() = default;
    ProcessOptions(std::initializer_list<std::string> a) : args(a) {}
    ProcessOptions(std::vector<std::string> a) : args(std::move(a)) {}

    std::vector<std::string> args;  // without the program name
    // Applied on top of the base environment: a value sets the variable, nullopt removes it.
    // The base environment holds only PATH, HOME, TMPDIR and the sanitizer option variables of
    // this process, plus DAEMON_SKIP_RELAY_CHECK=1 and DAEMON_NO_SERVICE=1.
    std::map<std::string, std::optional<std::string>> env;
    // HOME for the child; when unset, a fresh temporary directory that is removed afterwards.
    std::optional<std::filesystem::path> home;
    // Written to the child's standard input, which is then closed; nullopt: /dev/null.
    std::optional<std::string> stdin_text;
    std::optional<std::filesystem::path> cwd;
    // The child is killed (SIGKILL) when it has not ended and closed its output by then.
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
};

struct ProcessResult {
    int exit_status = -1;  // the exit status, or -1 when the child ended by a signal
    int term_signal = 0;   // the signal that ended the child, else 0
    bool timed_out = false;
    std::string out;  // everything written to standard output
    std::string err;  // everything written to standard error
};

// The child's environment: the base environment described at ProcessOptions::env with HOME set to
// `home`, then `options.env` applied.
std::vector<std::string> child_environment(const ProcessOptions& options, const std::filesystem::path& home);

// What spawn_child needs to start `program` as `options` say, with HOME `home` and the given
// descriptors as its standard streams.
SpawnSpec spawn_spec(const std::filesystem::path& program, const ProcessOptions& options,
                     const std::filesystem::path& home, int in, int out, int err);

// Runs `program` and waits for it. Throws std::system_error when the child cannot be started.
ProcessResult run_process(const std::filesystem::path& program, const ProcessOptions& options);

#ifdef OSTRAD_BIN
// Runs the built ostrad binary.
inline ProcessResult run_ostrad(const ProcessOptions& options) { return run_process(OSTRAD_BIN, options); }
#endif

}  // namespace ostrad::test
