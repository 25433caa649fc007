// Configuration values that every command must take safely, as a user meets them: a path setting
// holding a NUL byte, plain http:// URLs to other hosts, and a data directory that is the home
// directory.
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

// Plain http:// to another host is refused where the URL is fetched. A command that never
// fetches it works as with any other URL; `update --check` fails naming the URL.
TEST(ConfigValuesE2E, PlainHttpUrlsToOtherHostsStopOnlyWhatFetchesThem) {
    DaemonDir d;
    d.write("wss://relay.example", "control_plane_url = \"http://cp.example.test\"\n"
                                   "update_manifest_url = \"http://dl.example.test/manifest.json\"\n");
    auto id = Identity::generate();
    ASSERT_TRUE(id);
    ASSERT_TRUE(id->save(d.identity));

    {
        BackgroundProcess daemon(OSTRAD_BIN, d.run_options({"--dev"}));
        ASSERT_TRUE(daemon.wait_for_count("INFO ostrad::supervisor: tunnel up (in-process dev relay)", 1, 20s))
            << daemon.out() << daemon.err();
        expect_clean_stop(daemon);
    }

    const auto status = run_ostrad({"--config", d.config.string(), "status"});
    EXPECT_NE(status.out.find("  state:    configured\n"), std::string::npos) << status.out;

    ProcessOptions dry({"--config", d.config.string(), "uninstall", "--dry-run"});
    dry.home = d.dir.path();
    const auto plan = run_ostrad(dry);
    EXPECT_EQ(plan.exit_status, 0) << plan.err;
    for (const fs::path& item : {d.config, d.identity, d.data})
        EXPECT_NE(plan.out.find("  \u2022 would remove " + item.string() + "\n"), std::string::npos) << plan.out;

    const auto check = run_ostrad({"--config", d.config.string(), "update", "--check"});
    EXPECT_EQ(check.exit_status, 1);
    EXPECT_EQ(check.err, "ostrad: update check failed: fetch manifest: refusing plain http to "
                         "http://dl.example.test/manifest.json: the host is not loopback and the traffic would be "
                         "cleartext; use https\n");

    const auto enroll = run_ostrad({"--config", d.config.string(), "enroll", "--token", "cv_enroll_e2e"});
    EXPECT_EQ(enroll.exit_status, 1);
    EXPECT_TRUE(enroll.err.starts_with("ostrad: enrollment failed: couldn't reach the control plane (refusing "
                                       "plain http to http://cp.example.test/api/byoi/enroll/token: "))
        << enroll.err;
}

// `uninstall --yes` never removes the home directory as the data directory: it fails naming the
// path before anything is removed. The dry run fails alike (tests/e2e/uninstall_e2e_test.cpp has
// the other refusals).
TEST(ConfigValuesE2E, UninstallRefusesTheHomeDirectoryAsDataDirectory) {
    DaemonDir d;
    std::ofstream(d.config) << "mode = \"userspace\"\nrelay_url = \"mock://dev\"\n"
                            << "data_dir = \"" << d.dir.path().string() << "\"\n"
                            << "identity_path = \"" << d.identity.string() << "\"\n"
                            << "audit_log_path = \"" << d.audit.string() << "\"\n"
                            << "max_workspaces = 1\nper_ws_cpus = 1\nper_ws_mem_bytes = 1073741824\n";
    for (const char* flag : {"--dry-run", "--yes"}) {
        SCOPED_TRACE(flag);
        ProcessOptions options({"--config", d.config.string(), "uninstall", flag});
        options.home = d.dir.path();
        const auto refused = run_ostrad(options);
        EXPECT_EQ(refused.exit_status, 1);
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(refused.err, "ostrad: io error: refusing to remove " + d.dir.path().string() +
                                   ": it is the home directory\n");
        EXPECT_TRUE(fs::exists(d.config));
    }
}

}  // namespace
}  // namespace ostrad::test
