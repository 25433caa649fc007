// The daemon's surroundings for end-to-end tests: a temporary directory holding its configuration,
// data directory, key file and audit log (nothing is ever written outside it), and the clean stop.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/identity.hpp"
#include "support/child_process.hpp"

namespace ostrad::test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline constexpr std::string_view kWorkspace = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
inline constexpr std::string_view kDaemonId = "0b8f5e4a-1c2d-4e3f-9a0b-1c2d3e4f5a6b";

inline std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A daemon's home: config.toml, data/, identity.pem and audit.log, all inside one temp dir.
struct DaemonDir {
    TempDir dir;
    fs::path config = dir.path() / "config.toml";
    fs::path data = dir.path() / "data";
    fs::path identity = dir.path() / "identity.pem";
    fs::path audit = dir.path() / "audit.log";
    fs::path pid_file = data / "ostrad.pid";

    void write(const std::string& relay_url, const std::string& extra = {}, int max_workspaces = 4) const {
        std::ofstream out(config);
        out << "mode = \"userspace\"\n"
            << "relay_url = \"" << relay_url << "\"\n"
            << "data_dir = \"" << data.string() << "\"\n"
            << "identity_path = \"" << identity.string() << "\"\n"
            << "audit_log_path = \"" << audit.string() << "\"\n"
            << "heartbeat_interval_secs = 1\n"
            << "max_workspaces = " << max_workspaces << "\nper_ws_cpus = 1\nper_ws_mem_bytes = 1073741824\n"
            << extra;
    }

    // An enrolled daemon: a key file and a daemon id, against a ws:// relay on loopback.
    void write_enrolled(const std::string& relay_url, int max_workspaces = 4) const {
        auto id = Identity::generate();
        ASSERT_TRUE(id);
        ASSERT_TRUE(id->save(identity));
        write_enrolled_config(relay_url, max_workspaces);
    }

    // The configuration of the enrolled daemon, against another relay (the key file stays).
    void write_enrolled_config(const std::string& relay_url, int max_workspaces = 4) const {
        write(relay_url, "daemon_id = \"" + std::string(kDaemonId) + "\"\nauto_update = false\n", max_workspaces);
    }

    ProcessOptions run_options(std::vector<std::string> run_args = {}) const {
        ProcessOptions o({"--config", config.string(), "run"});
        o.args.insert(o.args.end(), run_args.begin(), run_args.end());
        o.env["OSTRAD_LOG"] = "info,ostrad::supervisor=debug";
        o.env["NO_COLOR"] = "1";
        o.home = dir.path();
        return o;
    }

    std::vector<nlohmann::json> audit_records() const {
        std::vector<nlohmann::json> out;
        std::istringstream in(read_text(audit));
        for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
        return out;
    }
};

// The pid file is on disk and nobody holds its lock.
inline void expect_unlocked(const fs::path& pid_file) {
    const int fd = ::open(pid_file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << pid_file;
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << pid_file;
    ::close(fd);
}

// "still running", or how the process ended.
inline std::string describe_end(BackgroundProcess& process) {
    const auto r = process.wait_exit(0ms);
    return r ? r->describe() : "still running";
}

// Stops the daemon with SIGTERM and expects the clean end.
inline void expect_clean_stop(BackgroundProcess& daemon, std::chrono::milliseconds within = 10s) {
    daemon.signal(SIGTERM);
    auto r = daemon.wait_exit(within);
    ASSERT_TRUE(r) << "no exit after SIGTERM; output:\n" << daemon.out();
    EXPECT_EQ(r->exit_status, 0) << r->err;
    EXPECT_EQ(count_of(r->out, "INFO ostrad::supervisor: supervisor shut down cleanly"), 1u) << r->out;
}

}  // namespace ostrad::test
