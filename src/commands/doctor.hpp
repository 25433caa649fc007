// `ostrad doctor`: the host checks of setup again, and three lines on the daemon's own state
// (configuration, identity key, relay).
#pragma once

#include <filesystem>
#include <string>

#include "commands/preflight.hpp"

namespace ostrad {

struct DoctorReport {
    std::string text;
    bool ok = false;  // false: the command fails after printing the text
};

// The `doctor` report around the host checks `preflight`, and whether anything blocks the daemon
// from running (a failed check, a configuration that does not load, a missing key file).
DoctorReport build_doctor_report(const std::filesystem::path& config_path, const PreflightReport& preflight,
                                 bool plain);

}  // namespace ostrad
