// The entry points of the commands other than `run` (supervisor/run.hpp), one per command, called
// by the dispatcher. Each runs as a coroutine on the process's runtime (common/runtime.hpp). A
// command returns its report text (written unchanged by the dispatcher) or writes its own output,
// or fails with a DaemonError.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/errors.hpp"
#include "common/expected.hpp"
#include "cli/args.hpp"

namespace ostrad {

boost::asio::awaitable<CommandDone> setup_command(std::filesystem::path config, SetupArgs args);
boost::asio::awaitable<CommandText> enroll_command(std::filesystem::path config, std::optional<std::string> token);
boost::asio::awaitable<CommandText> status_report(std::filesystem::path config);
boost::asio::awaitable<CommandDone> doctor_command(std::filesystem::path config);
boost::asio::awaitable<CommandText> uninstall_report(std::filesystem::path config, bool yes, bool dry_run);
boost::asio::awaitable<CommandText> update_command(std::filesystem::path config, bool check, bool force);

}  // namespace ostrad
