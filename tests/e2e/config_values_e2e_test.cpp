// Configuration values that every command must take safely, as a user meets them: a path setting
// holding a NUL byte.
#include "e2e/daemon_fixture.hpp"

#include <gtest/gtest.h>

namespace ostrad::test {
namespace {

// A NUL byte (a valid TOML escape) would cut the path short in every system call: `uninstall`
// once removed the directory above it, `run` ran there. Each path setting is refused as the file
// loads, and the directory above the NUL is left alone.
TEST(ConfigValuesE2E, NulInAPathSettingIsRefusedAndNothingAboveItIsTouched) {
    for (const std::string key : {"data_dir", "identity_path", "audit_log_path"}) {
        SCOPED_TRACE(key);
        DaemonDir d;
        const fs::path parent = d.dir.path() / "parent";
        fs::create_directories(parent / "keep");
        std::ofstream(parent / "keep" / "file") << "precious";
        std::map<std::string, std::string> paths = {
            {"data_dir", d.data.string()}, {"identity_path", d.identity.string()}, {"audit_log_path", d.audit.string()}};
        paths[key] = parent.string() + "\\u0000/data";
        std::ofstream(d.config) << "mode = \"userspace\"\nrelay_url = \"mock://dev\"\n"
                                << "data_dir = \"" << paths["data_dir"] << "\"\n"
                                << "identity_path = \"" << paths["identity_path"] << "\"\n"
                                << "audit_log_path = \"" << paths["audit_log_path"] << "\"\n"
                                << "max_workspaces = 1\nper_ws_cpus = 1\nper_ws_mem_bytes = 1073741824\n";
        const std::string refusal = "config error: " + key + " must not contain a NUL character";

        const auto status = run_ostrad({"--config", d.config.string(), "status"});
        EXPECT_EQ(status.exit_status, 0) << status.err;
        EXPECT_NE(status.out.find("  state:    not configured\n  reason:   " + refusal + "\n"), std::string::npos)
            << status.out;

        const auto ran = run_ostrad(d.run_options({"--dev"}));
        EXPECT_EQ(ran.exit_status, 1);
        EXPECT_EQ(ran.err, "ostrad: " + refusal + "\n");

        ProcessOptions uninstall({"--config", d.config.string(), "uninstall", "--yes"});
        uninstall.home = d.dir.path();
        const auto removed = run_ostrad(uninstall);
        EXPECT_EQ(removed.exit_status, 0) << removed.err;
        EXPECT_EQ(read_text(parent / "keep" / "file"), "precious");
        EXPECT_FALSE(fs::exists(d.config));  // the configuration file itself is still offered
    }
}

}  // namespace
}  // namespace ostrad::test
