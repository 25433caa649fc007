/*
 * Tests how Config is read, checked and written. Config::load reads a regular UTF-8 file, parses
 * TOML, fills defaults for optional keys and then runs validate. It reports the first error in
 * file order with its line and column, and escapes control and format characters in the text it
 * shows. validate checks fields in a fixed order, and all emptiness checks come before the NUL
 * checks. save writes a fixed layout that loads back equal, refuses unserializable records before
 * touching the disk, rewrites an existing file in place keeping its mode, and adds a root hint to
 * permission errors.
 */
#include "host/config.hpp"

#include "support/forked.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace ostrad {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The smallest file that loads; valid_config builds the same record so tests can compare with
// operator==.
constexpr std::string_view kRequiredKeys =
    "mode = \"userspace\"\n"
    "relay_url = \"wss://relay.test\"\n"
    "data_dir = \"/var/ostrad\"\n"
    "identity_path = \"/var/ostrad/identity.pem\"\n"
    "audit_log_path = \"/var/ostrad/audit.jsonl\"\n"
    "max_workspaces = 4\n"
    "per_ws_cpus = 2\n"
    "per_ws_mem_bytes = 4294967296\n";

Config valid_config() {
    Config c;
    c.mode = IsolationMode::Userspace;
    c.relay_url = "wss://relay.test";
    c.data_dir = "/var/ostrad";
    c.identity_path = "/var/ostrad/identity.pem";
    c.audit_log_path = "/var/ostrad/audit.jsonl";
    c.max_workspaces = 4;
    c.per_ws_cpus = 2;
    c.per_ws_mem_bytes = 4294967296;
    return c;
}

// Loads `text` from a file and returns the error's display, or "" on success.
std::string load_error(const TempDir& dir, std::string_view text) {
    // Every call overwrites the same config.toml, so cases do not leak into each other.
    const auto path = dir / "config.toml";
    write_file(path, text);
    auto c = Config::load(path);
    return c ? std::string() : c.error().to_string();
}

// Only the required keys are given, so every other field shown here comes from the defaults: two
// URLs, dev off, auto_update on, a 15-second heartbeat, a 21600-second update check, and no org or
// daemon_id.
TEST(ConfigLoad, RequiredKeysOnlyGiveTheDefaults) {
    TempDir dir;
    const auto path = dir / "config.toml";
    write_file(path, kRequiredKeys);
    auto c = Config::load(path);
    ASSERT_TRUE(c) << c.error().to_string();
    EXPECT_EQ(*c, valid_config());
    EXPECT_EQ(c->control_plane_url, "https://api.corvane.example");
    EXPECT_EQ(c->update_manifest_url, "https://dl.corvane.example/manifest.json");
    EXPECT_FALSE(c->dev);
    EXPECT_TRUE(c->auto_update);
    EXPECT_EQ(c->heartbeat_interval_secs, 15u);
    EXPECT_EQ(c->update_check_interval_secs, 21600u);
    EXPECT_FALSE(c->org);
    EXPECT_FALSE(c->daemon_id);
    EXPECT_EQ(c->per_ws_mem_bytes, 4294967296u);
}

TEST(ConfigLoad, ParseErrors) {
    TempDir dir;
    const std::string prefix = "config error: parse " + (dir / "config.toml").string() + ": TOML parse error at line ";
    const std::string req(kRequiredKeys);
    // The required keys without the named ones.
    const auto without = [&](std::initializer_list<std::string_view> keys) {
        std::string out;
        std::size_t pos = 0;
        while (pos < req.size()) {
            const std::size_t nl = req.find('\n', pos);
            // Every line of req ends in '\n', so nl is never npos, and nl - pos + 1 keeps the
            // newline on the copied line.
            const std::string line = req.substr(pos, nl - pos + 1);
            bool drop = false;
            for (auto key : keys) drop = drop || line.starts_with(std::string(key) + " =");
            if (!drop) out += line;
            pos = nl + 1;
        }
        return out;
    };
    struct Case { std::string text; std::string error; };
    const std::vector<Case> cases = {
        {"", "1, column 1: missing field `mode`"},
        {"# only a comment\nunknown = 1\n", "1, column 1: missing field `mode`"},
        {without({"data_dir", "relay_url"}), "1, column 1: missing field `relay_url`"},
        {without({"per_ws_mem_bytes"}), "1, column 1: missing field `per_ws_mem_bytes`"},
        {req + "org = \"  \\t \"\n", "9, column 7: invalid identifier: empty org id"},
        {"mode = \"Kernel\"\n", "1, column 8: unknown variant `Kernel`, expected `userspace` or `kernel`"},
        {"mode = \" kernel\"\n", "1, column 8: unknown variant ` kernel`, expected `userspace` or `kernel`"},
        {"mode = \"\\u001b]0;t\\u0007\\n\\u202e\"\n",
         "1, column 8: unknown variant `\\u{1b}]0;t\\u{7}\\u{a}\\u{202e}`, expected `userspace` or `kernel`"},
        {"mode = 1\n", "1, column 8: invalid type: integer `1`, expected a string"},
        {req + "dev = \"yes\"\n", "9, column 7: invalid type: string \"yes\", expected a boolean"},
        {req + "heartbeat_interval_secs = -1\n", "9, column 27: invalid value: integer `-1`, expected u64"},
        {"max_workspaces = 4294967296\n", "1, column 18: invalid value: integer `4294967296`, expected u32"},
        {"per_ws_cpus = 1.5\n", "1, column 15: invalid type: floating point `1.5`, expected u32"},
        {req + "daemon_id = \"not-a-uuid\"\n", "9, column 13: UUID parsing failed: "},
        // File order decides, not key order: per_ws_cpus comes first in the file.
        {"per_ws_cpus = -1\nmax_workspaces = \"x\"\n", "1, column 15: invalid value: integer `-1`, expected u32"},
        {"relay_url = \"a\"\nrelay_url = \"b\"\n", "2, column "},
        {"mode = \"userspace\"\n[mode]\n", "2, column "},
    };
    for (const auto& c : cases) {
        const std::string err = load_error(dir, c.text);
        // Cases ending in ": " or "column " have a tail that varies, so only their prefix is
        // compared.
        if (c.error.ends_with(": ") || c.error.ends_with("column ")) {
            EXPECT_TRUE(err.starts_with(prefix + c.error)) << c.text << "\n got: " << err;
        } else {
            EXPECT_EQ(err, prefix + c.error) << c.text;
        }
    }
}

// Read failures name the path as given, with its control and format characters escaped.
// Directories, FIFOs and devices are refused as not regular files, and content that is not UTF-8
// fails at the read stage, before TOML parsing.
TEST(ConfigLoad, ReadErrors) {
    TempDir dir;
    const auto missing = dir / "missing.toml";
    auto r = Config::load(missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), DaemonError::Kind::Config);
    EXPECT_EQ(r.error().to_string(),
              "config error: read " + missing.string() + ": No such file or directory (os error 2)");

    // The path as given, shown as every terminal text is (it reaches one through the error line).
    r = Config::load(dir / "a\x1b]0;t\x07\nb\u202e\xff.toml");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "config error: read " + dir.path().string() +
                                         "/a\\u{1b}]0;t\\u{7}\\u{a}b\\u{202e}\xef\xbf\xbd.toml: No such file or "
                                         "directory (os error 2)");

    r = Config::load(dir.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "config error: read " + dir.path().string() + ": Is a directory (os error 21)");

    // The org value ends in a lone high byte, which is not valid UTF-8, so the message is a read
    // error rather than a TOML position.
    EXPECT_EQ(load_error(dir, std::string(kRequiredKeys) + "org = \"caf\xe9\"\n"),
              "config error: read " + (dir / "config.toml").string() + ": stream did not contain valid UTF-8");

    // Nothing but a regular file is read, and nothing waits: a FIFO with no writer (which would
    // hold the open, and then the read, for good) and a device fail at once.
    const auto fifo = dir / "fifo.toml";
    // Nothing ever opens this FIFO for writing. A plain blocking open would wait, which is why
    // load must refuse it by file type.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::filesystem::path& odd : {fifo, std::filesystem::path("/dev/null")}) {
        r = Config::load(odd);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "config error: read " + odd.string() + ": not a regular file");
    }
}

TEST(ConfigLoad, ValidationRunsAfterParsing) {
    TempDir dir;
    std::string text(kRequiredKeys);
    text.replace(text.find("wss://relay.test"), 16, "https://relay.test");
    EXPECT_EQ(load_error(dir, text), "config error: relay_url must be ws://, wss://, or mock://, got https://relay.test");
}

TEST(ConfigValidate, ChecksInOrder) {
    struct Case { const char* name; void (*change)(Config&); std::string error; };
    const std::vector<Case> cases = {
        {"blank relay", [](Config& c) { c.relay_url = " \t\u3000"; }, "relay_url must not be empty"},
        {"leading blank relay", [](Config& c) { c.relay_url = " wss://x"; }, "relay_url must be ws://, wss://, or mock://, got  wss://x"},
        {"upper-case scheme", [](Config& c) { c.relay_url = "WSS://x"; }, "relay_url must be ws://, wss://, or mock://, got WSS://x"},
        {"bare ws scheme", [](Config& c) { c.relay_url = "ws://"; }, ""},
        {"mock relay", [](Config& c) { c.relay_url = "mock://"; }, ""},
        {"empty control plane", [](Config& c) { c.control_plane_url = ""; }, "control_plane_url must not be empty"},
        {"ftp control plane", [](Config& c) { c.control_plane_url = "ftp://x"; }, "control_plane_url must be http:// or https://, got ftp://x"},
        {"api path", [](Config& c) { c.control_plane_url = "https://https://cp.test/api/enroll"; },
         "control_plane_url should be the API base (e.g. https://api.corvane.example), not an /api/... endpoint "
         "\u2014 the daemon appends the enroll path itself. got https://https://cp.test/api/enroll"},
        {"rapid path", [](Config& c) { c.control_plane_url = "https://cp.test/rapid"; }, "control_plane_url should be the API base"},
        {"v1 path", [](Config& c) { c.control_plane_url = "https://cp.test/v1"; }, ""},
        {"slash path", [](Config& c) { c.control_plane_url = "https://api.cp.test/"; }, ""},
        {"empty data dir", [](Config& c) { c.data_dir.clear(); }, "data_dir must not be empty"},
        {"blank data dir is a path", [](Config& c) { c.data_dir = " "; }, ""},
        {"empty identity", [](Config& c) { c.identity_path.clear(); }, "identity_path must not be empty"},
        {"empty audit", [](Config& c) { c.audit_log_path.clear(); }, "audit_log_path must not be empty"},
        {"zero workspaces first", [](Config& c) { c.max_workspaces = 0; c.heartbeat_interval_secs = 0; }, "max_workspaces must be > 0"},
        {"zero cpus", [](Config& c) { c.per_ws_cpus = 0; }, "per_ws_cpus must be > 0"},
        {"zero memory", [](Config& c) { c.per_ws_mem_bytes = 0; }, "per_ws_mem_bytes must be > 0"},
        {"zero heartbeat", [](Config& c) { c.heartbeat_interval_secs = 0; }, "heartbeat_interval_secs must be > 0"},
        {"blank manifest", [](Config& c) { c.update_manifest_url = "\n"; }, "update_manifest_url must not be empty"},
        {"file manifest", [](Config& c) { c.update_manifest_url = "file:///m.json"; }, "update_manifest_url must be http:// or https://, got file:///m.json"},
        {"zero update interval", [](Config& c) { c.update_check_interval_secs = 0; }, "update_check_interval_secs must be > 0"},
        // The values are shown with their control, format and separator characters escaped.
        {"hostile relay", [](Config& c) { c.relay_url = "ftp://\x1b]0;t\x07\nX\u202e"; },
         "relay_url must be ws://, wss://, or mock://, got ftp://\\u{1b}]0;t\\u{7}\\u{a}X\\u{202e}"},
        {"hostile control plane", [](Config& c) { c.control_plane_url = "ftp://\x1b[2J\n"; },
         "control_plane_url must be http:// or https://, got ftp://\\u{1b}[2J\\u{a}"},
        {"hostile api path", [](Config& c) { c.control_plane_url = "https://cp.test/api/\a\u2066"; },
         "control_plane_url should be the API base (e.g. https://api.corvane.example), not an /api/... endpoint "
         "\u2014 the daemon appends the enroll path itself. got https://cp.test/api/\\u{7}\\u{2066}"},
        {"hostile manifest", [](Config& c) { c.update_manifest_url = "file:///\xc2\x9b" "31m\u2028"; },
         "update_manifest_url must be http:// or https://, got file:///\\u{9b}31m\\u{2028}"},
        // Plain http to another host is refused where the URL is fetched, not here: a command
        // that never uses the URL must still load the file.
        {"http remote control plane", [](Config& c) { c.control_plane_url = "http://cp.test"; }, ""},
        {"http remote manifest", [](Config& c) { c.update_manifest_url = "http://dl.test/m.json"; }, ""},
        // A NUL byte would cut the path short in every system call.
        {"nul in data dir", [](Config& c) { c.data_dir = std::string("/x/parent\0/data", 16); },
         "data_dir must not contain a NUL character"},
        {"nul in identity", [](Config& c) { c.identity_path = std::string("/x/\0", 4); },
         "identity_path must not contain a NUL character"},
        {"nul in audit log", [](Config& c) { c.audit_log_path = std::string("\0", 1); },
         "audit_log_path must not contain a NUL character"},
        {"empty before nul", [](Config& c) { c.identity_path.clear(); c.data_dir = std::string("\0", 1); },
         "identity_path must not be empty"},
    };
    for (const auto& c : cases) {
        Config config = valid_config();
        c.change(config);
        auto r = config.validate();
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.name << ": " << r.error().to_string();
            continue;
        }
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind(), DaemonError::Kind::Config);
        // Some expected messages are only the start of a longer text, so the check is a prefix
        // match.
        EXPECT_TRUE(r.error().message().starts_with(c.error)) << c.name << ": " << r.error().message();
    }
    EXPECT_TRUE(valid_config().validate());
}

TEST(ConfigSave, WritesTheExactLayoutAndLoadsBack) {
    TempDir dir;
    // The parent directories a and b do not exist beforehand, so save creates them.
    const auto path = dir / "a" / "b" / "config.toml";
    const Config c = valid_config();
    ASSERT_TRUE(c.save(path));
    // Optional fields at their defaults, such as org, daemon_id and dev, are left out. The
    // remaining keys follow this fixed order.
    const std::string expected =
        "mode = \"userspace\"\n"
        "relay_url = \"wss://relay.test\"\n"
        "control_plane_url = \"https://api.corvane.example\"\n"
        "heartbeat_interval_secs = 15\n"
        "auto_update = true\n"
        "update_manifest_url = \"https://dl.corvane.example/manifest.json\"\n"
        "update_check_interval_secs = 21600\n"
        "data_dir = \"/var/ostrad\"\n"
        "identity_path = \"/var/ostrad/identity.pem\"\n"
        "audit_log_path = \"/var/ostrad/audit.jsonl\"\n"
        "max_workspaces = 4\n"
        "per_ws_cpus = 2\n"
        "per_ws_mem_bytes = 4294967296\n";
    EXPECT_EQ(read_file(path), expected);
    auto back = Config::load(path);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, c);
}

// The org holds a quote, a newline, a backslash, a tab, a CR and control bytes, and each is
// escaped so the value stays one TOML string. org and daemon_id lead the file.
TEST(ConfigSave, HostileOrgRoundTripsAndCannotInjectKeys) {
    TempDir dir;
    const auto path = dir / "config.toml";
    Config c = valid_config();
    c.org = *wsproto::OrgId::make("evil\"\nmode = \"kernel\"\n\\x\t\r\x01\x7f\u00e9 ");
    c.daemon_id = wsproto::DaemonId(*wsproto::Uuid::parse("6BA7B8109DAD11D180B400C04FD430C8"));
    c.dev = true;
    c.mode = IsolationMode::Kernel;
    // i64 max, the largest value a TOML integer holds; it saves and loads back unchanged.
    c.per_ws_mem_bytes = 9223372036854775807u;
    ASSERT_TRUE(c.save(path));
    const std::string text = read_file(path);
    EXPECT_TRUE(text.starts_with(
        "org = \"evil\\\"\\nmode = \\\"kernel\\\"\\n\\\\x\\t\\r\\u0001\\u007F\u00e9 \"\n"
        "daemon_id = \"6ba7b810-9dad-11d1-80b4-00c04fd430c8\"\n"
        "mode = \"kernel\"\n"))
        << text;
    EXPECT_NE(text.find("\ndev = true\n"), std::string::npos);
    // 13 base lines plus org, daemon_id and dev give 16, so the org's newline did not start an
    // extra key line.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 16);
    auto back = Config::load(path);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, c);
}

TEST(ConfigSave, ReplacesCommentsAndExtraKeysInPlace) {
    TempDir dir;
    const auto path = dir / "config.toml";
    // The 400-character comment line makes the old file longer than the new text, so an exact
    // match below also shows that the old tail was cut off.
    write_file(path, "# hand-written\n" + std::string(kRequiredKeys) + "extra = [1, 2]\n" + std::string(400, '#') + "\n");
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    const Config c = valid_config();
    ASSERT_TRUE(c.save(path));
    EXPECT_EQ(read_file(path), *c.to_toml());
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    // The same inode and mode 0640 mean the file was rewritten in place, not replaced by a new
    // file.
    EXPECT_EQ(after.st_mode & 0777, 0640u);     // the mode is kept
    EXPECT_EQ(after.st_ino, before.st_ino);     // rewritten in place
}

TEST(ConfigSave, UnwritableRecordTouchesNothing) {
    TempDir dir;
    Config c = valid_config();
    // 2^63 is one past the TOML integer range, so serializing fails and the missing parent
    // directory is never created.
    c.per_ws_mem_bytes = 9223372036854775808u;
    auto r = c.save(dir / "new" / "config.toml");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "config error: serialize config: u64 value 9223372036854775808 of `per_ws_mem_bytes` is out of range for a TOML integer");
    EXPECT_FALSE(std::filesystem::exists(dir / "new"));

    c = valid_config();
    // A path with invalid UTF-8 cannot be written as a TOML string, so nothing is written.
    c.identity_path = "/var/\xff/identity.pem";
    r = c.save(dir / "config.toml");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "config error: serialize config: path contains invalid UTF-8 characters");
    EXPECT_FALSE(std::filesystem::exists(dir / "config.toml"));
}

TEST(ConfigSave, PermissionDeniedGivesTheRootHint) {
    TempDir dir;
    const auto locked = dir / "locked";
    std::filesystem::create_directory(locked);
    // The 0555 directory cannot receive a new entry, and 0755 on the temp directory lets an
    // unprivileged child reach it.
    ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);

    // Root ignores directory modes: the attempt runs in a child that gives up its privileges.
    const auto run = ostrad::test::run_forked([&] {
        // When running as root, the child drops to group and user 65534, because root would ignore
        // the directory mode. It returns a marker string if that fails.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            return std::string("cannot become nobody");
        std::string out;
        // The first target needs a new subdirectory and the second a new file, and both must fail
        // with the hint. The first names the directory it tried to create rather than the file.
        for (const auto& target : {locked / "sub" / "config.toml", locked / "config.toml"}) {
            auto r = valid_config().save(target);
            out += (r ? std::string("ok") : r.error().to_string()) + "\n";
        }
        return out;
    });
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
    const std::string& got = run.out;
    const std::string hint = " - that path needs root. Re-run with sudo (e.g. `sudo ostrad setup`), or point `--config` at a path you own.";
    EXPECT_EQ(got, "permission denied writing " + (locked / "sub").string() + hint + "\n" +
                       "permission denied writing " + (locked / "config.toml").string() + hint + "\n");
}

}  // namespace
}  // namespace ostrad
