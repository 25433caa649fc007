// The records that the command line hands to the commands, and what a command gives back. The
// commands include this header only, never the parser (cli/cli.hpp).
//
// Every command has the same shape: the configuration path and its arguments record in, a
// CommandResult out, so that the dispatcher is a table.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "common/errors.hpp"
#include "common/expected.hpp"

namespace ostrad::console {

struct SetupArgs {
    bool yes = false;
    std::optional<IsolationMode> mode;
    std::optional<std::string> token;
    std::optional<std::string> relay_url;
    std::optional<std::string> control_plane_url;
    bool plain = false;
    bool json = false;
};

struct EnrollArgs {
    std::optional<std::string> token;
};

struct StatusArgs {};

struct DoctorArgs {};

struct RunArgs {
    std::optional<std::string> relay_url;
    bool dev = false;
};

struct UninstallArgs {
    bool yes = false;
    bool dry_run = false;
};

struct UpdateArgs {
    bool check = false;
    bool force = false;
};

// What a command that succeeded leaves for the dispatcher to write.
struct CommandOutput {
    // Written unchanged to standard output; none when the command has printed its own output as
    // it went (setup, doctor) or prints none (run).
    std::optional<std::string> text;

    static CommandOutput report(std::string text) { return CommandOutput{std::move(text)}; }
    static CommandOutput printed() { return CommandOutput{}; }
};

using CommandResult = expected<CommandOutput, DaemonError>;

// A report text, or the failure that took its place, as a command's result.
inline CommandResult as_report(expected<std::string, DaemonError> text) {
    if (!text) return unexpected(std::move(text).error());
    return CommandOutput::report(std::move(*text));
}

}  // namespace ostrad::console
