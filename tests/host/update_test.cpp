/*
 * Exercises the self-update code: version comparison, the text of each error kind, size and
 * SHA-256 checks of a downloaded artifact, fetching the manifest and the binary from a loopback
 * test server, and `swap_binary`, which replaces an executable through a temporary file beside it.
 * HTTP tests use a fixture that clears the proxy variables while it lives, and each test drives
 * its coroutine to completion with `run_await`. Swap tests work inside a `TempDir`, and most of
 * them end by checking with `temp_leftovers` that no entry with either temporary prefix is left.
 * The test that installs a swap hook removes it again before it checks anything.
 */
#include "host/update.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/forked.hpp"
#include "support/http_test_server.hpp"
#include "support/run_await.hpp"
#include "support/temp_dir.hpp"

namespace up = ostrad::update;
using ostrad::test::CannedReply;
using ostrad::test::HttpTestServer;
using ostrad::test::run_await;
using ostrad::test::ScopedEnv;
using ostrad::testing::TempDir;
using ostrad::testing::read_file;

namespace {

// The digest of "abc".
constexpr const char* kAbcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";


// Lists the names of the entries directly in `dir` that start with either temporary prefix. Files,
// links and directories all count, so an empty result means the directory holds no such entry at
// all; subdirectories are not searched.
std::vector<std::string> temp_leftovers(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().starts_with(up::TEMP_FILE_PREFIX) ||
            e.path().filename().string().starts_with(up::NEW_FILE_PREFIX))
            out.push_back(e.path().filename());
    return out;
}

// Any construction failure is recorded through `EXPECT_TRUE` together with the error's text, so a
// bad manifest URL shows up in the test output.
up::Updater test_updater(std::string manifest_url) {
    auto u = up::new_updater(std::move(manifest_url));
    EXPECT_TRUE(u) << u.error().to_string();
    return std::move(*u);
}

TEST(UpdateVersions, IsNewerFollowsTheVersionTable) {
    struct Case {
        const char* candidate;
        const char* current;
        bool newer;
    };
    const Case cases[] = {
        {"0.2.0", "0.1.0", true},
        {"0.10.0", "0.9.9", true},
        {"1.0.0", "0.99.99", true},
        {"0.1.0", "0.1.0", false},
        {"0.1.0\n", "0.1.0", false},
        {"0.1.0.1", "0.1.0", true},
        {"0.1.0", "0.1", true},
        {"0.1", "0.1.0", false},
        {"0.1.0", "0.1.0-rc.1", true},
        {"0.1.0-rc.2", "0.1.0-rc.1", false},
        {"0.1.0-rc.1", "0.1.0", false},
        {"0.1.1-rc.1", "0.1.0", true},
        {"0.1.0", "0.1.0+build.7", true},
        {"0.2.x", "0.1.0", false},
        {"0..2", "0.1.0", false},
        {"-rc.1", "0.1.0", false},
        {"18446744073709551616.0", "0.1.0", false},
        // Beyond the table: the edges of the rules.
        {"18446744073709551615.0", "0.1.0", true},
        {" 0.2.0", "0.1.0", true},
        {"\u00a00.2.0\u2003", "0.1.0", true},
        {"007.0", "6.9", true},
        {"0.2.0", "garbage", false},
        {"0.2. 0", "0.1.0", false},
        {"+0.2", "0.1", false},
        {"", "0.1.0", false},
        {"0.1.0", "", false},
    };
    // The streamed text names the failing pair, because a bare table row would not show which case
    // broke.
    for (const auto& c : cases)
        EXPECT_EQ(up::is_newer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
}

// The suffix starts at the first '-' or '+', whichever comes first ("1.2+b-x" keeps "1.2"), and
// the flag tells whether there was one. "-x" leaves an empty number part. Parsing accepts leading
// zeros but rejects empty input, a trailing dot and signed components.
TEST(UpdateVersions, SplitAndParse) {
    EXPECT_EQ(up::split_version_suffix("1.2.3"), std::pair(std::string_view("1.2.3"), false));
    EXPECT_EQ(up::split_version_suffix("1.2.3-rc+b"), std::pair(std::string_view("1.2.3"), true));
    EXPECT_EQ(up::split_version_suffix("1.2+b-x"), std::pair(std::string_view("1.2"), true));
    EXPECT_EQ(up::split_version_suffix("-x"), std::pair(std::string_view(""), true));
    EXPECT_EQ(up::parse_version_numbers("01.2"), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_FALSE(up::parse_version_numbers(""));
    EXPECT_FALSE(up::parse_version_numbers("1."));
    EXPECT_FALSE(up::parse_version_numbers("1.-2"));
    EXPECT_FALSE(up::parse_version_numbers("1.+2"));
}

TEST(UpdateErrors, DisplayTexts) {
    // Every kind puts a fixed label before the given text; `no_artifact` instead builds the whole
    // sentence around the target triple.
    EXPECT_EQ(up::UpdateError::fetch_manifest("x").to_string(), "fetch manifest: x");
    EXPECT_EQ(up::UpdateError::manifest_invalid("x").to_string(), "manifest: x");
    EXPECT_EQ(up::UpdateError::no_artifact("x86_64-apple-darwin").to_string(),
              "no artifact for target triple x86_64-apple-darwin in manifest");
    EXPECT_EQ(up::UpdateError::download("x").to_string(), "download binary: x");
    EXPECT_EQ(up::UpdateError::integrity("x").to_string(), "integrity check failed: x");
    EXPECT_EQ(up::UpdateError::apply("x").to_string(), "apply update: x");
    EXPECT_EQ(up::UpdateError::unsupported("x").to_string(), "self-replace is not supported on this platform: x");
    EXPECT_EQ(up::UpdateError::restart("x").to_string(), "restart service after update: x");
}

// Size is checked before the digest, and both mismatch texts name the actual value first and the
// manifest's value second.
TEST(UpdateVerify, SizeAndDigestChecks) {
    struct Case {
        std::string bytes;
        std::string sha;
        std::uint64_t size;
        const char* error;  // null: passes
    };
    // An uppercase copy of the digest, which shows that hex digits compare without regard to case.
    const std::string upper = [] {
        std::string s = kAbcSha;
        for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    }();
    // One hex digit short: a prefix of the true digest must still fail, so the comparison needs
    // the full 64 digits.
    const std::string short63 = std::string(kAbcSha).substr(0, 63);
    const Case cases[] = {
        {"abc", kAbcSha, 3, nullptr},
        {"abc", upper, 3, nullptr},
        {"abc", std::string(kAbcSha) + "\n", 3, nullptr},
        {"abc", std::string(" \t") + kAbcSha + " ", 3, nullptr},
        {"ab", kAbcSha, 3, "integrity check failed: size 2 != manifest size 3"},
        {"abcd", kAbcSha, 3, "integrity check failed: size 4 != manifest size 3"},
    };
    // The first four cases show that case, a trailing newline and surrounding blanks in the
    // manifest digest do not matter once the bytes match.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes + " " + c.sha);
        auto r = up::verify_artifact(c.bytes, up::TargetEntry{"u", c.sha, c.size});
        if (c.error == nullptr) {
            EXPECT_TRUE(r) << r.error().to_string();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().to_string(), c.error);
        }
    }
    // A real mismatch shows the computed digest and the manifest's text as received, untrimmed,
    // with its control characters escaped.
    auto r = up::verify_artifact("abd", up::TargetEntry{"u", std::string(kAbcSha) + "\n", 3});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "integrity check failed: sha256 a52d159f262b2c6ddb724a61840befc36eb30c88877a4030b65cbe86298449c9 != "
              "manifest sha256 " + std::string(kAbcSha) + "\\u{a}");
    // Three correct bytes against a 63-digit digest are refused, and the message shows both the
    // computed digest and the short one.
    auto r63 = up::verify_artifact("abc", up::TargetEntry{"u", short63, 3});
    ASSERT_FALSE(r63);
    EXPECT_EQ(r63.error().to_string(),
              "integrity check failed: sha256 " + std::string(kAbcSha) + " != manifest sha256 " + short63);
}

// The proxy variables are unset while the fixture lives, so requests to the loopback server go to
// it directly.
class UpdateHttpTest : public ::testing::Test {
protected:
    ScopedEnv p1{"http_proxy", nullptr}, p2{"HTTP_PROXY", nullptr}, p3{"all_proxy", nullptr}, p4{"ALL_PROXY", nullptr};
    HttpTestServer server;
};

TEST_F(UpdateHttpTest, DownloadArtifactChecksStatusAndDeclaredSize) {
    const std::string binary(10000, 'e');
    server.route("/bin", CannedReply{.body = binary});
    server.route("/bin-chunked", CannedReply{.body = binary, .framing = CannedReply::Framing::Chunked});
    server.route("/moved", CannedReply{.status = 302, .headers = {{"Location", "/bin"}}});
    struct Case {
        const char* path;
        std::uint64_t size;
        const char* error;
    };
    // A declared size above the actual body still downloads here; verification refuses it later. A
    // declared size below the body fails with the real count, for example 10000 against 9999. The
    // redirect is followed, chunked framing gives the same bytes, and an unrouted path gives a 404
    // error.
    const Case cases[] = {
        {"/bin", 10000, nullptr},
        {"/bin-chunked", 10000, nullptr},
        {"/moved", 10000, nullptr},
        {"/bin", 10001, nullptr},  // shorter than declared: fails later, in verification
        {"/bin", 9999, "download binary: binary is 10000 bytes, larger than the declared 9999 bytes"},
        {"/bin-chunked", 0, "download binary: binary is 10000 bytes, larger than the declared 0 bytes"},
        {"/gone", 10000, "download binary: binary returned http 404"},
    };
    up::Updater u = test_updater(server.url("/manifest.json"));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.size));
        auto r = run_await(up::download_artifact(u, up::TargetEntry{server.url(c.path), "", c.size}));
        if (c.error == nullptr) {
            ASSERT_TRUE(r) << r.error().to_string();
            EXPECT_EQ(*r, binary);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().to_string(), c.error);
        }
    }
    // Plain http to a host that is not loopback is refused as a Download error whose text names
    // the URL.
    auto refused = run_await(up::download_artifact(u, up::TargetEntry{"http://example.com/ostrad", "", 1}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), up::UpdateError::Kind::Download);
    EXPECT_NE(refused.error().text().find("http://example.com/ostrad"), std::string::npos);
}

// The cap is 262144 bytes (256 KiB), so 262145 is one byte over. An announced Content-Length
// yields "manifest is N bytes", while chunked and close-delimited bodies are counted as they
// arrive and yield "manifest body is N bytes". A 304 counts as a failed fetch like a 404.
TEST_F(UpdateHttpTest, FetchManifestStatusAndCaps) {
    using F = CannedReply::Framing;
    server.route("/404", CannedReply{.status = 404, .body = "no"});
    server.route("/304", CannedReply{.status = 304});
    server.route("/announced-over", CannedReply{.body = std::string(262145, ' ')});
    server.route("/chunked-over", CannedReply{.body = std::string(262145, ' '), .framing = F::Chunked});
    server.route("/closed-over", CannedReply{.body = std::string(262145, ' '), .framing = F::CloseDelimited});
    struct Case {
        const char* path;
        const char* error;
    };
    const Case cases[] = {
        {"/404", "fetch manifest: manifest returned http 404"},
        {"/304", "fetch manifest: manifest returned http 304"},
        {"/announced-over", "manifest: manifest is 262145 bytes, over the 262144-byte cap"},
        {"/chunked-over", "manifest: manifest body is 262145 bytes, over the 262144-byte cap"},
        {"/closed-over", "manifest: manifest body is 262145 bytes, over the 262144-byte cap"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        up::Updater u = test_updater(server.url(c.path));
        auto r = run_await(up::fetch_manifest(u));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), c.error);
    }
    // A non-loopback plain http manifest URL is refused with the FetchManifest kind.
    up::Updater refused = test_updater("http://example.com/manifest.json");
    auto r = run_await(up::fetch_manifest(refused));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), up::UpdateError::Kind::FetchManifest);
}

// A reply that announces more than the cap is refused when its headers end: a server that then
// sends nothing, stalling or closing, gets the cap text at once, not a hang or libcurl's text.
TEST_F(UpdateHttpTest, FetchManifestRefusesAnAnnouncedLengthBeforeAnyBody) {
    namespace asio = boost::asio;
    using namespace asio::experimental::awaitable_operators;
    using Fetched = ostrad::expected<up::Manifest, up::UpdateError>;
    // Both routes announce 300000 bytes and send no body: `/stall` keeps the connection open,
    // `/close` closes it.
    server.route("/stall", CannedReply{.announced_length = 300000, .stall = true});
    server.route("/close", CannedReply{.announced_length = 300000});
    for (const char* path : {"/stall", "/close"}) {
        SCOPED_TRACE(path);
        up::Updater u = test_updater(server.url(path));
        // Races the fetch against a one-second timer with the `||` operator. Index 1 means the
        // timer won, which becomes `nullopt`; otherwise the fetch's own result is passed on.
        auto within_a_second = [&]() -> asio::awaitable<std::optional<Fetched>> {
            asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(1));
            auto race = up::fetch_manifest(u) || limit.async_wait(asio::use_awaitable);
            auto first = co_await std::move(race);
            if (first.index() == 1) co_return std::nullopt;
            co_return std::get<0>(std::move(first));
        };
        auto r = run_await(within_a_second);
        ASSERT_TRUE(r) << "no answer within a second";
        ASSERT_FALSE(*r);
        EXPECT_EQ(r->error().to_string(), "manifest: manifest is 300000 bytes, over the 262144-byte cap");
    }
}

// The bytes include a NUL and 5000 bytes of 0x7f, so any text-mode or string-terminated write
// would show up as a mismatch.
TEST(UpdateSwap, ReplacesTheExecutableWithTheExactBytesAndMode0755) {
    TempDir dir;
    const auto exe = dir.path() / "ostrad";
    std::filesystem::copy_file("/bin/true", exe);
    const auto before = std::filesystem::status(exe).permissions();
    std::string bytes = "#!/bin/sh\nexit 0\n";
    bytes.push_back('\0');
    bytes += std::string(5000, '\x7f');

    auto r = up::swap_binary(exe, bytes);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(read_file(exe), bytes);
    struct stat st{};
    ASSERT_EQ(::stat(exe.c_str(), &st), 0);
    // Only the permission bits are compared, so the file type bits in `st_mode` do not matter.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_TRUE(temp_leftovers(dir.path()).empty());
    (void)before;

    // Again, over the swapped file: still exactly one file.
    ASSERT_TRUE(up::swap_binary(exe, "second"));
    EXPECT_EQ(read_file(exe), "second");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(UpdateSwap, FailuresLeaveTheOldFileAndNoTemporaryFile) {
    TempDir dir;
    // No parent directory.
    for (const char* p : {"/", ""}) {
        auto r = up::swap_binary(p, "x");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), std::string("apply update: current exe ") + p + " has no parent directory");
    }
    // A directory that cannot hold the temporary file.
    const auto missing = dir.path() / "missing";
    // A missing directory fails at creating the temporary file, and the message carries the errno
    // text with "(os error 2)".
    auto r = up::swap_binary(missing / "ostrad", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "apply update: create temp file in " + missing.string() + ": No such file or directory (os error 2)");

    // A failing rename: exe names a non-empty directory.
    const auto exe = dir.path() / "exe-dir";
    std::filesystem::create_directory(exe);
    std::ofstream(exe / "keep") << "k";
    auto rr = up::swap_binary(exe, "new");
    ASSERT_FALSE(rr);
    EXPECT_EQ(rr.error().text().rfind("rename new binary over " + exe.string() + ": ", 0), 0u) << rr.error().text();
    EXPECT_TRUE(std::filesystem::is_directory(exe));
    EXPECT_EQ(read_file(exe / "keep"), "k");
    EXPECT_TRUE(temp_leftovers(dir.path()).empty());
}

// The directory is made read-only (0555); the child process reports its outcome as a string.
TEST(UpdateSwap, UnwritableDirectoryForAnUnprivilegedUser) {
    TempDir dir;
    const auto exe = dir.path() / "ostrad";
    std::ofstream(exe) << "old";
    ::chmod(dir.path().c_str(), 0555);
    // Root writes anywhere: run the swap in a child that has dropped to an ordinary user.
    const auto run = ostrad::test::run_forked([&] {
        // Root ignores directory permissions, so the child drops to uid and gid 65534 first; if
        // that fails, the returned text makes the comparison below fail.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            return std::string("cannot become nobody");
        auto r = up::swap_binary(exe, "new");
        return r ? std::string("ok") : r.error().to_string();
    });
    ::chmod(dir.path().c_str(), 0755);
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
    EXPECT_EQ(run.out,
              "apply update: create temp file in " + dir.path().string() + ": Permission denied (os error 13)");
    EXPECT_EQ(read_file(exe), "old");
    EXPECT_TRUE(temp_leftovers(dir.path()).empty());
}

// What a crash left beside the executable goes before the next swap: this user's plain files with
// either prefix (this build's, or the one that earlier builds gave a file until it was locked) that
// no swap holds. A file another swap is writing (it holds a lock on it), links, directories, other
// users' files and other names stay.
TEST(UpdateSwap, StaleTemporaryFilesOfThisUserGoBeforeTheNextSwap) {
    TempDir dir;
    const auto exe = dir.path() / "ostrad";
    std::ofstream(exe) << "old";
    std::ofstream(dir.path() / "target") << "t";
    std::ofstream(dir.path() / "notes.txt") << "n";
    // `kept` lists every name that must survive; the Crash1 files are left out, so the comparison
    // below also proves they are gone.
    std::vector<std::string> kept = {"notes.txt", "ostrad", "target"};
    std::vector<int> busy;
    for (const std::string_view p : {up::TEMP_FILE_PREFIX, up::NEW_FILE_PREFIX}) {
        const std::string prefix(p);
        std::ofstream(dir.path() / (prefix + "Crash1")) << "partial";
        std::ofstream(dir.path() / (prefix + "Busy01")) << "being written";
        std::filesystem::create_symlink(dir.path() / "target", dir.path() / (prefix + "Link01"));
        std::filesystem::create_directory(dir.path() / (prefix + "Dir001"));
        kept.insert(kept.end(), {prefix + "Busy01", prefix + "Dir001", prefix + "Link01"});
        // A file owned by someone else can only be made as root, so that case runs only under
        // root.
        if (::geteuid() == 0) {
            const auto theirs = dir.path() / (prefix + "Other1");
            std::ofstream(theirs) << "someone else's";
            ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
            kept.push_back(prefix + "Other1");
        }
        // An exclusive `flock` on each Busy01 file is held across the swap and released after it,
        // so the clean-up sees them as being written by another swap.
        const int fd = ::open((dir.path() / (prefix + "Busy01")).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX), 0);
        busy.push_back(fd);
    }

    auto r = up::swap_binary(exe, "new");
    for (const int fd : busy) ::close(fd);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(read_file(exe), "new");
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(names, kept);
}

// Two swaps of one executable at once, the first held just after creating its file, before it
// has locked it, while the second runs from its clean-up of stale files to its rename: the second's
// clean-up may take the first one's file, which must not spoil the first swap. Both succeed, the
// last rename wins, and nothing is left.
TEST(UpdateSwap, ASecondSwapsCleanUpCannotSpoilASwapThatHasNotLockedItsFileYet) {
    // Pauses the first swap inside the hook and runs a complete second swap while it waits.
    TempDir dir;
    const auto exe = dir.path() / "ostrad";
    std::ofstream(exe) << "old";
    std::promise<void> created, go;
    auto go_signal = go.get_future().share();
    std::atomic<int> calls{0};
    // The hook runs once per swap; only the first call signals `created` and blocks on `go`, and
    // every later call returns at once.
    up::set_swap_hook_for_test([&](const std::filesystem::path&) {
        if (calls.fetch_add(1) != 0) return;  // only the first swap waits
        created.set_value();
        go_signal.wait();
    });
    // 1 MiB of '1' bytes, so the final content tells which swap renamed last.
    const std::string first(1 << 20, '1');
    std::optional<ostrad::expected<void, up::UpdateError>> first_result;
    std::thread first_swap([&] { first_result.emplace(up::swap_binary(exe, first)); });
    // Waits until the first swap has reached the hook, so the second starts while the first is
    // paused.
    created.get_future().wait();

    auto second = up::swap_binary(exe, "second");
    go.set_value();
    first_swap.join();
    // An empty hook removes the pause, so later swaps run straight through.
    up::set_swap_hook_for_test({});

    ASSERT_TRUE(second) << second.error().to_string();
    ASSERT_TRUE(first_result);
    ASSERT_TRUE(*first_result) << first_result->error().to_string();
    // The first swap renames after the second, so its bytes win and its file survived the second
    // swap's clean-up.
    EXPECT_EQ(read_file(exe), first);
    struct stat st {};
    ASSERT_EQ(::stat(exe.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_TRUE(temp_leftovers(dir.path()).empty());
}

// Once the guard is abandoned (the daemon is stopping), a swap creates and renames nothing; one
// that is writing when that happens loses its file at once. Either way the executable is whole.
TEST(UpdateSwap, AnAbandonedGuardLeavesTheExecutableWholeAndNothingBeside) {
    TempDir dir;
    const auto exe = dir.path() / "ostrad";
    std::ofstream(exe) << "old";
    {
        // A guard abandoned before the swap refuses at once, and nothing is created or renamed.
        up::SwapGuard guard;
        guard.abandon();
        auto r = up::swap_binary(exe, "new", &guard);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "apply update: the daemon is stopping; update abandoned");
        EXPECT_EQ(read_file(exe), "old");
        EXPECT_TRUE(temp_leftovers(dir.path()).empty());
    }
    // Abandoned as soon as the temporary file appears, while 64 MiB are being written.
    const std::string big(64u << 20, 'n');
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch reports creations in the directory; the swap's temporary file is the only entry
    // created while it runs.
    ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_CREATE), 0);
    up::SwapGuard guard;
    std::optional<ostrad::expected<void, up::UpdateError>> result;
    std::thread swapper([&] { result.emplace(up::swap_binary(exe, big, &guard)); });
    alignas(inotify_event) char buf[4096];
    // Blocks until the first creation event arrives, and only then abandons the guard.
    ASSERT_GT(::read(watch, buf, sizeof buf), 0);  // the temporary file was created
    guard.abandon();
    swapper.join();
    ::close(watch);
    ASSERT_TRUE(result);
    // Either outcome is allowed, depending on whether the rename beat the abandon; in both the
    // executable is whole and nothing is left beside it.
    if (*result) {
        EXPECT_EQ(read_file(exe), big) << "the rename came first";
    } else {
        EXPECT_EQ(result->error().to_string(), "apply update: the daemon is stopping; update abandoned");
        EXPECT_EQ(read_file(exe), "old");
    }
    EXPECT_TRUE(temp_leftovers(dir.path()).empty());
}

}  // namespace
