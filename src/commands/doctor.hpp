// `ostrad doctor`: the host checks of setup again, and three lines on the daemon's own state
// (configuration, identity key, relay).
#pragma once

#include <filesystem>
#include <string>

namespace ostrad {

struct DoctorReport {
    std::string text;
    bool ok = false;  // false: the command fails after printing the text
};

// The `doctor` report and whether anything blocks the daemon from running.
DoctorReport build_doctor_report(const std::filesystem::path& config_path, bool plain);

}  // namespace ostrad
