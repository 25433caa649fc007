// The process entry's asynchronous half: parse the command line, install logging, run the
// command, and turn its result into the exit status.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/errors.hpp"
#include "common/expected.hpp"
#include "cli/cli.hpp"

namespace ostrad {

// Parses `args` (the program's arguments without its name), installs the logger and runs the
// command. Ends the process itself on a parse failure (status 0 or 2) and on a failed command
// (status 1); returns only when the command succeeded.
boost::asio::awaitable<void> main_async(std::vector<std::string> args);

// The dispatcher: runs the command with the configuration path and writes its report text, if
// it returns one, unchanged to standard output. A failed command's error is returned unchanged.
boost::asio::awaitable<expected<void, DaemonError>> run_command(Cli cli);

}  // namespace ostrad
