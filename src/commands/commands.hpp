// The entry points of the commands other than `run` (supervisor/run.hpp), one per command, called
// by the dispatcher. Each runs as a coroutine on the process's runtime (common/runtime.hpp), takes
// the configuration path and its arguments record, and returns its report text for the dispatcher
// to write unchanged, or says that it has printed its output itself, or fails with a DaemonError.
#pragma once

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "console/args.hpp"

namespace ostrad {

boost::asio::awaitable<console::CommandResult> setup_command(std::filesystem::path config, console::SetupArgs args);
boost::asio::awaitable<console::CommandResult> enroll_command(std::filesystem::path config, console::EnrollArgs args);
boost::asio::awaitable<console::CommandResult> status_report(std::filesystem::path config, console::StatusArgs args);
boost::asio::awaitable<console::CommandResult> doctor_command(std::filesystem::path config, console::DoctorArgs args);
boost::asio::awaitable<console::CommandResult> uninstall_report(std::filesystem::path config,
                                                                console::UninstallArgs args);
boost::asio::awaitable<console::CommandResult> update_command(std::filesystem::path config, console::UpdateArgs args);

}  // namespace ostrad
