// Runs a program as a child process for black-box tests: arguments, a controlled environment, a
// temporary HOME, optional standard input text, captured standard output and error, exit status
// and a timeout. Built on posix_spawn; safe to call from several test threads.
#pragma once

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ostrad::test {

// A fresh directory under the system's temporary directory, removed with everything in it when
// the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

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

// Runs `program` and waits for it. Throws std::system_error when the child cannot be started.
ProcessResult run_process(const std::filesystem::path& program, const ProcessOptions& options);

#ifdef OSTRAD_BIN
// Runs the built ostrad binary.
inline ProcessResult run_ostrad(const ProcessOptions& options) { return run_process(OSTRAD_BIN, options); }
#endif

}  // namespace ostrad::test
