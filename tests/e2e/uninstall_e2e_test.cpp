// `ostrad uninstall` where it must refuse, as an operator meets it: mount points in and at the data
// directory (in a mount namespace of the test's own, so that nothing is mounted on the machine),
// and the plan against the real run for "/", the home directories and a system folder.
#include "support/child_process.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace ostrad::test {
namespace {

namespace fs = std::filesystem;
using ostrad::testing::read_file;
using ostrad::testing::write_file;

// A daemon's files for uninstall, all inside one temporary directory: a fake home, a stand-in
// for another user's home (`other`, with a file that must survive), the configuration, the key
// and the data directory.
struct Layout {
    TempDir dir;
    fs::path home = dir / "home";
    fs::path other = dir / "other";
    fs::path config = dir / "etc" / "config.toml";
    fs::path identity = dir / "etc" / "identity.pem";
    fs::path data = dir / "data";

    enum class Data { Own, Home, Given };

    explicit Layout(Data which = Data::Own, const fs::path& given = {}) {
        if (which == Data::Home) data = home;
        if (which == Data::Given) data = given;
        fs::create_directories(home);
        fs::create_directories(other);
        write_file(other / "notes", "precious");
        fs::create_directories(dir / "etc");
        write_file(identity, "key");
        fs::create_directories(dir / "data" / "ws");
        write_file(dir / "data" / "ws" / "file", "daemon data");
        std::ofstream(config) << "mode = \"userspace\"\nrelay_url = \"mock://dev\"\n"
                              << "data_dir = \"" << data.string() << "\"\n"
                              << "identity_path = \"" << identity.string() << "\"\n"
                              << "audit_log_path = \"" << (dir / "data" / "audit.jsonl").string() << "\"\n"
                              << "max_workspaces = 1\nper_ws_cpus = 1\nper_ws_mem_bytes = 1073741824\n";
    }

    // Everything but the directory's own entry kept as it was.
    void expect_untouched() const {
        EXPECT_TRUE(fs::exists(config));
        EXPECT_EQ(read_file(identity), "key");
        EXPECT_EQ(read_file(other / "notes"), "precious");
        EXPECT_EQ(read_file(dir / "data" / "ws" / "file"), "daemon data");
    }
};

// The command that runs a shell script in a mount namespace of its own (private: nothing it mounts
// is seen outside, and it all goes with it), or why this machine cannot.
struct Namespace {
    std::vector<std::string> unshare_args;
    std::string unavailable;
};

Namespace mount_namespace() {
    Namespace ns;
    // Root makes one directly; anyone else as root of a user namespace of their own.
    if (::geteuid() != 0) ns.unshare_args.push_back("--map-root-user");
    for (const char* a : {"--mount", "--propagation", "private"}) ns.unshare_args.push_back(a);
    ProcessOptions probe(ns.unshare_args);
    probe.args.insert(probe.args.end(), {"sh", "-c", "command -v mount >/dev/null && mount -t tmpfs none /mnt"});
    ProcessResult r;
    try {
        r = run_process("unshare", probe);
    } catch (const std::exception& e) {
        ns.unavailable = std::string("unshare cannot be started: ") + e.what();
        return ns;
    }
    if (r.exit_status != 0) ns.unavailable = "no mount namespace here (unshare: " + r.describe() + "): " + r.err;
    return ns;
}

// Mount points at and inside the data directory: the plan and the real run refuse alike, name
// every mount point, and remove nothing, neither behind a mount point nor before the data
// directory.
TEST(UninstallE2E, MountPointsAreNeverCrossed) {
    const Namespace ns = mount_namespace();
    if (!ns.unavailable.empty()) GTEST_SKIP() << ns.unavailable;
    struct Case {
        const char* what;
        std::string setup;       // shell lines run in the namespace first; $DATA, $OTHER are set
        std::string refusal;     // after "refusing to remove $DATA: "; "@" stands for $DATA
        std::string after = "";  // shell lines run in the namespace after the command
        std::string out = "";    // what those print
    };
    const Case cases[] = {
        {"another user's home bind-mounted inside", "mkdir \"$DATA/ws/mnt\"; mount --bind \"$OTHER\" \"$DATA/ws/mnt\"",
         "it holds mount points, which uninstall never crosses: @/ws/mnt; unmount them first"},
        {"two mount points and a file mounted", "mkdir \"$DATA/a\" \"$DATA/b\"; mount -t tmpfs none \"$DATA/a\"; "
                                                "mount --bind \"$OTHER\" \"$DATA/b\"; "
                                                "mount --bind \"$OTHER/notes\" \"$DATA/ws/file\"",
         "it holds mount points, which uninstall never crosses: @/a, @/b, @/ws/file; unmount them first"},
        {"the data directory a tmpfs mount point", "mount -t tmpfs none \"$DATA\"; echo inside > \"$DATA/f\"",
         "it is a mount point; unmount it first", "cat \"$DATA/f\"", "inside\n"},
        {"the data directory a bind mount of a system folder", "mount --bind /usr \"$DATA\"", "it is a system folder"},
    };
    for (const auto& c : cases) {
        for (const char* flag : {"--dry-run", "--yes"}) {
            SCOPED_TRACE(std::string(c.what) + " " + flag);
            const Layout l;
            ProcessOptions options(ns.unshare_args);
            options.args.insert(options.args.end(),
                                {"sh", "-c",
                                 "set -e; " + c.setup + "\nset +e; \"$OSTRAD\" --config \"$CONFIG\" uninstall " + flag +
                                     "; status=$?; " + c.after + "\nexit $status"});
            options.home = l.home;
            options.env["OSTRAD"] = OSTRAD_BIN;
            options.env["CONFIG"] = l.config.string();
            options.env["DATA"] = l.data.string();
            options.env["OTHER"] = l.other.string();
            const auto r = run_process("unshare", options);
            std::string refusal = c.refusal;
            for (std::size_t at; (at = refusal.find('@')) != std::string::npos;) refusal.replace(at, 1, l.data.string());
            EXPECT_EQ(r.exit_status, 1) << r.describe();
            EXPECT_EQ(r.err, "ostrad: io error: refusing to remove " + l.data.string() + ": " + refusal + "\n");
            EXPECT_EQ(r.out, c.out);
            l.expect_untouched();
        }
    }
}

// The plan (`--dry-run`) ends as the real run (`--yes`) does, with the same words: for "/", for
// this user's home, for another account's, for a system folder and for a plain data directory.
// The real runs that must be refused run as an account that owns nothing here (nobody), so that a
// refusal that failed could not remove what matters; that takes root.
TEST(UninstallE2E, PlanAndRealRunAgree) {
    if (::geteuid() != 0) GTEST_SKIP() << "the refused real runs need root, to run them as nobody";
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no account nobody";
    const passwd* root = ::getpwuid(0);
    ASSERT_NE(root, nullptr);
    const std::string root_home = root->pw_dir;
    // A copy of the program that nobody may run, wherever the build lies.
    TempDir bin;
    const fs::path exe = bin / "ostrad";
    fs::copy_file(OSTRAD_BIN, exe);
    ASSERT_EQ(::chmod(bin.path().c_str(), 0755), 0);

    struct Case {
        const char* what;
        Layout::Data data;
        fs::path given;
        std::string refusal;  // empty: removed
    };
    std::vector<Case> cases = {
        {"the file-system root", Layout::Data::Given, "/", "it is the file-system root"},
        {"a system folder", Layout::Data::Given, "/usr", "it is a system folder"},
        {"this user's home", Layout::Data::Home, {}, "it is the home directory"},
        {"a plain data directory", Layout::Data::Own, {}, ""},
    };
    if (fs::is_directory(root_home) && root_home != "/")
        cases.push_back({"another account's home", Layout::Data::Given, root_home, "it is the home directory of root"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Layout l(c.data, c.given);
        // Everything of the layout belongs to nobody, who runs the command.
        ASSERT_EQ(::chmod(l.dir.path().c_str(), 0755), 0);
        for (const auto& e : fs::recursive_directory_iterator(l.dir.path()))
            ASSERT_EQ(::lchown(e.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0) << e.path();
        ASSERT_EQ(::lchown(l.dir.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);

        std::vector<ProcessResult> results;
        for (const char* flag : {"--dry-run", "--yes"}) {
            ProcessOptions options({"--reuid=" + std::to_string(nobody->pw_uid),
                                    "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups", "--", exe.string(),
                                    "--config", l.config.string(), "uninstall", flag});
            options.home = l.home;
            results.push_back(run_process("setpriv", options));
        }
        const auto& plan = results[0];
        const auto& real = results[1];
        if (c.refusal.empty()) {
            EXPECT_EQ(plan.exit_status, 0) << plan.err;
            EXPECT_NE(plan.out.find("  \u2022 would remove " + l.data.string() + "\n"), std::string::npos) << plan.out;
            EXPECT_EQ(real.exit_status, 0) << real.err;
            EXPECT_NE(real.out.find("  \u2022 removed " + l.data.string() + "\n"), std::string::npos) << real.out;
            EXPECT_FALSE(fs::exists(l.data));
        } else {
            const std::string err = "ostrad: io error: refusing to remove " + l.data.string() + ": " + c.refusal + "\n";
            for (const auto* r : {&plan, &real}) {
                EXPECT_EQ(r->exit_status, 1) << r->describe();
                EXPECT_EQ(r->out, "");
                EXPECT_EQ(r->err, err);
            }
            l.expect_untouched();
            EXPECT_TRUE(fs::is_directory(l.data));
        }
    }
}

}  // namespace
}  // namespace ostrad::test
