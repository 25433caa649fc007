// The records that the command line hands to the commands, and what a command gives back. The
// commands include this header only, never the parser (cli/cli.hpp).
#pragma once

#include <optional>
#include <string>

#include "common/errors.hpp"
#include "common/expected.hpp"

namespace ostrad {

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

using CommandText = expected<std::string, DaemonError>;  // a report, written unchanged
using CommandDone = expected<void, DaemonError>;         // the command wrote its own output

}  // namespace ostrad
