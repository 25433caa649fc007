#include "commands/uninstall.hpp"
#include "commands/config_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <pwd.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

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

    // A data directory that is a link is removed as a link.
    Config cfg = write_config();
    cfg.data_dir = root_ / "datalink";
    ASSERT_TRUE(cfg.save(config_path_));
    fs::create_symlink(outside, cfg.data_dir);
    auto real = build_uninstall_report(config_path_, true, false, dirs());
    ASSERT_TRUE(real) << real.error().to_string();
    EXPECT_FALSE(fs::exists(fs::symlink_status(cfg.data_dir)));
    EXPECT_EQ(ostrad::testing::read_file(outside / "keep" / "file"), "precious");

    // A link inside a removed data directory is removed as a link.
    cfg = write_config();
    fs::create_directories(cfg.data_dir / "sub");
    fs::create_symlink(outside, cfg.data_dir / "sub" / "escape");
    fs::create_symlink(outside / "keep" / "file", cfg.data_dir / "file-link");
    real = build_uninstall_report(config_path_, true, false, dirs());
    ASSERT_TRUE(real) << real.error().to_string();
    EXPECT_FALSE(fs::exists(fs::symlink_status(cfg.data_dir)));
    EXPECT_EQ(ostrad::testing::read_file(outside / "keep" / "file"), "precious");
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
// HOME at <case>/users/me, so a wrong verdict could only ever remove test files. The links on the
// way are this user's, in a directory that nobody else may write to: followed.
TEST_F(UninstallCommand, DataDirSpellings) {
    struct Case {
        std::string data_dir;  // below the case's directory
        const char* refusal;   // nullptr: removed (a link as a link, its target kept)
        const char* removed;   // the entry that goes, below the case's directory
    };
    const Case cases[] = {
        {"users/me", "it is the home directory", nullptr},
        {"users/me/", "it is the home directory", nullptr},
        {"users//me/.", "it is the home directory", nullptr},
        {"userslink/me", "it is the home directory", nullptr},
        {"users/me/..", "it contains the home directory @/users/me", nullptr},
        {"users/me/work/../..", "it contains the home directory @/users/me", nullptr},
        {"users", "it contains the home directory @/users/me", nullptr},
        {"users/", "it contains the home directory @/users/me", nullptr},
        {"userslink/me/..", "it contains the home directory @/users/me", nullptr},
        {".", "it contains the home directory @/users/me", nullptr},
        {"datalink", nullptr, "datalink"},
        {"datalink/", nullptr, "datalink"},
        {"datalink/.", nullptr, "datalink"},
        {"datalink//./", nullptr, "datalink"},
        {"userslink/", nullptr, "userslink"},  // a link to the directory above the home: only the link goes
        {"homelink/.", nullptr, "homelink"},
        {"data", nullptr, "data"},
        {"data/", nullptr, "data"},
        {"data/sub/..", nullptr, "data"},
        {"datalink2/sub", nullptr, "target/sub"},  // a trusted link on the way is followed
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
        fs::create_directories(dir / "target" / "sub");
        std::ofstream(dir / "target" / "keep") << "precious";
        fs::create_directories(dir / "data" / "sub");
        std::ofstream(dir / "data" / "sub" / "file") << "daemon data";
        fs::create_directory_symlink(dir / "target", dir / "datalink");
        fs::create_directory_symlink("target", dir / "datalink2");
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
            EXPECT_FALSE(fs::exists(fs::symlink_status(dir / c.removed)));
            EXPECT_FALSE(fs::exists(config));
            EXPECT_FALSE(fs::exists(cfg.identity_path));
        }
    }
}

// What this machine protects: every account's home directory in the user database and the
// directory above it, the system's own folders, and the folders holding this program. Only
// judged here, never removed: they are real directories of this machine.
TEST_F(UninstallCommand, RemovalRefusalCoversAccountsSystemFoldersAndThisProgram) {
    ostrad::test::ScopedEnv no_sudo_user{"SUDO_USER", nullptr};
    ostrad::test::ScopedEnv no_sudo_uid{"SUDO_UID", nullptr};
    auto real = [](const fs::path& p) {
        std::error_code ec;
        auto r = fs::canonical(p, ec);
        return ec ? fs::path() : r;
    };
    struct User {
        std::string name;
        uid_t uid;
        fs::path home;
    };
    std::vector<User> users;
    ::setpwent();
    while (const passwd* pw = ::getpwent()) users.push_back({pw->pw_name, pw->pw_uid, pw->pw_dir});
    ::endpwent();
    for (const auto& [name, uid, home] : users) {
        if (!fs::is_directory(home)) continue;
        SCOPED_TRACE(name + " " + home.string());
        // Refused as itself ("it is the home directory ...", or what else it is), never as a
        // directory that merely contains something.
        EXPECT_TRUE(removal_refusal(home).value_or("").starts_with("refusing to remove " + home.string() + ": it is "))
            << removal_refusal(home).value_or("may be removed");
        const fs::path above = real(home).parent_path();
        EXPECT_TRUE(removal_refusal(above).value_or("").starts_with("refusing to remove " + above.string() + ": it "))
            << removal_refusal(above).value_or("may be removed");
    }

    const fs::path exe = fs::read_symlink("/proc/self/exe");
    struct Case {
        fs::path path;
        std::string why;
    };
    const Case cases[] = {
        {"/usr", "it is a system folder"},
        {"/etc", "it is a system folder"},
        {"/usr/lib/..", "it is a system folder"},
        {exe.parent_path(), "it contains this program's executable " + exe.string()},
        {exe.parent_path().parent_path(), "it contains this program's executable " + exe.string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        EXPECT_EQ(removal_refusal(c.path), "refusing to remove " + c.path.string() + ": " + c.why);
    }

    // Under sudo the invoking user's home is "the home directory", by name or by id.
    const auto other = std::find_if(users.begin(), users.end(), [&](const User& u) {
        return u.uid != ::geteuid() && fs::is_directory(u.home) && real(u.home) != "/" &&
               removal_refusal(u.home) == "refusing to remove " + u.home.string() + ": it is the home directory of " + u.name;
    });
    if (other == users.end()) GTEST_SKIP() << "no other account with a home directory of its own";
    const std::string is_home = "refusing to remove " + other->home.string() + ": it is the home directory";
    {
        ostrad::test::ScopedEnv sudo_user{"SUDO_USER", other->name.c_str()};
        EXPECT_EQ(removal_refusal(other->home), is_home);
    }
    {
        ostrad::test::ScopedEnv sudo_uid{"SUDO_UID", std::to_string(other->uid).c_str()};
        EXPECT_EQ(removal_refusal(other->home), is_home);
    }
}

// The listing, the plan and the real run judge alike: what `--yes` refuses, the other two refuse
// with the same words (and the same exit status), and nothing is removed by any of them.
TEST_F(UninstallCommand, ListingPlanAndRealRunAgree) {
    const fs::path shared = root_ / "shared";  // others may write here: its links are not followed
    fs::create_directories(shared);
    fs::create_directories(root_ / "elsewhere" / "data");
    fs::create_directory_symlink(root_ / "elsewhere", shared / "link");
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    struct Case {
        const char* what;
        fs::path data_dir;
        fs::path identity;
        std::string refusal;  // empty: removed
    };
    const Case cases[] = {
        {"the home directory", root_, root_ / "etc" / "identity.pem",
         "refusing to remove " + root_.string() + ": it is the home directory"},
        {"above the home directory", root_.parent_path(), root_ / "etc" / "identity.pem",
         "refusing to remove " + root_.parent_path().string() + ": it is a system folder"},
        {"a directory as key", root_ / "data", root_ / "keydir",
         "refusing to remove " + (root_ / "keydir").string() + ": it is a directory, not a file"},
        {"a link that others may change on the way", shared / "link" / "data", root_ / "etc" / "identity.pem",
         "refusing to remove " + (shared / "link" / "data").string() + ": it is reached through the symbolic link " +
             (shared / "link").string() + ", which another user may change"},
        {"a plain data directory", root_ / "data", root_ / "etc" / "identity.pem", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Config cfg = write_config();
        cfg.data_dir = c.data_dir;
        cfg.identity_path = c.identity;
        ASSERT_TRUE(cfg.save(config_path_));
        fs::create_directories(root_ / "data" / "sub");
        fs::create_directories(root_ / "keydir");
        std::ofstream(root_ / "keydir" / "inside") << "kept";
        if (c.identity != root_ / "keydir") std::ofstream(c.identity) << "key";

        for (const auto& [yes, dry_run] : {std::pair{false, false}, {false, true}, {true, true}, {true, false}}) {
            SCOPED_TRACE(std::string(yes ? "--yes " : "") + (dry_run ? "--dry-run" : ""));
            auto r = build_uninstall_report(config_path_, yes, dry_run, dirs());
            if (!c.refusal.empty()) {
                ASSERT_FALSE(r) << *r;
                EXPECT_EQ(r.error().to_string(), "io error: " + c.refusal);
            } else {
                ASSERT_TRUE(r) << r.error().to_string();
            }
            const bool removed = yes && !dry_run && c.refusal.empty();
            EXPECT_EQ(fs::exists(config_path_), !removed);
            EXPECT_EQ(fs::exists(c.data_dir), !removed);
            EXPECT_TRUE(fs::exists(root_ / "keydir" / "inside"));
            EXPECT_TRUE(fs::exists(root_ / "elsewhere" / "data"));
        }
    }
}

// A directory on the way to the data directory is swapped for a link to the directory above the
// home, back and forth, while `uninstall --yes` runs: the walk holds what it opened, so it either
// removes the real data directory or refuses; the home is never touched. The swapping directory is
// the user's own (the link is followed, and judged where it leads) or open to everyone (the link
// is refused).
TEST_F(UninstallCommand, ParentSwappedForALinkNeverReachesTheHome) {
    const fs::path users = root_ / "users";
    const fs::path home = users / "me";
    fs::create_directories(home / "work");
    std::ofstream(home / "work" / "notes") << "precious";
    ostrad::test::ScopedEnv fake_home{"HOME", home.c_str()};
    int removed = 0;
    int refused = 0;  // or failed
    for (const mode_t mode : {0755, 0777}) {
        const fs::path holder = root_ / ("holder" + std::to_string(mode));
        const fs::path parent = holder / "p";
        fs::create_directories(holder);
        ASSERT_EQ(::chmod(holder.c_str(), mode), 0);
        const fs::path aside = holder / "p.real";
        for (int attempt = 0; attempt < 150; ++attempt) {
            fs::create_directories(parent / "me" / "sub");
            std::ofstream(parent / "me" / "sub" / "file") << "daemon data";
            Config cfg = write_config();
            cfg.data_dir = parent / "me";
            ASSERT_TRUE(cfg.save(config_path_));

            std::atomic<bool> stop{false};
            std::atomic<int> cycles{0};
            std::thread swapper([&] {
                while (!stop.load()) {
                    if (::rename(parent.c_str(), aside.c_str()) != 0) break;
                    (void)::symlink(users.c_str(), parent.c_str());
                    (void)::unlink(parent.c_str());
                    (void)::rename(aside.c_str(), parent.c_str());
                    ++cycles;
                }
            });
            while (cycles.load() == 0) std::this_thread::yield();
            auto r = build_uninstall_report(config_path_, true, false, dirs());
            stop = true;
            swapper.join();
            ASSERT_EQ(ostrad::testing::read_file(home / "work" / "notes"), "precious") << "attempt " << attempt;
            ASSERT_TRUE(fs::is_directory(home / "work"));
            // Besides a refusal, a run may fail on the way, or find nothing to remove, when it
            // meets the moment between the two renames.
            if (!r) {
                ++refused;
            } else if (r->find("  \u2022 removed " + cfg.data_dir.string() + "\n") != std::string::npos) {
                ++removed;
            }
            std::error_code ec;
            fs::remove_all(parent, ec);
            fs::remove_all(aside, ec);
        }
    }
    RecordProperty("removed", removed);
    RecordProperty("refused", refused);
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
