#include "commands/uninstall.hpp"
#include "commands/config_fixture.hpp"
#include "common/platform.hpp"
#include "support/forked.hpp"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>
#include <utility>

namespace ostrad {
namespace {

class UninstallCommand : public ConfigFixture {};

// ---- children ---------------------------------------------------------------------------------

constexpr uid_t kNobody = 65534;

// What a child process gave back: its texts, or why this machine cannot give what it needs.
struct ChildRun {
    std::vector<std::string> texts;  // none when the child ended before it gave them
    std::string skipped;
    int status = -1;  // its wait status
};

// Runs `body` in a child process (a test process runs no other thread) and gives back the texts
// it returned. With `private_mounts` the child first moves to a mount namespace of its own (root
// only), so that whatever it mounts is seen by nobody else and goes with it. Only a child that
// says why is a skip: one that gave nothing back failed.
ChildRun run_in_child(bool private_mounts, const std::function<std::vector<std::string>()>& body) {
    const ostrad::test::ForkedRun forked = ostrad::test::run_forked([&] {
        std::string out;
        const auto put = [&](std::string_view text) {
            out += std::to_string(text.size()) + "\n";
            out += text;
        };
        if (private_mounts && ::geteuid() != 0) {
            put("skip: a mount namespace of the test's own needs root");
        } else if (private_mounts && ::unshare(CLONE_NEWNS) != 0) {
            put(std::string("skip: no mount namespace here: ") + std::strerror(errno));
        } else if (private_mounts && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            put(std::string("skip: mounts cannot be made private here: ") + std::strerror(errno));
        } else {
            put("ok");
            for (const auto& text : body()) put(text);
        }
        return out;
    });
    ChildRun run;
    run.status = forked.status;
    const std::string& got = forked.out;
    for (std::size_t at = 0; at < got.size();) {
        const std::size_t nl = got.find('\n', at);
        if (nl == std::string::npos) break;
        const std::size_t len = std::stoul(got.substr(at, nl - at));
        run.texts.push_back(got.substr(nl + 1, len));
        at = nl + 1 + len;
    }
    if (!run.texts.empty() && run.texts.front().starts_with("skip: ")) {
        run.skipped = run.texts.front().substr(6);
    } else if (!run.texts.empty()) {
        run.texts.erase(run.texts.begin());
    }
    return run;
}

// Leaves root for nobody (no other group): a refused run that went wrong could not remove what
// root owns. An empty text, or why not.
std::string become_nobody() {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
        return std::string("cannot become nobody: ") + std::strerror(errno);
    return {};
}

// Gives `path` and everything below it to nobody (links as themselves).
void give_to_nobody(const fs::path& path) {
    ASSERT_EQ(::lchown(path.c_str(), kNobody, kNobody), 0) << path;
    if (!fs::is_directory(fs::symlink_status(path))) return;
    for (const auto& e : fs::recursive_directory_iterator(path))
        ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0) << e.path();
}

// The outcome of a report, as one text.
std::string outcome(const expected<std::string, DaemonError>& r) { return r ? "ok:\n" + *r : r.error().to_string(); }

// The listing, the plan and the real run.
struct Mode {
    const char* name;
    bool yes;
    bool dry_run;
};
constexpr Mode kModes[] = {{"listing", false, false}, {"--dry-run", false, true}, {"--yes", true, false}};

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

// A folder of the data directory moved out and back while `uninstall --yes` walks it: the walk
// climbs back from it by "..", which is then the other directory for a moment; the walk notices
// and stops rather than go on there with the names of the folder it came from (which the other
// directory holds too). Nothing outside the data directory is lost.
TEST_F(UninstallCommand, FolderMovedOutDuringTheWalkNeverTurnsTheWalkElsewhere) {
    const fs::path outside = root_ / "outside";
    fs::create_directories(outside);
    const auto name = [](int i) { return "n" + std::to_string(100 + i); };
    for (int i = 0; i < 40; ++i) std::ofstream(outside / name(i)) << "precious";
    int removed = 0;
    int stopped = 0;
    for (int attempt = 0; attempt < 30; ++attempt) {
        Config cfg = write_config();
        const fs::path a = cfg.data_dir / "a";
        fs::path deep = a / "mid";
        for (int level = 0; level < 100; ++level) deep /= "d";
        fs::create_directories(deep);
        for (int i = 0; i < 40; ++i) std::ofstream(a / name(i)) << "daemon data";

        std::atomic<bool> stop{false};
        std::atomic<int> cycles{0};
        std::thread mover([&] {
            while (!stop.load()) {
                if (::rename((a / "mid").c_str(), (outside / "mid").c_str()) != 0) break;
                (void)::rename((outside / "mid").c_str(), (a / "mid").c_str());
                ++cycles;
            }
        });
        while (cycles.load() == 0) std::this_thread::yield();
        auto r = build_uninstall_report(config_path_, true, false, dirs());
        stop = true;
        mover.join();
        for (int i = 0; i < 40; ++i)
            ASSERT_EQ(ostrad::testing::read_file(outside / name(i)), "precious") << "attempt " << attempt;
        r ? ++removed : ++stopped;
        std::error_code ec;
        fs::remove_all(cfg.data_dir, ec);
        fs::remove_all(outside / "mid", ec);
    }
    RecordProperty("removed", removed);
    RecordProperty("stopped", stopped);
}

TEST_F(UninstallCommand, WithoutConfigOffersDefaultDataDir) {
    const fs::path data = dirs().data_dir;
    fs::create_directories(data);
    auto report = build_uninstall_report(config_path_, false, true, dirs());
    ASSERT_TRUE(report);
    EXPECT_NE(report->find("  \u2022 would remove " + data.string() + "\n"), std::string::npos) << *report;
    EXPECT_EQ(report->find("kernel mode"), std::string::npos);
}

// Mount points at and in every item, in a mount namespace of the test's own and all on the file
// system of the test's directory (no device differs): the listing, the plan and the real run refuse
// with the same words and remove nothing, on this kernel, as on kernels without openat2 and the
// mount-root mark (mount ids from file handles, or from /proc), and where nothing can tell. The
// mount points' names that could fake an entry of the list or reach the terminal are quoted. The
// runs are made as nobody, who could not remove the other user's files behind the mounts.
TEST_F(UninstallCommand, MountPointsAreRefusedOnEveryKernel) {
    const std::vector<std::string> hostile = {"plain", "a, b", "c\nostrad: forged", "\x1b]0;t\x07",
                                              "e\u202egnp.exe"};
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> binds;  // from, onto: below the test's directory
        std::string data_dir;
        std::string refusal;  // "@" stands for the test's directory
    };
    std::vector<std::pair<std::string, std::string>> hostile_binds;
    for (const auto& name : hostile) hostile_binds.emplace_back("other", "data/" + name);
    const std::vector<Case> cases = {
        {"a folder of the same file system bind-mounted inside", {{"other", "data/ws/mnt"}}, "data",
         "refusing to remove @/data: it holds mount points, which uninstall never crosses: @/data/ws/mnt; unmount "
         "them first"},
        {"a file bind-mounted inside", {{"other/notes", "data/ws/file"}}, "data",
         "refusing to remove @/data: it holds mount points, which uninstall never crosses: @/data/ws/file; unmount "
         "them first"},
        {"the data directory a bind mount", {{"other", "data"}}, "data",
         "refusing to remove @/data: it is a mount point; unmount it first"},
        {"the data directory a bind-mounted file", {{"other/notes", "datafile"}}, "datafile",
         "refusing to remove @/datafile: it is a mount point; unmount it first"},
        {"the key file bind-mounted", {{"other/notes", "etc/identity.pem"}}, "data",
         "refusing to remove @/etc/identity.pem: it is a mount point; unmount it first"},
        {"the configuration bind-mounted", {{"other/config.toml", "etc/config.toml"}}, "data",
         "refusing to remove @/etc/config.toml: it is a mount point; unmount it first"},
        {"names that would fake entries or reach the terminal", hostile_binds, "data",
         "refusing to remove @/data: it holds mount points, which uninstall never crosses: "
         "\"@/data/\\u{1b}]0;t\\u{7}\", \"@/data/a, b\", \"@/data/c\\nostrad: forged\", "
         "\"@/data/e\\u{202e}gnp.exe\", @/data/plain; unmount them first"},
    };
    struct Checks {
        const char* what;
        unsigned missing;
    };
    const unsigned fast = platform::kMountCheckOpenat2 | platform::kMountCheckRootMark;
    const Checks checks[] = {
        {"every check", 0},
        {"no openat2, no mount mark", fast},
        {"no openat2, no mount mark, no file handles", fast | platform::kMountCheckHandleMountId},
        {"nothing that tells", fast | platform::kMountCheckHandleMountId | platform::kMountCheckProcMountId},
    };
    const auto at = [&](std::string text) {
        for (std::size_t i; (i = text.find('@')) != std::string::npos;) text.replace(i, 1, root_.string());
        return text;
    };
    const std::string cannot_tell =
        at("refusing to remove @/etc/config.toml: this system cannot tell whether @/etc/config.toml is a mount point "
           "(it has neither openat2 nor statx's mount-root mark, and no mount id from name_to_handle_at or "
           "/proc/self/fdinfo), and uninstall never crosses one");
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Config cfg = write_config();
        cfg.data_dir = root_ / c.data_dir;
        ASSERT_TRUE(cfg.save(config_path_));
        std::ofstream(cfg.identity_path) << "key";
        fs::create_directories(root_ / "data" / "ws" / "mnt");
        std::ofstream(root_ / "data" / "ws" / "file") << "daemon data";
        for (const auto& name : hostile) fs::create_directories(root_ / "data" / name);
        std::ofstream(root_ / "datafile") << "daemon data";
        give_to_nobody(root_ / "etc");
        give_to_nobody(root_ / "data");
        give_to_nobody(root_ / "datafile");
        // The other user's: root's, which nobody may not remove.
        fs::create_directories(root_ / "other");
        std::ofstream(root_ / "other" / "notes") << "precious";
        fs::copy_file(config_path_, root_ / "other" / "config.toml", fs::copy_options::overwrite_existing);

        const ChildRun run = run_in_child(true, [&] {
            std::vector<std::string> out;
            for (const auto& [from, onto] : c.binds) {
                if (::mount((root_ / from).c_str(), (root_ / onto).c_str(), nullptr, MS_BIND, nullptr) != 0)
                    return std::vector<std::string>{"mount --bind " + from + " " + onto + ": " + std::strerror(errno)};
            }
            if (auto failed = become_nobody(); !failed.empty()) return std::vector<std::string>{failed};
            for (const auto& check : checks) {
                platform::set_missing_mount_checks_for_testing(check.missing);
                for (const auto& mode : kModes)
                    out.push_back(std::string(check.what) + ", " + mode.name + ": " +
                                  outcome(build_uninstall_report(config_path_, mode.yes, mode.dry_run, dirs())));
            }
            return out;
        });
        if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
        std::vector<std::string> want;
        for (const auto& check : checks) {
            for (const auto& mode : kModes) {
                want.push_back(std::string(check.what) + ", " + mode.name + ": io error: " +
                               (check.missing == checks[3].missing ? cannot_tell : at(c.refusal)));
            }
        }
        EXPECT_EQ(run.texts, want);
        EXPECT_TRUE(fs::exists(config_path_));
        EXPECT_EQ(ostrad::testing::read_file(cfg.identity_path), "key");
        EXPECT_EQ(ostrad::testing::read_file(root_ / "data" / "ws" / "file"), "daemon data");
        EXPECT_EQ(ostrad::testing::read_file(root_ / "datafile"), "daemon data");
        EXPECT_EQ(ostrad::testing::read_file(root_ / "other" / "notes"), "precious");
    }
}

// The key and the configuration are removed only as a regular file or a symbolic link (a link
// that leads nowhere included, and a link to a device as the link): a device, a named pipe or a
// socket in their place is refused alike by the listing, the plan and the real run. Run as
// nobody, with the layout nobody's, so a refusal that went wrong could remove only test files.
TEST_F(UninstallCommand, OnlyFilesAndLinksAreRemovedAsKeyOrConfiguration) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;  // makes the item at the path given
        bool config;                                // else the key
        std::string refusal;                        // after "refusing to remove <item>: "; empty: removed
        fs::path item = {};                         // when not made: the item itself
    };
    const auto device = [](const fs::path& p) { ASSERT_EQ(::mknod(p.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0); };
    const auto fifo = [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); };
    const auto socket = [](const fs::path& p) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        ASSERT_LT(p.native().size(), sizeof addr.sun_path);
        std::strcpy(addr.sun_path, p.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    };
    const auto link_to = [](fs::path target) { return [target](const fs::path& p) { fs::create_symlink(target, p); }; };
    const Case cases[] = {
        {"the key a character device", device, false, "it is a character device, not a regular file or a symbolic link"},
        {"the key /dev/null", nullptr, false, "it is a character device, not a regular file or a symbolic link",
         "/dev/null"},
        {"the key a named pipe", fifo, false, "it is a named pipe, not a regular file or a symbolic link"},
        {"the key a socket", socket, false, "it is a socket, not a regular file or a symbolic link"},
        {"the configuration a named pipe", fifo, true, "it is a named pipe, not a regular file or a symbolic link"},
        {"the configuration /dev/null", nullptr, true,
         "it is a character device, not a regular file or a symbolic link", "/dev/null"},
        {"the key a link that leads nowhere", link_to("missing"), false, ""},
        {"the key a link to a device", link_to("/dev/null"), false, ""},
    };
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Config cfg = write_config();
        cfg.data_dir = root_ / "etc" / "data";  // in a folder of nobody's
        fs::path config = config_path_;
        if (c.config) config = c.item.empty() ? root_ / "etc" / "special" : c.item;
        if (!c.config) cfg.identity_path = c.item.empty() ? root_ / "etc" / "special" : c.item;
        ASSERT_TRUE(cfg.save(config_path_));
        fs::create_directories(cfg.data_dir / "ws");
        std::ofstream(cfg.data_dir / "ws" / "file") << "daemon data";
        const fs::path item = c.config ? config : cfg.identity_path;
        if (c.make) c.make(item);
        give_to_nobody(root_ / "etc");

        const ChildRun run = run_in_child(false, [&] {
            if (auto failed = become_nobody(); !failed.empty()) return std::vector<std::string>{failed};
            std::vector<std::string> out;
            for (const auto& mode : kModes)
                out.push_back(outcome(build_uninstall_report(config, mode.yes, mode.dry_run, dirs())));
            return out;
        });
        ASSERT_EQ(run.skipped, "");
        ASSERT_EQ(run.texts.size(), 3u) << ::testing::PrintToString(run.texts);
        if (!c.refusal.empty()) {
            for (const auto& text : run.texts)
                EXPECT_EQ(text, "io error: refusing to remove " + item.string() + ": " + c.refusal);
            EXPECT_TRUE(fs::exists(fs::symlink_status(item)));
            EXPECT_EQ(ostrad::testing::read_file(cfg.data_dir / "ws" / "file"), "daemon data");
        } else {
            EXPECT_NE(run.texts[0].find("  \u2022 skipped " + item.string() + " (pass --yes"), std::string::npos)
                << run.texts[0];
            EXPECT_NE(run.texts[1].find("  \u2022 would remove " + item.string() + "\n"), std::string::npos)
                << run.texts[1];
            EXPECT_NE(run.texts[2].find("  \u2022 removed " + item.string() + "\n"), std::string::npos) << run.texts[2];
            EXPECT_FALSE(fs::exists(fs::symlink_status(item)));
            EXPECT_FALSE(fs::exists(cfg.data_dir));
        }
        EXPECT_TRUE(fs::exists(fs::symlink_status("/dev/null")));
        // Only what the case made goes: never a real device of this machine.
        std::error_code ec;
        if (c.make) fs::remove(item, ec);
        fs::remove(config_path_, ec);
    }
}

// Where the kernel has neither openat2 nor the mount-root mark, the mount ids tell the plain tree
// apart from a mount point (tests with mounts: MountPointsAreRefusedOnEveryKernel): nothing is
// refused, and the tree goes.
TEST_F(UninstallCommand, OlderKernelsRemoveAPlainTree) {
    struct Restore {
        ~Restore() { platform::set_missing_mount_checks_for_testing(0); }
    } restore;
    const unsigned old_kernel = platform::kMountCheckOpenat2 | platform::kMountCheckRootMark;
    for (const unsigned missing : {old_kernel, old_kernel | platform::kMountCheckHandleMountId}) {
        SCOPED_TRACE("missing checks " + std::to_string(missing));
        platform::set_missing_mount_checks_for_testing(missing);
        const Config cfg = write_config();
        std::ofstream(cfg.identity_path) << "key";
        fs::create_directories(cfg.data_dir / "ws" / "deep" / "er");
        std::ofstream(cfg.data_dir / "ws" / "deep" / "file") << "daemon data";
        fs::create_symlink("/etc", cfg.data_dir / "ws" / "link");
        auto dry = build_uninstall_report(config_path_, false, true, dirs());
        ASSERT_TRUE(dry) << dry.error().to_string();
        EXPECT_NE(dry->find("  \u2022 would remove " + cfg.data_dir.string() + "\n"), std::string::npos) << *dry;
        auto real = build_uninstall_report(config_path_, true, false, dirs());
        ASSERT_TRUE(real) << real.error().to_string();
        EXPECT_FALSE(fs::exists(config_path_) || fs::exists(cfg.identity_path) || fs::exists(cfg.data_dir));
    }
}

// A data directory inside the system's folders is refused by where it lies, not by a list: every
// folder inside /usr (but /usr/local), /etc, /bin, /lib*, /dev and the like, however reached,
// and /var's own folders; what lies below /usr/local, /opt and /var/lib/<name> stays allowed.
// Judged only, never removed; the allowed folders are made on tmpfs mounts over /usr/local, /opt
// and /var/lib in a mount namespace of the test's own (where the refused ones are judged again).
TEST_F(UninstallCommand, DataDirInsideSystemFoldersIsRefusedByARule) {
    // The first folder inside `dir` that neither is nor holds a system folder by name or an
    // account's home (each refused for that), or empty.
    std::vector<std::string> named = {"/usr/bin", "/usr/sbin", "/usr/lib", "/usr/libexec", "/usr/local",
                                      "/usr/share", "/var/lib", "/var/log", "/var/db", "/var/tmp"};
    ::setpwent();
    while (const passwd* pw = ::getpwent()) named.emplace_back(pw->pw_dir);
    ::endpwent();
    const auto plain_folder = [&](const fs::path& dir) {
        const std::string p = dir.string();
        return fs::is_directory(fs::symlink_status(dir)) && std::none_of(named.begin(), named.end(), [&](const std::string& n) {
                   return n == p || n.starts_with(p + "/");
               });
    };
    const auto first_folder = [&](const fs::path& dir) {
        std::vector<fs::path> found;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec)) {
            if (plain_folder(e.path())) found.push_back(e.path());
        }
        std::sort(found.begin(), found.end());
        return found.empty() ? fs::path() : found.front();
    };
    fs::create_directory_symlink("/etc", root_ / "etclink");
    const fs::path bin_sh = fs::is_symlink("/bin") ? "usr" : "bin";
    struct Case {
        fs::path path;
        std::string why;  // empty: allowed
    };
    std::vector<Case> cases = {
        {"/usr/lib/..", "it is a system folder"},
        {"/usr/local", "it is a system folder"},
        {"/var/lib", "it is a system folder"},
        {"/usr/local/ostrad/data", ""},
        {"/usr/local/lib", ""},
        {"/opt/ostrad", ""},
        {"/var/lib/ostrad", ""},
        {"/var/lib/ostrad/data", ""},
        {"/bin/sh", "it is inside the system folder /" + bin_sh.string()},
    };
    const std::pair<fs::path, std::string> inside[] = {
        {"/usr/include", "it is inside the system folder /usr"},
        {"/usr/lib/x86_64-linux-gnu", "it is inside the system folder /usr"},
        {"/etc/ssh", "it is inside the system folder /etc"},
        {"/var/spool", "it is a system folder"},
        {first_folder("/usr"), "it is inside the system folder /usr"},
        {first_folder("/usr/lib"), "it is inside the system folder /usr"},
        {first_folder("/usr/share"), "it is inside the system folder /usr"},
        {first_folder("/etc"), "it is inside the system folder /etc"},
        {first_folder("/dev"), "it is inside the system folder /dev"},
        {first_folder("/var"), "it is a system folder"},
    };
    for (const auto& [path, why] : inside) {
        if (path.empty() || !plain_folder(path)) continue;
        cases.push_back({path, why});
        if (path.parent_path() == "/etc") cases.push_back({root_ / "etclink" / path.filename(), why});
    }
    // Refused: judged here, where they are.
    for (const auto& c : cases) {
        if (c.why.empty()) continue;
        SCOPED_TRACE(c.path.string());
        EXPECT_EQ(removal_refusal(c.path), "refusing to remove " + c.path.string() + ": " + c.why);
    }
    // Allowed: on the tmpfs mounts of a namespace of the test's own.
    const ChildRun run = run_in_child(true, [&] {
        for (const char* dir : {"/usr/local", "/opt", "/var/lib"}) {
            if (::mount("none", dir, "tmpfs", 0, nullptr) != 0)
                return std::vector<std::string>{std::string("mount tmpfs on ") + dir + ": " + std::strerror(errno)};
        }
        for (const char* dir : {"/usr/local/ostrad/data", "/usr/local/lib", "/opt/ostrad", "/var/lib/ostrad/data"})
            fs::create_directories(dir);
        std::vector<std::string> out;
        for (const auto& c : cases) out.push_back(removal_refusal(c.path).value_or(""));
        return out;
    });
    if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
    ASSERT_EQ(run.texts.size(), cases.size()) << ::testing::PrintToString(run.texts);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].path.string());
        const std::string want = cases[i].why.empty() ? "" : "refusing to remove " + cases[i].path.string() + ": " + cases[i].why;
        EXPECT_EQ(run.texts[i], want);
    }
}

// Every path uninstall prints reaches the terminal with its control and format characters escaped,
// wherever it came from (the configuration, HOME): one line stays one line.
TEST_F(UninstallCommand, PathsOnTheTerminalAreEscaped) {
    const std::string hostile = "x\nostrad: forged\x1b]0;t\x07\u202egnp";
    const std::string escaped = "x\\u{a}ostrad: forged\\u{1b}]0;t\\u{7}\\u{202e}gnp";
    const fs::path home = root_ / ("home" + hostile);
    fs::create_directories(home);
    ostrad::test::ScopedEnv fake_home{"HOME", home.c_str()};
    Config cfg = write_config();
    cfg.data_dir = home;
    const fs::path config = root_ / ("config" + hostile);
    ASSERT_TRUE(cfg.save(config));
    auto refused = build_uninstall_report(config, true, false, dirs());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "io error: refusing to remove " + root_.string() + "/home" + escaped + ": it is the home directory");

    cfg.data_dir = root_ / ("data" + hostile);
    fs::create_directories(cfg.data_dir);
    ASSERT_TRUE(cfg.save(config));
    const std::string shown_config = root_.string() + "/config" + escaped;
    const std::string shown_data = root_.string() + "/data" + escaped;
    for (const auto& mode : kModes) {
        SCOPED_TRACE(mode.name);
        auto r = build_uninstall_report(config, mode.yes, mode.dry_run, dirs());
        ASSERT_TRUE(r) << r.error().to_string();
        const std::string verb = mode.yes ? "removed " : mode.dry_run ? "would remove " : "skipped ";
        const std::string rest = mode.yes || mode.dry_run ? "\n" : " (pass --yes to remove, or --dry-run to preview)\n";
        EXPECT_NE(r->find("  \u2022 " + verb + shown_config + rest), std::string::npos) << *r;
        EXPECT_NE(r->find("  \u2022 " + verb + shown_data + rest), std::string::npos) << *r;
        EXPECT_EQ(r->find('\x1b'), std::string::npos);
        EXPECT_EQ(std::count(r->begin(), r->end(), '\n'), mode.yes ? 5 : 4);
    }
    EXPECT_FALSE(fs::exists(config));
    EXPECT_FALSE(fs::exists(cfg.data_dir));
}

}  // namespace
}  // namespace ostrad
