// `ostrad uninstall` as an operator meets it: mount points in and at every item (in a mount
// namespace of the test's own, so that nothing is mounted on the machine), the plan against the
// real run for "/", the home directories, a system folder and a folder above that only lets
// search, and a data directory deeper than any descriptor limit.
#include "support/child_process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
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

// A text as a TOML basic string: quotes, backslashes and control characters escaped.
std::string toml_string(const std::string& text) {
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04X", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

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

    // `given`: the data directory for Data::Given, below the directory when relative.
    explicit Layout(Data which = Data::Own, const fs::path& given = {}) {
        if (which == Data::Home) data = home;
        if (which == Data::Given) data = given.is_absolute() ? given : dir / given;
        fs::create_directories(home);
        fs::create_directories(other);
        write_file(other / "notes", "precious");
        fs::create_directories(dir / "etc");
        write_file(identity, "key");
        fs::create_directories(dir / "data" / "ws");
        write_file(dir / "data" / "ws" / "file", "daemon data");
        std::ofstream(config) << "mode = \"userspace\"\nrelay_url = \"mock://dev\"\n"
                              << "data_dir = " << toml_string(data.string()) << "\n"
                              << "identity_path = " << toml_string(identity.string()) << "\n"
                              << "audit_log_path = " << toml_string((dir / "data" / "audit.jsonl").string()) << "\n"
                              << "max_workspaces = 1\nper_ws_cpus = 1\nper_ws_mem_bytes = 1073741824\n";
        fs::copy_file(config, other / "config.toml");
    }

    // Everything but the directory's own entry kept as it was.
    void expect_untouched() const {
        EXPECT_TRUE(fs::exists(config));
        EXPECT_EQ(read_file(identity), "key");
        EXPECT_EQ(read_file(other / "notes"), "precious");
        EXPECT_EQ(read_file(dir / "data" / "ws" / "file"), "daemon data");
    }
};

// The account nobody, and a copy of the program that it may run wherever the build lies; empty
// `skip` unless this machine cannot give them (root is needed).
struct Nobody {
    uid_t uid = 0;
    gid_t gid = 0;
    TempDir bin;
    fs::path exe;
    std::string skip;

    Nobody() {
        if (::geteuid() != 0) {
            skip = "running as another user needs root";
            return;
        }
        const passwd* nobody = ::getpwnam("nobody");
        if (nobody == nullptr) {
            skip = "no account nobody";
            return;
        }
        uid = nobody->pw_uid;
        gid = nobody->pw_gid;
        exe = bin / "ostrad";
        fs::copy_file(OSTRAD_BIN, exe);
        if (::chmod(bin.path().c_str(), 0755) != 0) skip = "cannot open the program's folder to nobody";
    }

    // The arguments of setpriv that run the program as nobody, before the program's own.
    std::vector<std::string> setpriv() const {
        return {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid), "--clear-groups", "--", exe.string()};
    }

    // Gives `path` and everything below it to nobody (links as themselves).
    void give(const fs::path& path) const {
        ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
        for (const auto& e : fs::recursive_directory_iterator(path))
            ASSERT_EQ(::lchown(e.path().c_str(), uid, gid), 0) << e.path();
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

// Mount points at and in every item: the listing, the plan and the real run refuse alike with the
// same words, name every mount point (quoted where its name could fake another or reach the
// terminal), and remove nothing, neither behind a mount point nor before the item refused. Run as
// nobody, who owns the daemon's files here but not the other user's behind the mounts.
TEST(UninstallE2E, MountPointsAreNeverCrossed) {
    const Namespace ns = mount_namespace();
    if (!ns.unavailable.empty()) GTEST_SKIP() << ns.unavailable;
    const Nobody nobody;
    if (!nobody.skip.empty()) GTEST_SKIP() << nobody.skip;
    const std::string hostile = "data\x1b]0;t\x07\nostrad: forged\u202e";
    struct Case {
        const char* what;
        std::string setup;      // shell lines run in the namespace first; $DIR, $DATA, $CONFIG, $KEY, $OTHER are set
        std::string refusal;    // after "refusing to remove "; "@" stands for $DIR
        fs::path data = {};     // the data directory below $DIR, when not "data"
        std::string after = "";  // shell lines run in the namespace after the command
        std::string out = "";    // what those print
    };
    const Case cases[] = {
        {"another user's home bind-mounted inside", "mkdir \"$DATA/ws/mnt\"; mount --bind \"$OTHER\" \"$DATA/ws/mnt\"",
         "@/data: it holds mount points, which uninstall never crosses: @/data/ws/mnt; unmount them first"},
        {"two mount points and a file mounted", "mkdir \"$DATA/a\" \"$DATA/b\"; mount -t tmpfs none \"$DATA/a\"; "
                                                "mount --bind \"$OTHER\" \"$DATA/b\"; "
                                                "mount --bind \"$OTHER/notes\" \"$DATA/ws/file\"",
         "@/data: it holds mount points, which uninstall never crosses: @/data/a, @/data/b, @/data/ws/file; unmount "
         "them first"},
        {"the data directory a tmpfs mount point", "mount -t tmpfs none \"$DATA\"; echo inside > \"$DATA/f\"",
         "@/data: it is a mount point; unmount it first", {}, "cat \"$DATA/f\"", "inside\n"},
        {"the data directory a bind mount of a system folder", "mount --bind /usr \"$DATA\"",
         "@/data: it is a system folder"},
        {"the configuration bind-mounted", "mount --bind \"$OTHER/config.toml\" \"$CONFIG\"",
         "@/etc/config.toml: it is a mount point; unmount it first"},
        {"the key file bind-mounted", "mount --bind \"$OTHER/notes\" \"$KEY\"",
         "@/etc/identity.pem: it is a mount point; unmount it first"},
        {"the data directory a bind-mounted file", "echo data > \"$DATA\"; mount --bind \"$OTHER/notes\" \"$DATA\"",
         "@/datafile: it is a mount point; unmount it first", "datafile"},
        {"mount points whose names would fake entries or reach the terminal",
         "for n in 'a, b' \"$(printf 'c\\nostrad: forged')\" \"$(printf '\\033]0;t\\007')\" "
         "\"$(printf 'e\\342\\200\\256gnp.exe')\"; do mkdir \"$DATA/$n\"; mount --bind \"$OTHER\" \"$DATA/$n\"; done",
         "@/data: it holds mount points, which uninstall never crosses: \"@/data/\\u{1b}]0;t\\u{7}\", \"@/data/a, b\", "
         "\"@/data/c\\nostrad: forged\", \"@/data/e\\u{202e}gnp.exe\"; unmount them first"},
        {"a data directory whose name holds terminal controls, a mount point",
         "mkdir \"$DATA\"; mount -t tmpfs none \"$DATA\"",
         "@/data\\u{1b}]0;t\\u{7}\\u{a}ostrad: forged\\u{202e}: it is a mount point; unmount it first", hostile},
    };
    for (const auto& c : cases) {
        for (const char* flag : {"", "--dry-run", "--yes"}) {
            SCOPED_TRACE(std::string(c.what) + " " + flag);
            const Layout l(c.data.empty() ? Layout::Data::Own : Layout::Data::Given, c.data);
            nobody.give(l.dir / "etc");
            nobody.give(l.dir / "data");
            nobody.give(l.home);
            ASSERT_EQ(::chmod(l.dir.path().c_str(), 0755), 0);
            std::vector<std::string> run_as_nobody = nobody.setpriv();
            std::string command = "setpriv";
            for (const auto& a : run_as_nobody) command += " '" + a + "'";
            ProcessOptions options(ns.unshare_args);
            options.args.insert(options.args.end(),
                                {"sh", "-c",
                                 "set -e; " + c.setup + "\nset +e; " + command +
                                     " --config \"$CONFIG\" uninstall $FLAG; status=$?; " + c.after + "\nexit $status"});
            options.home = l.home;
            options.env["DIR"] = l.dir.path().string();
            options.env["CONFIG"] = l.config.string();
            options.env["KEY"] = l.identity.string();
            options.env["DATA"] = l.data.string();
            options.env["OTHER"] = l.other.string();
            options.env["FLAG"] = flag;
            const auto r = run_process("unshare", options);
            std::string refusal = c.refusal;
            for (std::size_t at; (at = refusal.find('@')) != std::string::npos;)
                refusal.replace(at, 1, l.dir.path().string());
            EXPECT_EQ(r.exit_status, 1) << r.describe();
            EXPECT_EQ(r.err, "ostrad: io error: refusing to remove " + refusal + "\n");
            EXPECT_EQ(r.out, c.out);
            l.expect_untouched();
        }
    }
}

// The listing and the plan (`--dry-run`) end as the real run (`--yes`) does, with the same words:
// for "/", for this user's home, for another account's, for a system folder and for a folder
// inside one, for a plain data directory, and for one below a folder that lets others search it
// but not read it (a shared host's /home), which takes no more than `rm -r` does. The runs are
// made as an account that owns nothing but the daemon's files here (nobody), so that a refusal that
// failed could not remove what matters; that takes root.
TEST(UninstallE2E, ListingPlanAndRealRunAgree) {
    const Nobody nobody;
    if (!nobody.skip.empty()) GTEST_SKIP() << nobody.skip;
    const passwd* root = ::getpwuid(0);
    ASSERT_NE(root, nullptr);
    const std::string root_home = root->pw_dir;

    struct Case {
        const char* what;
        Layout::Data data;
        fs::path given;
        std::string refusal;   // empty: removed
        mode_t dir_mode = 0755;  // of the layout's own folder, root's
    };
    std::vector<Case> cases = {
        {"the file-system root", Layout::Data::Given, "/", "it is the file-system root"},
        {"a system folder", Layout::Data::Given, "/usr", "it is a system folder"},
        {"a folder inside a system folder", Layout::Data::Given, "/usr/share/doc",
         "it is inside the system folder /usr"},
        {"this user's home", Layout::Data::Home, {}, "it is the home directory"},
        {"a plain data directory", Layout::Data::Own, {}, ""},
        {"a plain data directory below a folder that only lets search", Layout::Data::Given, "home/data", "", 0711},
    };
    if (fs::is_directory(root_home) && root_home != "/")
        cases.push_back({"another account's home", Layout::Data::Given, root_home, "it is the home directory of root"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.given == "/usr/share/doc" && !fs::is_directory(c.given)) continue;
        const Layout l(c.data, c.given);
        if (c.given.is_relative()) {
            fs::create_directories(l.data / "ws");
            write_file(l.data / "ws" / "file", "daemon data");
        }
        // Everything of the layout belongs to nobody, who runs the command; but for a folder that
        // lets search only, its own folder, which stays root's.
        ASSERT_EQ(::chmod(l.dir.path().c_str(), c.dir_mode), 0);
        if (c.dir_mode == 0755) {
            nobody.give(l.dir.path());
        } else {
            for (const auto& e : fs::directory_iterator(l.dir.path())) nobody.give(e.path());
        }

        std::vector<ProcessResult> results;
        for (const char* flag : {"", "--dry-run", "--yes"}) {
            ProcessOptions options(nobody.setpriv());
            options.args.insert(options.args.end(), {"--config", l.config.string(), "uninstall"});
            if (flag[0] != '\0') options.args.emplace_back(flag);
            options.home = l.home;
            results.push_back(run_process("setpriv", options));
        }
        const auto& listing = results[0];
        const auto& plan = results[1];
        const auto& real = results[2];
        if (c.refusal.empty()) {
            EXPECT_EQ(listing.exit_status, 0) << listing.err;
            EXPECT_NE(listing.out.find("  \u2022 skipped " + l.data.string() + " (pass --yes"), std::string::npos)
                << listing.out;
            EXPECT_EQ(plan.exit_status, 0) << plan.err;
            EXPECT_NE(plan.out.find("  \u2022 would remove " + l.data.string() + "\n"), std::string::npos) << plan.out;
            EXPECT_EQ(real.exit_status, 0) << real.err;
            EXPECT_NE(real.out.find("  \u2022 removed " + l.data.string() + "\n"), std::string::npos) << real.out;
            EXPECT_FALSE(fs::exists(l.data));
            EXPECT_FALSE(fs::exists(l.config));
            EXPECT_FALSE(fs::exists(l.identity));
        } else {
            const std::string err = "ostrad: io error: refusing to remove " + l.data.string() + ": " + c.refusal + "\n";
            for (const auto* r : {&listing, &plan, &real}) {
                EXPECT_EQ(r->exit_status, 1) << r->describe();
                EXPECT_EQ(r->out, "");
                EXPECT_EQ(r->err, err);
            }
            l.expect_untouched();
            EXPECT_TRUE(fs::is_directory(l.data));
        }
    }
}

// A data directory 12,000 folders deep, with a link out of it half-way, is judged and removed as
// `rm -rf` would remove it, by a process allowed 32 descriptors and a 1 MiB stack; the link is
// removed as a link.
TEST(UninstallE2E, AnyDepthWithFewDescriptors) {
    constexpr int kDepth = 12000;
    const Layout l;
    // `rm -rf` removes what a failed run leaves, at any depth (TempDir's removal goes by paths).
    struct Cleanup {
        fs::path dir;
        ~Cleanup() { (void)run_process("rm", ProcessOptions({"-rf", "--", (dir / "data").string()})); }
    } cleanup{l.dir.path()};
    int fd = ::open(l.data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int level = 0; level < kDepth; ++level) {
        if (level == kDepth / 2) ASSERT_EQ(::symlinkat(l.other.c_str(), fd, "escape"), 0);
        ASSERT_EQ(::mkdirat(fd, "d", 0755), 0) << level;
        const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        ASSERT_GE(next, 0) << level;
        fd = next;
    }
    const int file = ::openat(fd, "bottom", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    ::close(file);
    ::close(fd);

    for (const char* flag : {"", "--dry-run", "--yes"}) {
        SCOPED_TRACE(flag);
        ProcessOptions options({"-c", "ulimit -n 32 && ulimit -s 1024 && exec \"$OSTRAD\" --config \"$CONFIG\" uninstall $FLAG"});
        options.home = l.home;
        options.env["OSTRAD"] = OSTRAD_BIN;
        options.env["CONFIG"] = l.config.string();
        options.env["FLAG"] = flag;
        const auto r = run_process("sh", options);
        EXPECT_EQ(r.exit_status, 0) << r.describe() << ": " << r.err;
        EXPECT_EQ(r.err, "");
        const std::string line = std::string(flag) == "--yes"        ? "  \u2022 removed " + l.data.string() + "\n"
                                 : std::string(flag) == "--dry-run" ? "  \u2022 would remove " + l.data.string() + "\n"
                                                                    : "  \u2022 skipped " + l.data.string() + " (pass";
        EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
    }
    EXPECT_FALSE(fs::exists(l.data));
    EXPECT_EQ(read_file(l.other / "notes"), "precious");
}

}  // namespace
}  // namespace ostrad::test
