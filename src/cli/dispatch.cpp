#include "cli/dispatch.hpp"

#include "cli/entry.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "commands/commands.hpp"
#include "console/terminal.hpp"
#include "supervisor/run.hpp"

#include <filesystem>
#include <tuple>
#include <variant>

namespace ostrad {
namespace {

template <class Args>
using CommandEntry = boost::asio::awaitable<console::CommandResult> (*)(std::filesystem::path, Args);

// Every command's entry point, found by the type of its arguments record.
constexpr std::tuple kCommandEntries{&setup_command, &enroll_command, &status_report, &doctor_command,
                                     &run_supervisor, &uninstall_report, &update_command};
static_assert(std::tuple_size_v<decltype(kCommandEntries)> == std::variant_size_v<Command>);

// A report the command returned: written as it is, but for a control character that got into it
// all the same (the commands escape what they put into their lines). A report that cannot be
// written is a failure of the command, not a success.
expected<void, DaemonError> write_report(console::CommandResult result) {
    if (!result) return unexpected(std::move(result).error());
    if (!result->text) return {};  // printed by the command itself
    if (auto w = console::write_stdout(escape_control_lines(*result->text)); !w)
        return unexpected(DaemonError::io(std::move(w).error()));
    return {};
}

}  // namespace

boost::asio::awaitable<expected<void, DaemonError>> run_command(Cli cli) {
    auto command = std::visit(
        [&cli](auto& c) {
            using Args = decltype(c.args);
            return std::get<CommandEntry<Args>>(kCommandEntries)(std::move(cli.config), std::move(c.args));
        },
        cli.command);
    auto result = co_await std::move(command);
    co_return write_report(std::move(result));
}

boost::asio::awaitable<void> main_async(std::vector<std::string> args) {
    auto parsed = cli::parse(args, cli::process_env());
    if (!parsed) {
        const auto& out = parsed.error();
        // The parser's messages quote the arguments as they were given.
        const std::string text = escape_control_lines(out.text);
        if (out.stream == cli::Stream::Stdout) (void)console::write_stdout(text);
        else (void)console::write_stderr(text);
        exit_now(out.status);
    }
    log::init_logging();
    auto running = run_command(std::move(*parsed));
    auto result = co_await std::move(running);
    if (!result) {
        // An error may carry a hint or a report on lines of its own; whatever else its texts
        // hold from outside reaches the terminal escaped.
        (void)console::write_stderr("ostrad: " + escape_control_lines(result.error().to_string()) + "\n");
        exit_now(kExitFailed);
    }
}

}  // namespace ostrad
