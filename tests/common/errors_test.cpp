// Shared errors, isolation modes and the default directories.
#include "common/errors.hpp"
#include "common/expected.hpp"
#include "common/identity.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace ostrad {
namespace {

// With no context strings both forms match. The alternate form appends each context string after
// ": " in the order given, outermost first.
TEST(DaemonErrorDisplay, NormalAndAlternateForms) {
    struct Case { DaemonError error; std::string normal; std::string alternate; };
    const Case cases[] = {
        {DaemonError::config("relay_url must start with ws://, wss://, or mock://"),
         "config error: relay_url must start with ws://, wss://, or mock://",
         "config error: relay_url must start with ws://, wss://, or mock://"},
        {DaemonError::already_running(), "another instance is already running", "another instance is already running"},
        {DaemonError::io_errno(ENOENT), "io error: No such file or directory (os error 2)",
         "io error: No such file or directory (os error 2)"},
        {DaemonError::other("update failed: manifest unreachable"), "update failed: manifest unreachable",
         "update failed: manifest unreachable"},
        {DaemonError::other("update failed: boom", {"connection reset"}), "update failed: boom",
         "update failed: boom: connection reset"},
        {DaemonError::other("open audit log: io error: x", {"outer cause", "inner cause"}), "open audit log: io error: x",
         "open audit log: io error: x: outer cause: inner cause"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.to_string(), c.normal);
        EXPECT_EQ(c.error.to_string_alt(), c.alternate);
    }
}

// An OsError converts to a DaemonError of kind Io and keeps its errno, both directly and when
// wrapped in unexpected inside an expected.
TEST(DaemonErrorDisplay, OsErrorsConvertToIo) {
    const DaemonError e = OsError::from_errno(EACCES);
    EXPECT_EQ(e.kind(), DaemonError::Kind::Io);
    EXPECT_EQ(e.os_code(), EACCES);
    EXPECT_EQ(e.to_string(), "io error: Permission denied (os error 13)");
    const auto ret = []() -> expected<int, DaemonError> { return unexpected(OsError::from_errno(EEXIST)); }();
    EXPECT_EQ(ret.error().to_string(), "io error: File exists (os error 17)");
}

TEST(PathCStr, ANulByteIsRefusedInsteadOfCuttingThePath) {
    const std::filesystem::path plain("/var/x y/\u00e9");
    auto ok = path_c_str(plain);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, plain.c_str());

    // The explicit length 16 keeps the embedded NUL and the trailing newline; without it the
    // string would end at "/x/parent".
    auto refused = path_c_str(std::string("/x/parent\0/data\n", 16));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, EINVAL);
    EXPECT_EQ(refused.error().text, "path contains a NUL character: /x/parent\\u{0}/data\\u{a}");

    // A writer given such a path creates nothing at the cut-off path either.
    testing::TempDir dir;
    auto id = Identity::generate();
    ASSERT_TRUE(id);
    // The nine characters include the NUL. The save must fail as an io error, and the empty
    // directory shows that no file was written at the truncated ".../key".
    auto saved = id->save(dir.path().native() + std::string("/key\0.pem", 9));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().to_string(), "io error: path contains a NUL character: " + dir.path().native() +
                                             "/key\\u{0}.pem");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(LogErrorDisplay, Variants) {
    EXPECT_EQ(LogError::io(OsError::from_errno(EROFS)).to_string(), "io error: Read-only file system (os error 30)");
    EXPECT_EQ(LogError::serialization("key must be a string").to_string(), "serialization error: key must be a string");
    EXPECT_EQ(LogError::already_initialized().to_string(),
              "attempted to set a logger after the logging system was already initialized");
}

TEST(IsolationModeText, WordsAndNames) {
    EXPECT_EQ(isolation_mode_word(IsolationMode::Userspace), "userspace");
    EXPECT_EQ(isolation_mode_word(IsolationMode::Kernel), "kernel");
    EXPECT_EQ(isolation_mode_name(IsolationMode::Userspace), "Userspace");
    EXPECT_EQ(isolation_mode_name(IsolationMode::Kernel), "Kernel");
}

// Only the prefix's length, its third character and its ending are checked.
TEST(Constants, VersionAndTokenPrefix) {
    EXPECT_EQ(DAEMON_VERSION, "0.1.0");
    EXPECT_EQ(TOKEN_PREFIX.size(), 10u);
    EXPECT_EQ(TOKEN_PREFIX[2], '_');
    EXPECT_TRUE(TOKEN_PREFIX.ends_with("enroll_"));
}

// For a non-root user the config dir is the home joined with Library/Application Support/daemon. A
// trailing slash does not double, and relative or non-UTF-8 homes are kept byte for byte. An empty
// or unset home, or euid 0 whatever its home, gives the absolute /Library path.
TEST(DefaultDirs, EffectiveUserAndHome) {
    struct Case { uid_t euid; const char* home; const char* config_dir; };
    const Case cases[] = {
        {501, "/Users/ada", "/Users/ada/Library/Application Support/daemon"},
        {501, "/Users/ada/", "/Users/ada/Library/Application Support/daemon"},
        {501, "rel/home", "rel/home/Library/Application Support/daemon"},
        {501, "/home/\xff", "/home/\xff/Library/Application Support/daemon"},
        {501, "", "/Library/Application Support/daemon"},
        {501, nullptr, "/Library/Application Support/daemon"},
        {0, "/var/root", "/Library/Application Support/daemon"},
        {0, nullptr, "/Library/Application Support/daemon"},
    };
    for (const auto& c : cases) {
        const auto dirs = default_dirs_for(c.euid, c.home);
        // The home is streamed so that a failing case can be identified.
        EXPECT_EQ(dirs.config_dir.native(), c.config_dir) << (c.home ? c.home : "(unset)");
        // data_dir is always config_dir plus "data", in every case.
        EXPECT_EQ(dirs.data_dir, dirs.config_dir / "data");
    }
}

// The first call caches the path. A later HOME change does not alter it, and every call returns a
// reference to the same object. HOME stays changed for the rest of the process.
TEST(DefaultDirs, ConfigPathIsComputedOnce) {
    const auto first = default_config_path();
    EXPECT_EQ(first, default_dirs().config_dir / "config.toml");
    ::setenv("HOME", "/somewhere/else", 1);
    EXPECT_EQ(default_config_path(), first);
    EXPECT_EQ(&default_config_path(), &default_config_path());
}

}  // namespace
}  // namespace ostrad
