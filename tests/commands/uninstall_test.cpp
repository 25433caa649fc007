#include "commands/uninstall.hpp"
#include "commands/config_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <pwd.h>
#include <unistd.h>

namespace ostrad {
namespace {

class UninstallCommand : public ConfigFixture {};

TEST_F(UninstallCommand, Modes) {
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

TEST_F(UninstallCommand, NeverFollowsLinks) {
    const fs::path outside = root_ / "outside";
    fs::create_directories(outside / "keep");
    std::ofstream(outside / "keep" / "file") << "precious";
    Config cfg = write_config();
    cfg.data_dir = root_ / "datalink";
    ASSERT_TRUE(cfg.save(config_path_));
    fs::create_symlink(outside, cfg.data_dir);

    // A link inside a removed directory is removed as a link.
    const fs::path tree = root_ / "tree";
    fs::create_directories(tree / "sub");
    fs::create_symlink(outside, tree / "sub" / "escape");
    ASSERT_TRUE(remove_tree_nofollow(tree));
    EXPECT_FALSE(fs::exists(tree));

    auto real = build_uninstall_report(config_path_, true, false, dirs());
    ASSERT_TRUE(real) << real.error().to_string();
    EXPECT_FALSE(fs::is_symlink(cfg.data_dir));
    EXPECT_TRUE(fs::exists(outside / "keep" / "file"));
}

// `uninstall --yes` with the home directory as data directory: tests/e2e.
TEST_F(UninstallCommand, RemovalRefusalNamesTheRootAndTheHomeDirectoryHoweverSpelled) {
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
        auto refusal = removal_refusal(c.path);
        if (c.why == nullptr) {
            EXPECT_FALSE(refusal) << *refusal;
        } else {
            EXPECT_EQ(refusal, "refusing to remove " + c.path.string() + ": " + c.why);
        }
    }
}

// `uninstall --yes` with the data directory spelled every way that reaches a home directory, a
// directory above it, or a link. Each case has a tree of its own inside the test's directory, with
// HOME at <case>/users/me, so a wrong verdict could only ever remove test files.
TEST_F(UninstallCommand, DataDirSpellings) {
    struct Case {
        std::string data_dir;  // below the case's directory
        const char* refusal;   // nullptr: removed (a link as a link, its target kept)
    };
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
    auto replace_at = [](std::string text, const fs::path& dir) {
        const auto at = text.find('@');
        return at == std::string::npos ? text : text.replace(at, 1, dir.string());
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data_dir);
        const fs::path dir = root_ / ("case" + std::to_string(++n));
        const fs::path home = dir / "users" / "me";
        fs::create_directories(home / "work");
        std::ofstream(home / "work" / "notes") << "precious";
        fs::create_directories(dir / "target");
        std::ofstream(dir / "target" / "keep") << "precious";
        fs::create_directories(dir / "data" / "sub");
        std::ofstream(dir / "data" / "sub" / "file") << "daemon data";
        fs::create_directory_symlink(dir / "target", dir / "datalink");
        fs::create_directory_symlink(dir / "users", dir / "userslink");
        fs::create_directory_symlink(home, dir / "homelink");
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
        EXPECT_EQ(ostrad::testing::read_file(home / "work" / "notes"), "precious");
        EXPECT_EQ(ostrad::testing::read_file(dir / "target" / "keep"), "precious");
        if (c.refusal != nullptr) {
            ASSERT_FALSE(r) << *r;
            EXPECT_EQ(r.error().to_string(), "io error: refusing to remove " + cfg.data_dir.string() + ": " +
                                                 replace_at(c.refusal, dir));
            // Nothing at all was removed, not even the items before the refused one.
            EXPECT_TRUE(fs::exists(config));
            EXPECT_TRUE(fs::exists(cfg.identity_path));
            EXPECT_TRUE(fs::exists(dir / "data" / "sub" / "file"));
        } else {
            ASSERT_TRUE(r) << r.error().to_string();
            EXPECT_NE(r->find("  \u2022 removed " + cfg.data_dir.string() + "\n"), std::string::npos) << *r;
            EXPECT_FALSE(fs::exists(fs::symlink_status(entry_path(cfg.data_dir))));
            EXPECT_FALSE(fs::exists(config));
            EXPECT_FALSE(fs::exists(cfg.identity_path));
        }
    }
}

// The home directories that are not HOME: the effective user's in the user database and, under
// sudo, the invoking user's by name (SUDO_USER) and by id (SUDO_UID). Only judged here, never
// removed: they are real directories of this machine.
TEST_F(UninstallCommand, RemovalRefusalCoversTheUserDatabaseAndTheInvokingUser) {
    ostrad::test::ScopedEnv no_sudo_user{"SUDO_USER", nullptr};
    ostrad::test::ScopedEnv no_sudo_uid{"SUDO_UID", nullptr};
    auto real = [](const fs::path& p) {
        std::error_code ec;
        auto r = fs::canonical(p, ec);
        return ec ? fs::path() : r;
    };
    const passwd* me = ::getpwuid(::geteuid());
    ASSERT_NE(me, nullptr);
    const fs::path my_home = me->pw_dir;
    if (fs::is_directory(my_home) && real(my_home) != "/") {
        EXPECT_EQ(removal_refusal(my_home), "refusing to remove " + my_home.string() + ": it is the home directory");
        const fs::path above = real(my_home).parent_path();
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
    while (const passwd* pw = ::getpwent()) {
        if (pw->pw_uid != ::geteuid() && pw->pw_dir != nullptr) users.push_back({pw->pw_name, pw->pw_uid, pw->pw_dir});
    }
    ::endpwent();
    const auto other = std::find_if(users.begin(), users.end(), [&](const User& u) {
        return fs::is_directory(u.home) && real(u.home) != "/" && real(u.home).parent_path() != "/" &&
               !removal_refusal(u.home) && !removal_refusal(real(u.home).parent_path());
    });
    if (other == users.end()) GTEST_SKIP() << "no other user with a home directory of its own";
    const auto& [name, uid, home] = *other;
    SCOPED_TRACE(name + " " + home.string());
    const fs::path above = real(home).parent_path();
    const std::string is_home = "refusing to remove " + home.string() + ": it is the home directory";
    const std::string contains =
        "refusing to remove " + above.string() + ": it contains the home directory " + home.string();
    {
        ostrad::test::ScopedEnv sudo_user{"SUDO_USER", name.c_str()};
        EXPECT_EQ(removal_refusal(home), is_home);
        EXPECT_EQ(removal_refusal(above), contains);
    }
    {
        ostrad::test::ScopedEnv sudo_uid{"SUDO_UID", std::to_string(uid).c_str()};
        EXPECT_EQ(removal_refusal(home), is_home);
        EXPECT_EQ(removal_refusal(above), contains);
    }
    EXPECT_FALSE(removal_refusal(home));
}

TEST_F(UninstallCommand, WithoutConfigOffersDefaultDataDir) {
    const fs::path data = dirs().data_dir;
    fs::create_directories(data);
    auto report = build_uninstall_report(config_path_, false, true, dirs());
    ASSERT_TRUE(report);
    EXPECT_NE(report->find("  \u2022 would remove " + data.string() + "\n"), std::string::npos) << *report;
    EXPECT_EQ(report->find("kernel mode"), std::string::npos);
}

}  // namespace
}  // namespace ostrad
