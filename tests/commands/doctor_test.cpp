/*
 * Checks that the doctor report puts the host preflight checks first, then config, identity and
 * tunnel lines, and that ok turns false on a missing config, a missing key or any failed host
 * check. One test walks through states in order: no config, a config without a key, a key file
 * that would not load, extra host checks added to the report, and a dev relay URL. Each step
 * rebuilds the report from the same preflight result.
 */
#include "commands/doctor.hpp"
#include "commands/config_fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace ostrad {
namespace {

class DoctorCommand : public ConfigFixture {};

TEST_F(DoctorCommand, BlocksOnAFailedCheckAMissingConfigOrAMissingKey) {
    // Computed once and reused, so that every report below starts from the same host checks.
    const PreflightReport host = run_preflight();  // DAEMON_SKIP_RELAY_CHECK: no traffic
    auto report = build_doctor_report(config_path_, host, true);
    EXPECT_FALSE(report.ok);
    // Without a config, the report is the rendered host checks, a blank line, and a config failure
    // with its fix hint. No identity line appears.
    EXPECT_TRUE(report.text.starts_with(render_report(host.checks, true) + "\n")) << report.text;
    EXPECT_NE(report.text.find("\n\n  config   FAIL - config error: read "), std::string::npos) << report.text;
    EXPECT_NE(report.text.find("\n           fix: run `ostrad setup`\n"), std::string::npos);
    EXPECT_EQ(report.text.find("identity"), std::string::npos);

    const Config cfg = write_config(IsolationMode::Userspace, std::nullopt, "wss://relay.example.test");
    report = build_doctor_report(config_path_, host, true);
    EXPECT_FALSE(report.ok);
    EXPECT_NE(report.text.find("  config   ok (" + config_path_.string() + ")\n"), std::string::npos);
    EXPECT_NE(report.text.find("  identity missing (" + cfg.identity_path.string() + ") - run `ostrad enroll`\n"),
              std::string::npos);
    EXPECT_NE(report.text.find("  tunnel   wss://relay.example.test - reachability ok; live auth handshake probe lands in M1\n"),
              std::string::npos);

    // A key that loading would refuse still counts as present.
    std::ofstream(cfg.identity_path) << "not a key";
    ::chmod(cfg.identity_path.c_str(), 0644);
    // With the third argument false, the rendered checks use the box-drawing '│' prefix; with
    // true, they use the ASCII '|' checked further down.
    report = build_doctor_report(config_path_, host, false);
    EXPECT_TRUE(report.ok) << report.text;
    EXPECT_NE(report.text.find("\u2502  "), std::string::npos);

    // A failed host check blocks even then; a warning does not.
    PreflightReport failing = host;
    // A warning check leaves ok true; only the Fail verdict added next turns it false.
    failing.checks.push_back(warn_check("disk", "1 GiB free on /var/lib/daemon", "free up"));
    EXPECT_TRUE(build_doctor_report(config_path_, failing, true).ok);
    failing.checks.push_back(CheckResult{"relay egress", "unreachable", std::nullopt, Verdict::Fail});
    report = build_doctor_report(config_path_, failing, true);
    EXPECT_FALSE(report.ok);
    EXPECT_NE(report.text.find("|  [fail] relay egress - unreachable\n"), std::string::npos) << report.text;

    write_config(IsolationMode::Userspace, std::nullopt, "mock://local");
    report = build_doctor_report(config_path_, host, true);
    EXPECT_NE(report.text.find("  tunnel   dev relay (mock://local) - in-process, no live handshake\n"),
              std::string::npos);
}

}  // namespace
}  // namespace ostrad
