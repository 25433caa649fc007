// The read-only and clean-up reports of the command line: status, doctor and uninstall.
#pragma once

#include "common/errors.hpp"
#include "common/expected.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace ostrad {

// The `status` report; every problem it finds is a line of the report.
std::string build_status_report(const std::filesystem::path& config_path);

struct DoctorReport {
    std::string text;
    bool ok = false;  // false: the command fails after printing the text
};

// The `doctor` report and whether anything blocks the daemon from running.
DoctorReport build_doctor_report(const std::filesystem::path& config_path, bool plain);

// The `uninstall` report; removes files only with `yes` and without `dry_run`.
// `fallback` names the data directory offered when the configuration does not load.
expected<std::string, DaemonError> build_uninstall_report(const std::filesystem::path& config_path, bool yes,
                                                          bool dry_run, const DefaultDirs& fallback);

// Why `uninstall --yes` must not remove `path`: the text of the refusal when it is the file-system
// root or the home directory itself (HOME, or the user database's entry), else nothing.
std::optional<std::string> removal_refusal(const std::filesystem::path& path);

// Removes `path` without following symbolic links: a link is removed as a link, a directory
// with everything below it, never leaving the tree through a link.
expected<void, OsError> remove_tree_nofollow(const std::filesystem::path& path);

}  // namespace ostrad
