// The command line of ostrad: the parsed records, the value parser of `--mode`, and a small
// parser of our own that produces exactly the help, version and usage-error texts of the program.
//
// The parser is pure: it takes the arguments and an environment lookup and returns either the
// parsed `Cli` or the text to print with its stream and exit status. The process entry prints.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "console/args.hpp"
#include "common/errors.hpp"
#include "common/expected.hpp"

namespace ostrad {

// The commands, one type per variant of `Command`, each with its arguments record.
namespace command {
struct Setup { console::SetupArgs args; };
struct Enroll { console::EnrollArgs args; };
struct Status { console::StatusArgs args; };
struct Doctor { console::DoctorArgs args; };
struct Run { console::RunArgs args; };
struct Uninstall { console::UninstallArgs args; };
struct Update { console::UpdateArgs args; };
}  // namespace command

// In the order the help lists the commands.
using Command = std::variant<command::Setup, command::Enroll, command::Status, command::Doctor,
                             command::Run, command::Uninstall, command::Update>;

struct Cli {
    std::filesystem::path config;  // --config, else DAEMON_CONFIG, else the default path
    Command command;
};

// The value parser of setup's `--mode`: any letter case of "userspace" or "kernel"; no trimming.
// The error is the text the parser shows after "invalid value '…' for '--mode <MODE>': ".
expected<IsolationMode, std::string> parse_mode(std::string_view raw);

namespace cli {

inline constexpr std::string_view kProgramName = "ostrad";
inline constexpr std::string_view kDescription = "Corvane customer-hosted compute daemon";
inline constexpr const char* kConfigEnv = "DAEMON_CONFIG";
inline constexpr std::size_t kHelpWidth = 100;

enum class Stream { Stdout, Stderr };

// What to print instead of running a command: help, version or a usage error.
struct ParseExit {
    std::string text;
    int status = 0;  // 0 for help and version, 2 for usage errors
    Stream stream = Stream::Stdout;
};

struct ParseEnv {
    // Reads an environment variable as raw bytes; nullopt when unset.
    std::function<std::optional<std::string>(const char* name)> getenv;
    // The default configuration path (default_config_path() in the real process).
    std::filesystem::path default_config;
};

// The environment of this process with default_config_path().
ParseEnv process_env();

// `args` are the program's arguments without the program name, as raw bytes.
expected<Cli, ParseExit> parse(const std::vector<std::string>& args, const ParseEnv& env);

}  // namespace cli
}  // namespace ostrad
