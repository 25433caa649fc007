/*
 * Tests the setup command. build_setup_plan turns the arguments, a CPU figure and a preflight
 * report into steps, an outcome and a review. setup_plan_json and render_review render that plan,
 * setup_apply writes the config and key to disk, and read_line reads one token line from a file
 * descriptor.
 */
#include "common/identity.hpp"
#include "host/config.hpp"
#include "commands/setup.hpp"
#include "support/run_await.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrad {
namespace {

namespace fs = std::filesystem;

// A fixed report with one not-applicable, one warning and one ok check. Extra checks are appended
// after them, so a plan sees a warning but no failure unless a test adds one.
PreflightReport host_report(std::vector<CheckResult> extra = {}) {
    PreflightReport report;
    report.checks = {{"systemd", "launchd", std::nullopt, Verdict::NotApplicable},
                     {"disk", "1 GiB free", std::string("free up"), Verdict::Warn},
                     {"secure boot", "disabled", std::nullopt, Verdict::Ok}};
    for (auto& c : extra) report.checks.push_back(std::move(c));
    return report;
}

std::vector<std::string> step_ids(const SetupPlan& plan) {
    std::vector<std::string> ids;
    for (const auto& s : plan.steps) ids.push_back(s.id);
    return ids;
}

// Default arguments give a dry run without enrolment. --yes with a token completes and adds an
// enroll step. Kernel mode inserts kernel_module before write_config. The tier is process and a
// review exists in every case.
TEST(SetupPlan, StepsForEachOptionSet) {
    struct Case {
        console::SetupArgs args;
        std::vector<std::string> ids;
        SetupOutcome::Kind outcome;
    };
    console::SetupArgs yes_token;
    yes_token.yes = true;
    yes_token.token = "cv_enroll_abc";
    console::SetupArgs kernel;
    kernel.mode = IsolationMode::Kernel;
    const Case cases[] = {
        {console::SetupArgs{}, {"preflight", "resolve_mode", "resolve_tier", "detect_resources", "write_config"},
         SetupOutcome::Kind::DryRun},
        {yes_token, {"preflight", "resolve_mode", "resolve_tier", "detect_resources", "write_config", "enroll"},
         SetupOutcome::Kind::Completed},
        {kernel, {"preflight", "resolve_mode", "resolve_tier", "detect_resources", "kernel_module", "write_config"},
         SetupOutcome::Kind::DryRun},
    };
    for (const auto& c : cases) {
        // The second argument shows up as the cpus-per-workspace figure: 8 gives "1 workspaces, 8
        // cpus/ws".
        const auto plan = build_setup_plan(c.args, 8, host_report());
        EXPECT_EQ(step_ids(plan), c.ids);
        EXPECT_EQ(plan.outcome.kind, c.outcome);
        EXPECT_EQ(plan.tier, wsproto::IsolationTier::Process);
        ASSERT_TRUE(plan.review);
    }

    const auto plan = build_setup_plan(yes_token, 8, host_report());
    // Three checks from host_report, with the warning as worst verdict. Warnings do not block.
    EXPECT_EQ(plan.steps[0].detail, "3 checks, worst verdict [warn] (proceeding; warnings are non-blocking)");
    EXPECT_EQ(plan.steps[1].detail, "userspace (recommended default)");
    EXPECT_EQ(plan.steps[3].detail, "1 workspaces, 8 cpus/ws");
    EXPECT_EQ(plan.steps[4].verdict, StepVerdict::Ok);
    EXPECT_EQ(plan.steps[5].detail, "token path - run by the daemon binary (burned on first use)");
    // A mode given by flag is labelled as coming from --mode, not as the recommended default.
    EXPECT_EQ(build_setup_plan(kernel, 2, host_report()).steps[1].detail, "kernel (from --mode)");
}

TEST(SetupPlan, BlockedByFirstFailingCheck) {
    // With two failing checks, the outcome carries the fix of the first one. The plan stops at a
    // single blocked preflight step of 5 checks (3 plus 2) and has no review.
    auto plan = build_setup_plan(console::SetupArgs{}, 4,
                                 host_report({{"kvm", "missing", std::string("enable kvm"), Verdict::Fail},
                                              {"other", "bad", std::nullopt, Verdict::Fail}}));
    EXPECT_EQ(plan.outcome.kind, SetupOutcome::Kind::Blocked);
    EXPECT_EQ(plan.outcome.detail, "enable kvm");
    ASSERT_EQ(plan.steps.size(), 1u);
    EXPECT_EQ(plan.steps[0].verdict, StepVerdict::Blocked);
    EXPECT_EQ(plan.steps[0].detail, "5 checks, worst verdict [fail]");
    EXPECT_FALSE(plan.review);

    plan = build_setup_plan(console::SetupArgs{}, 4, host_report({{"other", "bad", std::nullopt, Verdict::Fail}}));
    // A failing check with no fix is described by its label and detail, "other: bad", and that
    // text becomes the outcome detail in the JSON.
    EXPECT_EQ(plan.outcome.detail, "other: bad");
    const auto json = setup_plan_json(plan);
    EXPECT_NE(json.find("  \"outcome\": {\n    \"result\": \"blocked\",\n    \"detail\": \"other: bad\"\n  }\n}"),
              std::string::npos)
        << json;
}

TEST(SetupPlan, JsonWithYesAndToken) {
    console::SetupArgs args;
    args.yes = true;
    args.token = "cv_enroll_x";
    const auto json = setup_plan_json(build_setup_plan(args, 8, host_report()));
    EXPECT_EQ(json.rfind("{\n  \"version\": \"0.1.0\",\n  \"mode\": \"userspace\",\n  \"tier\": \"process\",\n"
                         "  \"token_supplied\": true,\n  \"steps\": [\n    {\n      \"id\": \"preflight\",\n",
                         0),
              0u)
        << json;
    // The enroll step is listed with verdict "skipped", and a completed outcome carries no detail
    // key.
    EXPECT_NE(json.find("      \"id\": \"enroll\",\n      \"label\": \"link this daemon to your corvane account or org\",\n"
                        "      \"verdict\": \"skipped\",\n"),
              std::string::npos);
    EXPECT_TRUE(json.ends_with("  \"outcome\": {\n    \"result\": \"completed\"\n  }\n}"));
}

TEST(SetupReview, GlyphsAndKernelLine) {
    console::SetupArgs kernel;
    kernel.mode = IsolationMode::Kernel;
    const auto plan = build_setup_plan(kernel, 8, host_report());
    // ASCII glyphs. The kernel-mode line appears only because the plan is in kernel mode, and
    // capacity items are separated by " , ".
    EXPECT_EQ(render_review(plan, true),
              "o ready to set up - review\n"
              "|  owner          -\n"
              "|  mode           kernel-enforced\n"
              "|  isolation tier process (dev - NOT isolation)\n"
              "|  data dir       /var/lib/daemon\n"
              "|  capacity       1 workspaces , 8 cpus , 1 B each\n"
              "|  will write     ~/Library/Application Support/daemon/config.toml\n"
              "|  will install   launchd job io.corvane.ostrad\n"
              "|  identity       ed25519 keypair (never leaves this host)\n"
              "|  kernel mode    builds + loads qx_guard.ko (DKMS)\n"
              "|  proceed? (Y/n)\n");
    const auto unicode = render_review(build_setup_plan(console::SetupArgs{}, 2, host_report()), false);
    // In the Unicode set the header uses a diamond and an em dash, and capacity items are
    // separated by a middle dot. No kernel line appears in userspace mode.
    EXPECT_EQ(unicode.rfind("\u25C7 ready to set up \u2014 review\n\u2502  owner          -\n", 0), 0u);
    EXPECT_NE(unicode.find("1 workspaces \u00B7 2 cpus \u00B7 1 B each"), std::string::npos);
    EXPECT_EQ(unicode.find("kernel mode"), std::string::npos);
}

class SetupApply : public ::testing::Test {
protected:
    ostrad::testing::TempDir temp_;
    fs::path root_ = temp_.path();
    // HOME points at the temporary root, so any path setup derives from the home lands inside it.
    ostrad::test::ScopedEnv home_{"HOME", root_.c_str()};
};

TEST_F(SetupApply, WritesConfigAndKeyBesideIt) {
    const fs::path config_path = root_ / "elsewhere" / "config.toml";
    console::SetupArgs args;
    args.relay_url = "ws://127.0.0.1:9000";
    DetectedResources review{"/var/lib/daemon", 0, 1, 1, 8};
    std::string out;
    ASSERT_TRUE(setup_apply(config_path, args, IsolationMode::Userspace, review, false, out));
    // The key is written beside the config file, in the config's own directory, not in a default
    // location.
    const fs::path key = root_ / "elsewhere" / "identity.pem";
    EXPECT_EQ(out, "\n  wrote " + config_path.string() + " (mode Userspace, 4 workspaces)\n"
                   "  generated identity: " + key.string() + "\n"
                   "  service: launchd job `io.corvane.ostrad` - installed + started on `ostrad enroll`\n");
    auto config = Config::load(config_path);
    ASSERT_TRUE(config) << config.error().to_string();
    EXPECT_EQ(config->relay_url, "ws://127.0.0.1:9000");
    EXPECT_EQ(config->identity_path, key);
    // The written limits are 4 workspaces, 2 cpus and 4 GiB each.
    EXPECT_EQ(config->max_workspaces, 4u);
    EXPECT_EQ(config->per_ws_cpus, 2u);
    EXPECT_EQ(config->per_ws_mem_bytes, 4294967296ULL);
    // A fresh config carries neither an org nor a daemon id.
    EXPECT_FALSE(config->org || config->daemon_id);
    EXPECT_TRUE(Identity::load(key));

    // A second run keeps the key as it is, even one that loading would refuse.
    ::chmod(key.c_str(), 0644);
    // The key is now 0644, which loading refuses. A second run must still leave its mode and
    // modification time unchanged and print no "generated identity" line.
    struct stat before{};
    ::stat(key.c_str(), &before);
    std::string again;
    // The rerun rewrites the config with the new mode, Kernel, while the key stays as it was.
    ASSERT_TRUE(setup_apply(config_path, args, IsolationMode::Kernel, review, false, again));
    EXPECT_EQ(again.find("generated identity"), std::string::npos);
    EXPECT_NE(again.find("(mode Kernel, 4 workspaces)"), std::string::npos);
    struct stat after{};
    ::stat(key.c_str(), &after);
    EXPECT_EQ(before.st_mode, after.st_mode);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

// The paths it reports are shown with their control, format and separator characters escaped.
TEST_F(SetupApply, ShowsHostilePathsEscaped) {
    const fs::path dir = root_ / "a\x1b]0;t\x07\nb\u202e";
    const std::string shown = root_.string() + "/a\\u{1b}]0;t\\u{7}\\u{a}b\\u{202e}";
    console::SetupArgs args;
    args.relay_url = "ws://127.0.0.1:9000";
    std::string out;
    ASSERT_TRUE(setup_apply(dir / "config.toml", args, IsolationMode::Userspace, DetectedResources{}, false, out));
    EXPECT_EQ(out, "\n  wrote " + shown + "/config.toml (mode Userspace, 4 workspaces)\n"
                   "  generated identity: " + shown + "/identity.pem\n"
                   "  service: launchd job `io.corvane.ostrad` - installed + started on `ostrad enroll`\n");
}

TEST_F(SetupApply, RefusedConfigWritesNothing) {
    const fs::path config_path = root_ / "config.toml";
    console::SetupArgs args;
    // The relay URL's ftp scheme is refused as a Config error before anything is written or
    // printed.
    args.relay_url = "ftp://relay";
    std::string out;
    auto result = setup_apply(config_path, args, IsolationMode::Userspace, DetectedResources{}, false, out);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), DaemonError::Kind::Config);
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(fs::exists(config_path));
}

TEST(ReadLine, TokenLines) {
    struct Case { std::string input; std::optional<std::string> line; };
    const Case cases[] = {{"", std::nullopt}, {"abc\nrest", "abc\n"}, {"tail", "tail"}};
    for (const auto& c : cases) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        // The write end is closed before reading, so read_line meets end of input after the data.
        ASSERT_EQ(::write(fds[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
        ::close(fds[1]);
        auto line = read_line(fds[0]);
        ::close(fds[0]);
        ASSERT_TRUE(line);
        // Empty input gives no line. A line keeps its newline and stops there, leaving "rest"
        // unread, and text without a newline is returned up to end of input.
        EXPECT_EQ(*line, c.line);
    }
}

}  // namespace
}  // namespace ostrad
