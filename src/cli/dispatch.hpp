// The process entry's asynchronous half: parse the command line, install logging, run the
// command, and turn its result into the exit status.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/errors.hpp"
#include "common/expected.hpp"
#include "cli/cli.hpp"

namespace ostrad {

// Exit statuses of the process.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// Parses `args` (the program's arguments without its name), installs the logger and runs the
// command. Ends the process itself on a parse failure (status 0 or 2) and on a failed command
// (status 1); returns only when the command succeeded.
boost::asio::awaitable<void> main_async(std::vector<std::string> args);

// The dispatcher: runs the command with the configuration path and writes its report text, if
// it returns one, unchanged to standard output. A failed command's error is returned unchanged.
boost::asio::awaitable<expected<void, DaemonError>> run_command(Cli cli);

// Flushes stdio and ends the process at once with `status`, without running destructors or
// joining the runtime's threads (which may be running this very call).
[[noreturn]] void exit_now(int status);

// The number of runtime worker threads: `env_value` (the worker-count variable, nullopt when
// unset) must be a decimal integer above 0 with at most one leading "+"; unset, the online
// processor count, or 1 when that count is unknown (below 1). The error names the variable.
expected<std::size_t, std::string> worker_thread_count(const std::optional<std::string>& env_value,
                                                       long online_processors);

}  // namespace ostrad
