#include "cli/dispatch.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "commands/commands.hpp"
#include "supervisor/run.hpp"
#include "cli/terminal.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <limits>
#include <type_traits>
#include <unistd.h>

namespace ostrad {
namespace {

// A report the command returned: written unchanged. A report that cannot be written is a
// failure of the command, not a success.
expected<void, DaemonError> write_report(CommandText text) {
    if (!text) return unexpected(std::move(text).error());
    if (auto w = write_stdout(*text); !w) return unexpected(DaemonError::io(std::move(w).error()));
    return {};
}

}  // namespace

void exit_now(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

boost::asio::awaitable<expected<void, DaemonError>> run_command(Cli cli) {
    auto config = std::move(cli.config);
    // Visit by index rather than std::visit: each branch co_awaits.
    Command& cmd = cli.command;
    if (auto* c = std::get_if<command::Setup>(&cmd)) co_return co_await setup_command(std::move(config), std::move(c->args));
    if (auto* c = std::get_if<command::Enroll>(&cmd)) {
        co_return write_report(co_await enroll_command(std::move(config), std::move(c->args.token)));
    }
    if (std::holds_alternative<command::Status>(cmd)) co_return write_report(co_await status_report(std::move(config)));
    if (std::holds_alternative<command::Doctor>(cmd)) co_return co_await doctor_command(std::move(config));
    if (auto* c = std::get_if<command::Run>(&cmd)) co_return co_await run_supervisor(std::move(config), std::move(c->args));
    if (auto* c = std::get_if<command::Uninstall>(&cmd)) {
        co_return write_report(co_await uninstall_report(std::move(config), c->args.yes, c->args.dry_run));
    }
    auto& u = std::get<command::Update>(cmd);
    co_return write_report(co_await update_command(std::move(config), u.args.check, u.args.force));
}

boost::asio::awaitable<void> main_async(std::vector<std::string> args) {
    auto parsed = cli::parse(args, cli::process_env());
    if (!parsed) {
        const auto& out = parsed.error();
        if (out.stream == cli::Stream::Stdout) (void)write_stdout(out.text);
        else (void)write_stderr(out.text);
        exit_now(out.status);
    }
    log::init_logging();
    auto result = co_await run_command(std::move(*parsed));
    if (!result) {
        (void)write_stderr("ostrad: " + result.error().to_string() + "\n");
        exit_now(kExitFailed);
    }
}

expected<std::size_t, std::string> worker_thread_count(const std::optional<std::string>& env_value,
                                                       long online_processors) {
    if (!env_value) return online_processors >= 1 ? static_cast<std::size_t>(online_processors) : 1;
    std::string_view digits = *env_value;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::size_t n = 0;
    bool ok = !digits.empty();
    for (char c : digits) {
        const auto digit = static_cast<std::size_t>(c - '0');
        if (c < '0' || c > '9' || n > (std::numeric_limits<std::size_t>::max() - digit) / 10) {
            ok = false;
            break;
        }
        n = n * 10 + digit;
    }
    if (!ok || n == 0) {
        return unexpected(std::string(deploy::kWorkerThreadsEnv) + " must be a decimal integer above 0, got " +
                          debug_quote(*env_value));
    }
    return n;
}

}  // namespace ostrad
