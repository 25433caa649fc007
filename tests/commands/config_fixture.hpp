// A temporary HOME with a configuration file path inside it, for the commands that read the
// configuration (status, doctor, uninstall).
#pragma once

#include "host/config.hpp"
#include "support/run_await.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace ostrad {

namespace fs = std::filesystem;

class ConfigFixture : public ::testing::Test {
protected:
    Config write_config(IsolationMode mode = IsolationMode::Userspace, std::optional<std::string> org = std::nullopt,
                        std::string relay = "wss://relay.example.test") {
        Config c;
        c.mode = mode;
        c.relay_url = std::move(relay);
        if (org) c.org = *wsproto::OrgId::make(*org);
        c.data_dir = root_ / "data";
        c.identity_path = root_ / "etc" / "identity.pem";
        c.audit_log_path = root_ / "data" / "audit.jsonl";
        c.max_workspaces = 4;
        c.per_ws_cpus = 2;
        c.per_ws_mem_bytes = 4294967296ULL;
        EXPECT_TRUE(c.save(config_path_));
        return c;
    }

    // The default directories of a non-root user with this test's HOME (never the real ones).
    DefaultDirs dirs() const { return default_dirs_for(1000, root_.c_str()); }

    ostrad::testing::TempDir temp_;
    fs::path root_ = temp_.path();
    ostrad::test::ScopedEnv home_{"HOME", root_.c_str()};
    ostrad::test::ScopedEnv skip_relay_check_{"DAEMON_SKIP_RELAY_CHECK", "1"};
    fs::path config_path_ = root_ / "etc" / "config.toml";
};

}  // namespace ostrad
