// The enroll command's pieces beyond its entry point `enroll_command` (commands/commands.hpp):
// the user texts and a form that takes the service manager, for setup and for tests.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/errors.hpp"
#include "common/expected.hpp"

namespace ostrad {

namespace enroll {
class EnrollError;
}
class ServiceManager;

inline constexpr std::string_view kServiceSkippedLine =
    "  service:  skipped (DAEMON_NO_SERVICE) - supervise `ostrad run` yourself";

// "device-link enrollment is not yet available; enroll with a single-use token: `ostrad enroll
// --token <prefix>...`"
std::string device_link_unavailable_message();

// The user message for a failed exchange (two or three lines, no final line feed).
std::string enroll_failure_message(const enroll::EnrollError& err);

// `enroll_command` with the service manager given; `enroll_command` passes a LaunchdService.
// Shared, because the launchctl call runs on a thread of its own that holds it.
boost::asio::awaitable<expected<std::string, DaemonError>> enroll_with_service(
    std::filesystem::path config_path, std::optional<std::string> token,
    std::shared_ptr<const ServiceManager> service);

}  // namespace ostrad
