// `ostrad status`: the local state as a short report (configuration, owner, mode, relay, identity
// key, data directory). It reads files only.
#pragma once

#include <filesystem>
#include <string>

namespace ostrad {

// The `status` report; every problem it finds is a line of the report.
std::string build_status_report(const std::filesystem::path& config_path);

}  // namespace ostrad
