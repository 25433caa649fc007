/*
 * Exercises the daemon's status, doctor and uninstall reports against a throwaway tree, so no
 * report ever reads or removes a real file. The fixture points HOME at a temporary directory and
 * writes the config to root/etc/config.toml through write_config. Each test then builds a report
 * and searches its text for exact lines. The uninstall tests run preview, skip and real removal
 * and then inspect the file system: links must be removed as links, and the file-system root and
 * home directories must be refused. removal_refusal is also judged directly on many spellings of
 * the same directory.
 */
#include "common/identity.hpp"
#include "host/config.hpp"
#include "commands/host_reports.hpp"
#include "support/run_await.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrad {
namespace {

namespace fs = std::filesystem;

class HostReports : public ::testing::Test {
protected:

    // Builds a config whose paths all lie under root_, saves it to config_path_ and returns it, so
    // a test can name the same identity and data paths the report will print. The org string goes
    // through OrgId::make and is dereferenced unchecked, so callers pass only strings that make
    // accepts. The "user:" case below shows that make accepts it.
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
        // 4 GiB per workspace, the same value human_bytes prints as "4 GiB".
        c.per_ws_mem_bytes = 4294967296ULL;
        // EXPECT rather than ASSERT: a failed save does not stop the test. It shows up again as
        // wrong report lines.
        EXPECT_TRUE(c.save(config_path_));
        return c;
    }

    // The default directories of a non-root user with this test's HOME (never the real ones).
    DefaultDirs dirs() const { return default_dirs_for(1000, root_.c_str()); }

    // Members initialise in declaration order. temp_ must precede root_, which reads temp_.path(),
    // and root_ must precede home_ and config_path_, which are built from it.
    ostrad::testing::TempDir temp_;
    fs::path root_ = temp_.path();
    ostrad::test::ScopedEnv home_{"HOME", root_.c_str()};
    ostrad::test::ScopedEnv skip_relay_check_{"DAEMON_SKIP_RELAY_CHECK", "1"};
    fs::path config_path_ = root_ / "etc" / "config.toml";
};

// Splits report text into lines without their newlines. A final newline adds no empty element: for
// "a\nb\n", start reaches 4, which equals the size, and the loop ends with {"a", "b"}.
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

// With no config file, status stops after the reason and the fix. Only the start of the reason is
// pinned, because the text after the path comes from the failed read.
TEST_F(HostReports, StatusWithoutConfigHasFiveLines) {
    const auto report = build_status_report(config_path_);
    const auto l = lines(report);
    ASSERT_EQ(l.size(), 5u) << report;
    EXPECT_EQ(l[0], "daemon daemon status");
    EXPECT_EQ(l[1], "  config:   " + config_path_.string());
    EXPECT_EQ(l[2], "  state:    not configured");
    // rfind(prefix, 0) == 0 is the starts-with test: it only looks for a match at offset 0.
    EXPECT_EQ(l[3].rfind("  reason:   config error: read " + config_path_.string() + ": ", 0), 0u) << l[3];
    EXPECT_EQ(l[4], "  fix:      run `ostrad setup`");
}

// Each case rewrites the config in Kernel mode with a different org, and no key file exists yet.
// Afterwards one key is generated and then spoiled in two ways to reach every identity state.
TEST_F(HostReports, StatusOwnerModeAndIdentityStates) {
    struct Case { std::optional<std::string> org; const char* owner; };
    // "user:" with nothing after the colon is not personal and is shown as an org, matching
    // owner_label's table.
    const Case cases[] = {{std::nullopt, "not enrolled"}, {"user:alice", "personal (alice)"}, {"user:", "org user:"},
                          {"acme", "org acme"}};
    for (const auto& c : cases) {
        const Config cfg = write_config(IsolationMode::Kernel, c.org);
        const auto report = build_status_report(config_path_);
        EXPECT_NE(report.find("  owner:    " + std::string(c.owner) + "\n"), std::string::npos) << report;
        EXPECT_NE(report.find("  mode:     Kernel\n"), std::string::npos);
        // Kernel mode is still reported as the process backend with no sandbox isolation on this
        // host.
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
    // The status line shows only the first 16 characters of the key fingerprint.
    EXPECT_NE(report.find("  identity: present (fp " + key_fingerprint(*identity).substr(0, 16) + ")\n"),
              std::string::npos)
        << report;

    ::chmod(cfg.identity_path.c_str(), 0644);
    // After chmod 0644 the key is present but would be refused on load, and the line gives both
    // the wanted 0600 and the actual 644.
    report = build_status_report(config_path_);
    EXPECT_NE(report.find("  identity: present but unreadable: key file permissions too open (want 0600): 644\n"),
              std::string::npos)
        << report;

    fs::remove(cfg.identity_path);
    // A dangling link at the identity path counts as absent, not as present but unreadable.
    fs::create_symlink(root_ / "nowhere", cfg.identity_path);
    report = build_status_report(config_path_);
    EXPECT_NE(report.find("  identity: absent ("), std::string::npos) << report;
}

TEST_F(HostReports, StatusReportsValidationFailure) {
    // Saving does not reject an empty relay_url, since write_config's save succeeds. Loading does,
    // and status reports that as the reason.
    write_config(IsolationMode::Userspace, std::nullopt, "");
    const auto report = build_status_report(config_path_);
    EXPECT_NE(report.find("  reason:   config error: relay_url must not be empty\n"), std::string::npos) << report;
}

TEST_F(HostReports, DoctorBlocksWithoutConfigOrKey) {
    // The second argument selects the glyph set: true gives ASCII, and false gives the box-drawing
    // bar checked further down.
    auto report = build_doctor_report(config_path_, true);
    EXPECT_FALSE(report.ok);
    EXPECT_NE(report.text.find("\n\n  config   FAIL - config error: read "), std::string::npos) << report.text;
    EXPECT_NE(report.text.find("\n           fix: run `ostrad setup`\n"), std::string::npos);
    // When the config fails, doctor stops there, so no identity line appears at all.
    EXPECT_EQ(report.text.find("identity"), std::string::npos);

    const Config cfg = write_config(IsolationMode::Userspace, std::nullopt, "wss://relay.example.test");
    report = build_doctor_report(config_path_, true);
    EXPECT_FALSE(report.ok);
    EXPECT_NE(report.text.find("  config   ok (" + config_path_.string() + ")\n"), std::string::npos);
    EXPECT_NE(report.text.find("  identity missing (" + cfg.identity_path.string() + ") - run `ostrad enroll`\n"),
              std::string::npos);
    EXPECT_NE(report.text.find("  tunnel   wss://relay.example.test - reachability ok; live auth handshake probe lands in M1\n"),
              std::string::npos);

    // A key that loading would refuse still counts as present.
    std::ofstream(cfg.identity_path) << "not a key";
    ::chmod(cfg.identity_path.c_str(), 0644);
    // A key file that exists counts as present even if unloadable and 0644, so with a config and a
    // key the report is ok.
    report = build_doctor_report(config_path_, false);
    EXPECT_TRUE(report.ok) << report.text;
    EXPECT_NE(report.text.find("\u2502  "), std::string::npos);

    write_config(IsolationMode::Userspace, std::nullopt, "mock://local");
    report = build_doctor_report(config_path_, true);
    EXPECT_NE(report.text.find("  tunnel   dev relay (mock://local) - in-process, no live handshake\n"),
              std::string::npos);
}

// Runs uninstall four ways on one tree. In build_uninstall_report the first flag allows removal
// and the second only previews. Plain skips everything, the preview changes nothing, the real run
// removes config, key and data in that order, and a rerun finds nothing left.
TEST_F(HostReports, UninstallModes) {
    const Config cfg = write_config(IsolationMode::Kernel);
    std::ofstream(cfg.identity_path) << "key";
    fs::create_directories(cfg.data_dir / "images");
    std::ofstream(cfg.data_dir / "audit.jsonl") << "{}\n";

    auto plain = build_uninstall_report(config_path_, false, false, dirs());
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain,
              "uninstalling daemon:\n"
              "  \u2022 unload + remove the launchd plist `io.corvane.ostrad` (run by the packaged uninstaller)\n"
              "  \u2022 kernel mode detected:\n"
              "      - unload qx_guard.ko (rmmod) and remove the DKMS source package\n"
              "      - remove the MOK key enrolled for module signing (mokutil --delete)\n"
              "      (these are described in M0; performed by the packaged uninstaller in M4)\n"
              "  \u2022 skipped " + config_path_.string() + " (pass --yes to remove, or --dry-run to preview)\n"
              "  \u2022 skipped " + cfg.identity_path.string() + " (pass --yes to remove, or --dry-run to preview)\n"
              "  \u2022 skipped " + cfg.data_dir.string() + " (pass --yes to remove, or --dry-run to preview)\n");

    // Preview takes precedence over removal when both flags are set: the header says dry-run,
    // nothing is removed and there is no "done." line.
    auto dry = build_uninstall_report(config_path_, true, true, dirs());
    ASSERT_TRUE(dry);
    EXPECT_EQ(dry->rfind("uninstall plan (dry-run \u2014 nothing will change):\n", 0), 0u);
    EXPECT_NE(dry->find("  \u2022 would remove " + cfg.data_dir.string() + "\n"), std::string::npos);
    EXPECT_EQ(dry->find("done."), std::string::npos);
    EXPECT_TRUE(fs::exists(cfg.data_dir));

    auto real = build_uninstall_report(config_path_, true, false, dirs());
    ASSERT_TRUE(real);
    const auto removed_config = real->find("  \u2022 removed " + config_path_.string() + "\n");
    const auto removed_key = real->find("  \u2022 removed " + cfg.identity_path.string() + "\n");
    const auto removed_data = real->find("  \u2022 removed " + cfg.data_dir.string() + "\n");
    // find yields npos, the largest value, for a missing line. These two orderings plus the npos
    // check on the data line therefore prove that all three lines are present and in this order.
    EXPECT_LT(removed_config, removed_key);
    EXPECT_LT(removed_key, removed_data);
    EXPECT_NE(removed_data, std::string::npos);
    EXPECT_TRUE(real->ends_with("  done. re-run `ostrad setup` to reinstall.\n"));
    EXPECT_FALSE(fs::exists(config_path_) || fs::exists(cfg.identity_path) || fs::exists(cfg.data_dir));

    // Nothing left: header, launchd note (no kernel lines: the configuration is gone) and done.
    auto again = build_uninstall_report(config_path_, true, false, dirs());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again,
              "uninstalling daemon:\n"
              "  \u2022 unload + remove the launchd plist `io.corvane.ostrad` (run by the packaged uninstaller)\n"
              "  done. re-run `ostrad setup` to reinstall.\n");
}

TEST_F(HostReports, UninstallNeverFollowsLinks) {
    const fs::path outside = root_ / "outside";
    fs::create_directories(outside / "keep");
    std::ofstream(outside / "keep" / "file") << "precious";
    Config cfg = write_config();
    // The saved config is rewritten with data_dir pointing at a link to a directory outside the
    // data tree.
    cfg.data_dir = root_ / "datalink";
    ASSERT_TRUE(cfg.save(config_path_));
    fs::create_symlink(outside, cfg.data_dir);

    // A link inside a removed directory is removed as a link.
    const fs::path tree = root_ / "tree";
    fs::create_directories(tree / "sub");
    fs::create_symlink(outside, tree / "sub" / "escape");
    // A tree holding a link to outside is removed with the link deleted, not descended into. The
    // precious file is checked after uninstall.
    ASSERT_TRUE(remove_tree_nofollow(tree));
    EXPECT_FALSE(fs::exists(tree));

    auto real = build_uninstall_report(config_path_, true, false, dirs());
    ASSERT_TRUE(real) << real.error().to_string();
    // Uninstall removes the data_dir link itself, while the directory it points to and its file
    // stay.
    EXPECT_FALSE(fs::is_symlink(cfg.data_dir));
    EXPECT_TRUE(fs::exists(outside / "keep" / "file"));
}

// `uninstall --yes` with the home directory as data directory: tests/e2e.
TEST_F(HostReports, RemovalRefusalNamesTheRootAndTheHomeDirectoryHoweverSpelled) {
    // Sets up links to "/" and to the home directory. The links themselves are not refused,
    // because removing a link leaves its target.
    fs::create_directories(root_ / "sub");
    fs::create_symlink("/", root_ / "root-link");
    fs::create_symlink(root_, root_ / "home-link");
    struct Case {
        fs::path path;
        const char* why;  // nullptr: may be removed
    };
    const Case cases[] = {
        {"/", "it is the file-system root"},
        {"//", "it is the file-system root"},
        {"/.", "it is the file-system root"},
        {"/tmp/..", "it is the file-system root"},
        {root_, "it is the home directory"},
        {root_ / "", "it is the home directory"},
        {root_ / "sub" / "..", "it is the home directory"},
        {root_ / "root-link", nullptr},  // removed as a link; what it points to stays
        {root_ / "home-link", nullptr},
        {root_ / "sub", nullptr},
        {root_ / "missing", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        // removal_refusal yields the refusal text when a path must not be removed and nothing
        // otherwise.
        auto refusal = removal_refusal(c.path);
        if (c.why == nullptr) {
            // gtest evaluates the streamed message only when the expectation fails, which happens
            // only when refusal holds a value, so the dereference is reached only then.
            EXPECT_FALSE(refusal) << *refusal;
        } else {
            // An empty optional never equals a string, so this also fails when no refusal was
            // given.
            EXPECT_EQ(refusal, "refusing to remove " + c.path.string() + ": " + c.why);
        }
    }
}

// `uninstall --yes` with the data directory spelled every way that reaches a home directory, a
// directory above it, or a link. Each case has a tree of its own inside the test's directory, with
// HOME at <case>/users/me, so a wrong verdict could only ever remove test files.
TEST_F(HostReports, UninstallDataDirSpellings) {
    struct Case {
        std::string data_dir;  // below the case's directory
        const char* refusal;   // nullptr: removed (a link as a link, its target kept)
    };
    // "@" in a refusal stands for the case's own directory and is filled in by replace_at. A path
    // that goes through a link to reach the home is refused. A trailing "/" or "/." after a link
    // name still means the link itself, which is removed alone.
    const Case cases[] = {
        {"users/me", "it is the home directory"},
        {"users/me/", "it is the home directory"},
        {"users//me/.", "it is the home directory"},
        {"userslink/me", "it is the home directory"},
        {"users/me/..", "it contains the home directory @/users/me"},
        {"users/me/work/../..", "it contains the home directory @/users/me"},
        {"users", "it contains the home directory @/users/me"},
        {"users/", "it contains the home directory @/users/me"},
        {"userslink/me/..", "it contains the home directory @/users/me"},
        {".", "it contains the home directory @/users/me"},
        {"datalink", nullptr},
        {"datalink/", nullptr},
        {"datalink/.", nullptr},
        {"datalink//./", nullptr},
        {"userslink/", nullptr},  // a link to the directory above the home: only the link goes
        {"homelink/.", nullptr},
        {"data", nullptr},
        {"data/", nullptr},
    };
    // Replaces the first "@" with the case directory. For example, "it contains the home directory
    // @/users/me" with dir root/case5 becomes "…/case5/users/me".
    auto replace_at = [](std::string text, const fs::path& dir) {
        const auto at = text.find('@');
        return at == std::string::npos ? text : text.replace(at, 1, dir.string());
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data_dir);
        // ++n numbers the trees case1, case2, …, so every case starts from untouched files.
        const fs::path dir = root_ / ("case" + std::to_string(++n));
        const fs::path home = dir / "users" / "me";
        fs::create_directories(home / "work");
        std::ofstream(home / "work" / "notes") << "precious";
        fs::create_directories(dir / "target");
        std::ofstream(dir / "target" / "keep") << "precious";
        fs::create_directories(dir / "data" / "sub");
        std::ofstream(dir / "data" / "sub" / "file") << "daemon data";
        // datalink leads to target, userslink to users, and homelink to the home directory, so
        // each kind of link can be tried as the data directory.
        fs::create_directory_symlink(dir / "target", dir / "datalink");
        fs::create_directory_symlink(dir / "users", dir / "userslink");
        fs::create_directory_symlink(home, dir / "homelink");
        // HOME is the case's users/me, so "the home directory" in each verdict means this tree's
        // copy.
        ostrad::test::ScopedEnv fake_home{"HOME", home.c_str()};

        Config cfg;
        cfg.mode = IsolationMode::Userspace;
        cfg.relay_url = "wss://relay.example.test";
        cfg.data_dir = dir / c.data_dir;
        cfg.identity_path = dir / "etc" / "identity.pem";
        cfg.audit_log_path = dir / "data" / "audit.jsonl";
        cfg.max_workspaces = 1;
        cfg.per_ws_cpus = 1;
        cfg.per_ws_mem_bytes = 1073741824;
        const fs::path config = dir / "etc" / "config.toml";
        ASSERT_TRUE(cfg.save(config));
        std::ofstream(cfg.identity_path) << "key";

        auto r = build_uninstall_report(config, true, false, dirs());
        // Both precious files must survive every case, refused or not.
        EXPECT_EQ(ostrad::testing::read_file(home / "work" / "notes"), "precious");
        EXPECT_EQ(ostrad::testing::read_file(dir / "target" / "keep"), "precious");
        if (c.refusal != nullptr) {
            ASSERT_FALSE(r) << *r;
            // The refusal reaches the caller as an io error carrying removal_refusal's text.
            EXPECT_EQ(r.error().to_string(), "io error: refusing to remove " + cfg.data_dir.string() + ": " +
                                                 replace_at(c.refusal, dir));
            // Nothing at all was removed, not even the items before the refused one.
            EXPECT_TRUE(fs::exists(config));
            // The refusal is decided before anything is removed, so the config and key listed
            // ahead of the data dir also remain.
            EXPECT_TRUE(fs::exists(cfg.identity_path));
            EXPECT_TRUE(fs::exists(dir / "data" / "sub" / "file"));
        } else {
            ASSERT_TRUE(r) << r.error().to_string();
            EXPECT_NE(r->find("  \u2022 removed " + cfg.data_dir.string() + "\n"), std::string::npos) << *r;
            // symlink_status does not follow a final link, so a removed link counts as gone even
            // though its target still exists.
            EXPECT_FALSE(fs::exists(fs::symlink_status(entry_path(cfg.data_dir))));
            EXPECT_FALSE(fs::exists(config));
            EXPECT_FALSE(fs::exists(cfg.identity_path));
        }
    }
}

// The home directories that are not HOME: the effective user's in the user database and, under
// sudo, the invoking user's by name (SUDO_USER) and by id (SUDO_UID). Only judged here, never
// removed: they are real directories of this machine.
TEST_F(HostReports, RemovalRefusalCoversTheUserDatabaseAndTheInvokingUser) {
    // Both sudo variables start unset, so only HOME and the user database can protect a directory
    // at first.
    ostrad::test::ScopedEnv no_sudo_user{"SUDO_USER", nullptr};
    ostrad::test::ScopedEnv no_sudo_uid{"SUDO_UID", nullptr};
    // Resolves links and dots. An empty path on failure never equals "/" or a real parent.
    auto real = [](const fs::path& p) {
        std::error_code ec;
        auto r = fs::canonical(p, ec);
        return ec ? fs::path() : r;
    };
    const passwd* me = ::getpwuid(::geteuid());
    ASSERT_NE(me, nullptr);
    const fs::path my_home = me->pw_dir;
    // Skipped when the user's home is missing or resolves to "/", which would be refused as the
    // root instead.
    if (fs::is_directory(my_home) && real(my_home) != "/") {
        EXPECT_EQ(removal_refusal(my_home), "refusing to remove " + my_home.string() + ": it is the home directory");
        const fs::path above = real(my_home).parent_path();
        // A home directly under "/" has the root as its parent, and that is refused for being the
        // root, not for containing a home.
        if (above != "/") {
            EXPECT_EQ(removal_refusal(above),
                      "refusing to remove " + above.string() + ": it contains the home directory " + my_home.string());
        }
    }

    // Another user whose home is a directory that nothing else here protects.
    struct User {
        std::string name;
        uid_t uid;
        fs::path home;
    };
    std::vector<User> users;
    ::setpwent();
    // getpwent walks every user database entry between setpwent and endpwent. Its fields are
    // copied into User because the next call may reuse the returned storage.
    while (const passwd* pw = ::getpwent()) {
        if (pw->pw_uid != ::geteuid() && pw->pw_dir != nullptr) users.push_back({pw->pw_name, pw->pw_uid, pw->pw_dir});
    }
    ::endpwent();
    // Picks the first other user whose real home and its parent are directories not at the root
    // and not refused yet, so any refusal seen below comes from the sudo variables alone.
    const auto other = std::find_if(users.begin(), users.end(), [&](const User& u) {
        return fs::is_directory(u.home) && real(u.home) != "/" && real(u.home).parent_path() != "/" &&
               !removal_refusal(u.home) && !removal_refusal(real(u.home).parent_path());
    });
    // Without such a user the sudo cases cannot be shown on this machine.
    if (other == users.end()) GTEST_SKIP() << "no other user with a home directory of its own";
    const auto& [name, uid, home] = *other;
    SCOPED_TRACE(name + " " + home.string());
    const fs::path above = real(home).parent_path();
    const std::string is_home = "refusing to remove " + home.string() + ": it is the home directory";
    const std::string contains =
        "refusing to remove " + above.string() + ": it contains the home directory " + home.string();
    {
        // Naming the user in SUDO_USER protects that home and the directory above it.
        ostrad::test::ScopedEnv sudo_user{"SUDO_USER", name.c_str()};
        EXPECT_EQ(removal_refusal(home), is_home);
        EXPECT_EQ(removal_refusal(above), contains);
    }
    {
        // The numeric id in SUDO_UID protects the same directories through the user database.
        ostrad::test::ScopedEnv sudo_uid{"SUDO_UID", std::to_string(uid).c_str()};
        EXPECT_EQ(removal_refusal(home), is_home);
        EXPECT_EQ(removal_refusal(above), contains);
    }
    // With both variables back to the unset state from the test's start, the other user's home is
    // no longer refused.
    EXPECT_FALSE(removal_refusal(home));
}

TEST_F(HostReports, UninstallWithoutConfigOffersDefaultDataDir) {
    // No config exists here, so uninstall falls back to the default data directory of dirs(),
    // which lies under the test's HOME.
    const fs::path data = dirs().data_dir;
    fs::create_directories(data);
    auto report = build_uninstall_report(config_path_, false, true, dirs());
    ASSERT_TRUE(report);
    EXPECT_NE(report->find("  \u2022 would remove " + data.string() + "\n"), std::string::npos) << *report;
    // Without a config the mode is unknown, so no kernel-mode lines are listed.
    EXPECT_EQ(report->find("kernel mode"), std::string::npos);
}

}  // namespace
}  // namespace ostrad
