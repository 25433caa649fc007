/*
 * Tests for the status report built from a configuration path. Each test either leaves the
 * configuration missing or writes one through the fixture, then calls build_status_report and
 * checks whole lines or substrings of its text. The cases are a missing configuration, the owner,
 * mode and identity lines, and a validation failure.
 */
#include "commands/status.hpp"
#include "commands/config_fixture.hpp"
#include "common/identity.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace ostrad {
namespace {

class StatusCommand : public ConfigFixture {};

// Splits on '\n' without keeping a trailing empty line, so "a\nb\n" gives {"a", "b"}.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto nl = text.find('\n', start);
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

TEST_F(StatusCommand, WithoutConfigHasFiveLines) {
    const auto report = build_status_report(config_path_);
    const auto l = lines(report);
    ASSERT_EQ(l.size(), 5u) << report;
    EXPECT_EQ(l[0], "daemon daemon status");
    EXPECT_EQ(l[1], "  config:   " + config_path_.string());
    EXPECT_EQ(l[2], "  state:    not configured");
    // rfind with position 0 is a prefix test, so only the start of the read error is fixed and the
    // system's own error text after it can vary.
    EXPECT_EQ(l[3].rfind("  reason:   config error: read " + config_path_.string() + ": ", 0), 0u) << l[3];
    EXPECT_EQ(l[4], "  fix:      run `ostrad setup`");
}

TEST_F(StatusCommand, OwnerModeAndIdentityStates) {
    struct Case { std::optional<std::string> org; const char* owner; };
    // "user:" with an empty name shows as an organisation, not as personal.
    const Case cases[] = {{std::nullopt, "not enrolled"}, {"user:alice", "personal (alice)"}, {"user:", "org user:"},
                          {"acme", "org acme"}};
    for (const auto& c : cases) {
        // Each case overwrites the same configuration, so every report reflects only that case's
        // organisation value.
        const Config cfg = write_config(IsolationMode::Kernel, c.org);
        const auto report = build_status_report(config_path_);
        EXPECT_NE(report.find("  owner:    " + std::string(c.owner) + "\n"), std::string::npos) << report;
        EXPECT_NE(report.find("  mode:     Kernel\n"), std::string::npos);
        EXPECT_NE(report.find("  isolation: process backend - workspaces are NOT sandbox-isolated on this host\n"),
                  std::string::npos);
        EXPECT_NE(report.find("  identity: absent (" + cfg.identity_path.string() + ")\n"), std::string::npos);
        EXPECT_NE(report.find("  data dir: " + cfg.data_dir.string() + "\n"), std::string::npos);
    }

    const Config cfg = write_config();
    auto identity = Identity::generate();
    ASSERT_TRUE(identity);
    ASSERT_TRUE(identity->save(cfg.identity_path));
    auto report = build_status_report(config_path_);
    // The report shows only the first 16 characters of the key fingerprint.
    EXPECT_NE(report.find("  identity: present (fp " + key_fingerprint(*identity).substr(0, 16) + ")\n"),
              std::string::npos)
        << report;

    ::chmod(cfg.identity_path.c_str(), 0644);
    // The key file is still present, but a mode other than 0600 makes the report call it
    // unreadable and show the octal mode.
    report = build_status_report(config_path_);
    EXPECT_NE(report.find("  identity: present but unreadable: key file permissions too open (want 0600): 644\n"),
              std::string::npos)
        << report;

    fs::remove(cfg.identity_path);
    // A link that leads nowhere is reported as absent, not as unreadable.
    fs::create_symlink(root_ / "nowhere", cfg.identity_path);
    report = build_status_report(config_path_);
    EXPECT_NE(report.find("  identity: absent ("), std::string::npos) << report;
}

TEST_F(StatusCommand, ReportsValidationFailure) {
    // The empty third argument fails validation, and the report shows the validation message
    // instead of a read error.
    write_config(IsolationMode::Userspace, std::nullopt, "");
    const auto report = build_status_report(config_path_);
    EXPECT_NE(report.find("  reason:   config error: relay_url must not be empty\n"), std::string::npos) << report;
}

}  // namespace
}  // namespace ostrad
