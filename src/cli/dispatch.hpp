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
// (status 1, after the line "ostrad: " and the error); returns only when the command succeeded.
// In what it writes, every control, format or separator character but the line feed is escaped
// (escape_control_lines): the last guard, behind the commands' own escaping of what they show.
boost::asio::awaitable<void> main_async(std::vector<std::string> args);

// The dispatcher: runs the command with the configuration path and writes its report text, if
// it returns one, to standard output, as it is but for that guard. A failed command's error is
// returned unchanged.
boost::asio::awaitable<expected<void, DaemonError>> run_command(Cli cli);

}  // namespace ostrad
