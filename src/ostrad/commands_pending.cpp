// Commands that are not built yet. Each answers with an error saying so; the branch that builds a
// command removes its function from this file and defines it in its own.
#include "ostrad/commands.hpp"

namespace ostrad {

boost::asio::awaitable<CommandDone> setup_command(std::filesystem::path, SetupArgs) {
    co_return unexpected(DaemonError::other("the setup command is not built yet"));
}

boost::asio::awaitable<CommandText> enroll_command(std::filesystem::path, std::optional<std::string>) {
    co_return unexpected(DaemonError::other("the enroll command is not built yet"));
}

boost::asio::awaitable<CommandText> status_report(std::filesystem::path) {
    co_return unexpected(DaemonError::other("the status command is not built yet"));
}

boost::asio::awaitable<CommandDone> doctor_command(std::filesystem::path) {
    co_return unexpected(DaemonError::other("the doctor command is not built yet"));
}

boost::asio::awaitable<CommandText> uninstall_report(std::filesystem::path, bool, bool) {
    co_return unexpected(DaemonError::other("the uninstall command is not built yet"));
}

}  // namespace ostrad
