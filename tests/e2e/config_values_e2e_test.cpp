// Configuration values that every command must take safely, as a user meets them: a path setting
// holding a NUL byte, plain http:// URLs to other hosts, and a data directory that is the home
// directory.
#include "e2e/daemon_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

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

// Text from the operator's own configuration and command line reaches the terminal with its
// control, format and separator characters escaped, in every report line and error line that
// shows it: no terminal title or bell, no right-to-left override, and no second line forged with a
// line feed.
TEST(ConfigValuesE2E, HostileTextFromTheConfigurationIsEscapedOnTheTerminal) {
    // As the TOML file writes it, and as the terminal must show it.
    const std::string hostile = R"(\u001b]0;owned\u0007\nostrad: forged X\u202egnp)";
    const std::string shown = R"(\u{1b}]0;owned\u{7}\u{a}ostrad: forged X\u{202e}gnp)";
    const auto expect_no_raw_text = [](const std::string& text) {
        for (const std::string_view raw : {"\x1b", "\x07", "\u202e"}) EXPECT_EQ(text.find(raw), std::string::npos) << text;
        EXPECT_EQ(text.find("\nostrad: forged"), std::string::npos) << text;
        EXPECT_FALSE(text.starts_with("ostrad: forged")) << text;
    };
    const std::string api_message = "not an /api/... endpoint \u2014 the daemon appends the enroll path itself. got ";

    struct Case {
        const char* name;
        std::map<std::string, std::string> settings;  // over the defaults below, as TOML string contents
        std::string status_line;                      // a whole line of the status report
        std::string doctor_line;                      // a whole line of the doctor report
        std::string run_error;  // the end of `run`'s error line; empty: the configuration is valid
    };
    DaemonDir d;
    const std::string dir = d.dir.path().string();
    const auto refused = [](const std::string& error) { return "  reason:   " + error + "\n"; };
    const auto config_fail = [](const std::string& error) { return "  config   FAIL - " + error + "\n"; };
    const std::string relay_error = "config error: relay_url must be ws://, wss://, or mock://, got ftp://" + shown;
    const std::string cp_error = "config error: control_plane_url must be http:// or https://, got ftp://" + shown;
    const std::string api_error = api_message + "https://cp.example/api/" + shown;
    const std::string manifest_error =
        "config error: update_manifest_url must be http:// or https://, got ftp://" + shown;
    const std::string mode_error = "unknown variant `" + shown + "`, expected `userspace` or `kernel`";
    const Case cases[] = {
        {"a wss relay", {{"relay_url", "wss://relay.example/" + hostile}},
         "  relay:    wss://relay.example/" + shown + "\n",
         "  tunnel   wss://relay.example/" + shown + " - reachability ok; live auth handshake probe lands in M1\n",
         ""},
        {"the dev relay", {{"relay_url", "mock://" + hostile}}, "  relay:    mock://" + shown + "\n",
         "  tunnel   dev relay (mock://" + shown + ") - in-process, no live handshake\n", ""},
        {"a relay URL refused", {{"relay_url", "ftp://" + hostile}}, refused(relay_error), config_fail(relay_error),
         relay_error},
        {"a control-plane URL refused", {{"control_plane_url", "ftp://" + hostile}}, refused(cp_error),
         config_fail(cp_error), cp_error},
        {"a control-plane URL with an API path", {{"control_plane_url", "https://cp.example/api/" + hostile}},
         api_error + "\n", api_error + "\n", api_error},
        {"a manifest URL refused", {{"update_manifest_url", "ftp://" + hostile}}, refused(manifest_error),
         config_fail(manifest_error), manifest_error},
        {"a mode refused", {{"mode", hostile}}, mode_error + "\n", mode_error + "\n", mode_error},
        {"the data directory", {{"data_dir", dir + "/data" + hostile}},
         "  data dir: " + dir + "/data" + shown + "\n", "  config   ok (" + d.config.string() + ")\n", ""},
        {"the key file", {{"identity_path", dir + "/key" + hostile}},
         "  identity: absent (" + dir + "/key" + shown + ")\n",
         "  identity missing (" + dir + "/key" + shown + ") - run `ostrad enroll`\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> settings = {
            {"mode", "userspace"}, {"relay_url", "wss://relay.example"}, {"data_dir", d.data.string()},
            {"identity_path", d.identity.string()}, {"audit_log_path", d.audit.string()}};
        for (const auto& [key, value] : c.settings) settings[key] = value;
        {
            std::ofstream out(d.config);
            for (const auto& [key, value] : settings) out << key << " = \"" << value << "\"\n";
            out << "max_workspaces = 1\nper_ws_cpus = 1\nper_ws_mem_bytes = 1073741824\n";
        }
        const auto status = run_ostrad({"--config", d.config.string(), "status"});
        EXPECT_EQ(status.exit_status, 0) << status.err;
        EXPECT_NE(status.out.find(c.status_line), std::string::npos) << status.out;
        expect_no_raw_text(status.out);

        const auto doctor = run_ostrad({"--config", d.config.string(), "doctor"});
        EXPECT_EQ(doctor.exit_status, 1);
        EXPECT_NE(doctor.out.find(c.doctor_line), std::string::npos) << doctor.out;
        expect_no_raw_text(doctor.out);
        EXPECT_EQ(doctor.err, "ostrad: doctor found blocking issues (see report above)\n");

        if (!c.run_error.empty()) {
            const auto ran = run_ostrad(d.run_options({"--dev"}));
            EXPECT_EQ(ran.exit_status, 1);
            EXPECT_TRUE(ran.err.starts_with("ostrad: config error: ")) << ran.err;
            EXPECT_TRUE(ran.err.ends_with(c.run_error + "\n")) << ran.err;
            EXPECT_EQ(std::count(ran.err.begin(), ran.err.end(), '\n'), 1) << ran.err;
            expect_no_raw_text(ran.err);
        }
    }

    // The configuration path itself, as the command line gives it.
    const std::string bad_dir = dir + "/etc\x1b[2J\nostrad: forged \u202e";
    const std::string bad_dir_shown = dir + "/etc\\u{1b}[2J\\u{a}ostrad: forged \\u{202e}";
    const std::string config = bad_dir + "/config.toml";
    const std::string read_error =
        "config error: read " + bad_dir_shown + "/config.toml: No such file or directory (os error 2)";
    const auto status = run_ostrad({"--config", config, "status"});
    EXPECT_EQ(status.exit_status, 0) << status.err;
    EXPECT_NE(status.out.find("  config:   " + bad_dir_shown + "/config.toml\n  state:    not configured\n  reason:   " +
                              read_error + "\n"),
              std::string::npos)
        << status.out;
    expect_no_raw_text(status.out);
    ProcessOptions run({"--config", config, "run", "--dev"});
    run.home = d.dir.path();
    const auto ran = run_ostrad(run);
    EXPECT_EQ(ran.exit_status, 1);
    EXPECT_EQ(ran.err, "ostrad: " + read_error + "\n");
}

}  // namespace
}  // namespace ostrad::test
