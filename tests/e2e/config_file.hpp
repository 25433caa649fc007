// A small valid configuration for black-box runs: every path inside `dir`, plus the caller's own
// lines (the URLs of the loopback servers a test stands up).
#pragma once

#include <filesystem>
#include <fstream>
#include <string_view>

namespace ostrad::test {

// Writes dir/config.toml and returns its path.
inline std::filesystem::path write_test_config(const std::filesystem::path& dir, std::string_view extra_lines) {
    const auto file = dir / "config.toml";
    std::ofstream out(file, std::ios::trunc);
    out << "mode = \"userspace\"\n"
           "relay_url = \"wss://relay.test\"\n"
        << extra_lines
        << "data_dir = \"" << (dir / "data").string() << "\"\n"
           "identity_path = \"" << (dir / "identity.pem").string() << "\"\n"
           "audit_log_path = \"" << (dir / "audit.jsonl").string() << "\"\n"
           "max_workspaces = 4\n"
           "per_ws_cpus = 2\n"
           "per_ws_mem_bytes = 4294967296\n";
    return file;
}

}  // namespace ostrad::test
