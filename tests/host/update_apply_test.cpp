/*
 * Exercises the self-update path: manifest parsing, the check-and-apply and update_with entry
 * points, the deadline helpers and the periodic auto-update task. UpdateApplyTest serves a
 * manifest and a binary from a local HTTP server and points the updater at a temporary file
 * holding old_binary, so a successful update is seen as that file's content changing to
 * new_binary. publish() rewrites the manifest route before each run, filling in the real digest
 * and size of new_binary unless a case overrides them. RecordingService counts restart calls and
 * can fail them, which lets tests check that a restart follows exactly the runs that swap the
 * file. UpdateLoopThread runs the auto-update coroutine on its own io_context thread until stop()
 * cancels it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "host/service.hpp"
#include "host/update.hpp"
#include "support/http_test_server.hpp"
#include "support/run_await.hpp"
#include "support/sha256.hpp"
#include "support/temp_dir.hpp"

namespace asio = boost::asio;
namespace up = ostrad::update;
using ostrad::DaemonError;
using ostrad::ServiceText;
using ostrad::test::CannedReply;
using ostrad::test::HttpTestServer;
using ostrad::test::run_await;
using ostrad::test::sha256_hex;
using ostrad::test::ScopedEnv;
using ostrad::testing::read_file;
using ostrad::testing::TempDir;

namespace {

// A service manager that records restarts and can be told to fail them.
class RecordingService final : public ostrad::ServiceManager {
public:
    // Atomic and mutable because restart() is const and is called on the loop thread while the
    // test thread reads the count.
    mutable std::atomic<int> restarts{0};
    // Plain bool, so tests set it only before any update runs.
    bool fail = false;

    std::string_view name() const override { return "recording"; }
    ServiceText render(const std::filesystem::path&, const std::filesystem::path&) const override { return std::string(); }
    ServiceText install(const std::filesystem::path&, const std::filesystem::path&) const override { return std::string(); }
    ServiceText uninstall() const override { return std::string(); }
    // Counts failing calls too. The error text is what FailedRestart expects to appear after the
    // "restart service after update: " prefix.
    ServiceText restart() const override {
        ++restarts;
        if (fail) return ostrad::unexpected(DaemonError::other("launchctl [\"kickstart\"] exited with 1"));
        return std::string("restarted");
    }
};

// A null error means the text must parse; an empty one accepts any message starting with
// "manifest: parse json: ". Surrounding whitespace, unknown fields, the positional array form and
// repeated target keys are accepted. A repeated key at the top level or inside an entry, a
// negative, fractional or too large schema, a null or non-string channel, a missing targets object
// or size, trailing text, a trailing form feed, empty input and null are all rejected. Schema 2
// and a blank latest have messages of their own.
TEST(UpdateManifest, ParseRules) {
    struct Case {
        std::string json;
        const char* error;  // null: parses; "" : any "parse json: " error
    };
    const std::string entry = R"({"url":"https://h/x","sha256":"ab","size":3})";
    const Case cases[] = {
        {R"({"schema":1,"latest":"0.2.0","targets":{}})", nullptr},
        {" \n{\"schema\":1,\"latest\":\"0.2.0\",\"targets\":{}}\t\r\n", nullptr},
        {R"({"schema":1,"latest":"0.2.0","channel":"stable","released_at":"x","install_sh":"y","extra":[1,{"a":null}],"targets":{}})", nullptr},
        {R"([1,"0.2.0","","","",{"x86_64-apple-darwin":["u","s",1]}])", nullptr},
        {R"({"schema":1,"latest":"0.2.0","targets":{"a":)" + entry + R"(,"a":)" + entry + "}}", nullptr},
        {R"({"schema":2,"latest":"0.2.0","targets":{}})",
         "manifest: unsupported schema 2 (this daemon understands schema 1); refusing to act on it"},
        {R"({"schema":1,"latest":"   ","targets":{}})", "manifest: manifest.latest is empty"},
        {R"({"schema":1,"latest":"","targets":{}})", "manifest: manifest.latest is empty"},
        {R"({"schema":-1,"latest":"0.2.0","targets":{}})", ""},
        {R"({"schema":1.5,"latest":"0.2.0","targets":{}})", ""},
        {R"({"schema":4294967296,"latest":"0.2.0","targets":{}})", ""},
        {R"({"schema":1,"latest":"0.2.0","channel":null,"targets":{}})", ""},
        {R"({"schema":1,"latest":"0.2.0","channel":1,"targets":{}})", ""},
        {R"({"schema":1,"schema":1,"latest":"0.2.0","targets":{}})", ""},
        {R"({"schema":1,"latest":"0.2.0"})", ""},
        {R"({"schema":1,"latest":"0.2.0","targets":{"a":{"url":"u","sha256":"s","size":1,"size":1}}})", ""},
        {R"({"schema":1,"latest":"0.2.0","targets":{"a":{"url":"u","sha256":"s"}}})", ""},
        {R"({"schema":1,"latest":"0.2.0","targets":{"a":{"url":"u","sha256":"s","size":-1}}})", ""},
        {R"({"schema":1,"latest":"0.2.0","targets":{}} x)", ""},
        {R"({"schema":1,"latest":"0.2.0","targets":{}})" "\f", ""},
        {"", ""},
        {"null", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto r = up::parse_manifest(c.json);
        if (c.error == nullptr) {
            EXPECT_TRUE(r) << r.error().to_string();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), up::UpdateError::Kind::ManifestInvalid);
            // rfind with position 0 equals 0 only when the text starts with the prefix.
            if (*c.error) EXPECT_EQ(r.error().to_string(), c.error);
            else EXPECT_EQ(r.error().to_string().rfind("manifest: parse json: ", 0), 0u) << r.error().to_string();
        }
    }
}

// Nothing is trimmed or normalised: latest keeps its spaces and newline, sha256 keeps its case and
// trailing space, and triples match case-sensitively, so the capitalised key is a separate entry.
// Of the repeated lowercase keys the later one is kept, a size of UINT64_MAX still fits, an absent
// channel reads as empty, and the padded latest still counts as newer than 0.1.0.
TEST(UpdateManifest, FieldsAreKeptAsReceived) {
    auto r = up::parse_manifest(
        R"({"schema":1,"latest":" 0.2.0\n","targets":{"X86_64-apple-darwin":{"url":"a","sha256":"b","size":1},)"
        R"("x86_64-apple-darwin":{"url":"u1","sha256":"s1","size":1},"x86_64-apple-darwin":{"url":"u2","sha256":"S2 ","size":18446744073709551615}}})");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->latest, " 0.2.0\n");
    EXPECT_EQ(r->channel, "");
    ASSERT_EQ(r->targets.count("x86_64-apple-darwin"), 1u);
    const auto& e = r->targets.at("x86_64-apple-darwin");
    EXPECT_EQ(e.url, "u2");  // the last entry for a triple wins
    EXPECT_EQ(e.sha256, "S2 ");
    EXPECT_EQ(e.size, 18446744073709551615u);
    EXPECT_TRUE(up::is_newer(r->latest, "0.1.0"));
}

// The auto-update task on a runtime thread of its own, until stop() cancels it (as `run` does at
// shutdown) and lets the runtime drain.
class UpdateLoopThread {
public:
    // The coroutine is detached, with its cancellation slot bound to stop_; the thread's run()
    // returns once the coroutine has finished and no other work is left.
    UpdateLoopThread(up::Updater updater, std::shared_ptr<const ostrad::ServiceManager> service,
                     std::chrono::milliseconds period) {
        asio::co_spawn(io_, up::auto_update_loop(std::move(updater), service, period),
                       asio::bind_cancellation_slot(stop_.slot(), asio::detached));
        runner_ = std::thread([this] { io_.run(); });
    }
    ~UpdateLoopThread() { stop(); }
    UpdateLoopThread(const UpdateLoopThread&) = delete;
    UpdateLoopThread& operator=(const UpdateLoopThread&) = delete;

    // The emit is posted onto the io_context's own thread so the signal is raised where the
    // coroutine runs; terminal cancellation ends the loop, and run() then drains and returns. The
    // joinable check lets the destructor call stop() again after an explicit stop.
    void stop() {
        if (!runner_.joinable()) return;
        asio::post(io_, [this] { stop_.emit(asio::cancellation_type::terminal); });
        runner_.join();
    }

private:
    // io_ and stop_ are declared before runner_, so both exist before the thread that uses them
    // starts in the constructor.
    asio::io_context io_;
    asio::cancellation_signal stop_;
    std::thread runner_;
};

// A manifest server and a copy of an executable to update.
class UpdateApplyTest : public ::testing::Test {
protected:
    ScopedEnv p1{"http_proxy", nullptr}, p2{"HTTP_PROXY", nullptr}, p3{"all_proxy", nullptr}, p4{"ALL_PROXY", nullptr};
    HttpTestServer server;
    TempDir dir;
    std::filesystem::path exe = dir.path() / "ostrad";
    const std::string old_binary = "old binary";
    // 70000 copies of N plus the ten-byte suffix make 70010 bytes, the figure around which the
    // size cases in Outcomes are set (70009, 70011).
    const std::string new_binary = std::string(70000, 'N') + "new binary";
    std::shared_ptr<RecordingService> service = std::make_shared<RecordingService>();

    void SetUp() override {
        // Copying /bin/true gives a file with execute permission; its bytes are then replaced at
        // once by old_binary, and the file is only read and swapped, never run.
        std::filesystem::copy_file("/bin/true", exe);
        std::ofstream(exe, std::ios::trunc | std::ios::binary) << old_binary;
        server.route("/ostrad", CannedReply{.body = new_binary});
    }

    // The manifest is built by plain concatenation, so latest and triple go in unescaped. An empty
    // sha selects the real digest of new_binary and a missing size its length; the default triple
    // is the one the updater looks for, as its error messages show.
    void publish(const std::string& latest, std::string sha = "", std::optional<std::uint64_t> size = {},
                 const std::string& triple = "x86_64-apple-darwin") {
        if (sha.empty()) sha = sha256_hex(new_binary);
        std::string manifest = R"({"schema":1,"latest":")" + latest + R"(","targets":{")" + triple +
                               R"(":{"url":")" + server.url("/ostrad") + R"(","sha256":")" + sha +
                               R"(","size":)" + std::to_string(size.value_or(new_binary.size())) + "}}}";
        server.route("/manifest.json", CannedReply{.body = manifest});
    }

    // EXPECT rather than ASSERT because this helper returns a value; overriding exe makes the swap
    // land on the temp copy and not on the running test binary.
    up::Updater updater() {
        auto u = up::new_updater(server.url("/manifest.json"));
        EXPECT_TRUE(u);
        u->exe = exe;  // never the test binary itself
        return std::move(*u);
    }
};

// The updater reports 0.1.0 as the running version. After the swap the file holds new_binary with
// permission bits 0755, and exactly one restart was issued.
TEST_F(UpdateApplyTest, NewerVersionIsDownloadedVerifiedSwappedAndRestarted) {
    publish("0.2.0");
    auto r = run_await(up::check_and_apply(updater(), service, false));
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_TRUE(std::holds_alternative<up::Updated>(*r));
    EXPECT_EQ(std::get<up::Updated>(*r).from, "0.1.0");
    EXPECT_EQ(std::get<up::Updated>(*r).to, "0.2.0");
    EXPECT_EQ(read_file(exe), new_binary);
    struct stat st{};
    ASSERT_EQ(::stat(exe.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(service->restarts.load(), 1);
}

// check only reports, even with force. force applies when the manifest version is equal or older,
// for example 0.0.9. A missing triple (the triple match is case-sensitive) fails only when an
// update would be applied; with 0.1.0 it is reported as up to date first. A wrong digest, or a
// declared size of 70011 for the 70010-byte body, fails with an integrity message; a declared
// 70009 fails during download.
TEST_F(UpdateApplyTest, Outcomes) {
    struct Case {
        const char* latest;
        bool force;
        bool check;
        std::string triple;
        std::string sha;
        std::optional<std::uint64_t> size;
        const char* report;  // or the error text
        bool swapped;
    };
    const std::string other_sha(64, '0');
    const Case cases[] = {
        {"0.1.0", false, false, "x86_64-apple-darwin", "", {}, "up to date (running 0.1.0); nothing to do\n", false},
        {"0.1.0", true, false, "x86_64-apple-darwin", "", {},
         "updated 0.1.0 -> 0.1.0\n  binary verified (sha256 over TLS) + swapped; service restart issued\n", true},
        {"0.0.9", true, false, "x86_64-apple-darwin", "", {},
         "updated 0.1.0 -> 0.0.9\n  binary verified (sha256 over TLS) + swapped; service restart issued\n", true},
        {"0.2.0", false, true, "x86_64-apple-darwin", "", {},
         "update available: 0.1.0 -> 0.2.0\n  run `ostrad update` to install it\n", false},
        {"0.2.0", true, true, "x86_64-apple-darwin", "", {},
         "update available: 0.1.0 -> 0.2.0\n  run `ostrad update` to install it\n", false},
        {"0.1.0", true, true, "x86_64-apple-darwin", "", {}, "up to date (running 0.1.0); nothing to do\n", false},
        {"0.2.0", false, false, "aarch64-apple-darwin", "", {},
         "update failed: no artifact for target triple x86_64-apple-darwin in manifest", false},
        {"0.2.0", false, false, "X86_64-apple-darwin", "", {},
         "update failed: no artifact for target triple x86_64-apple-darwin in manifest", false},
        {"0.1.0", false, false, "aarch64-apple-darwin", "", {}, "up to date (running 0.1.0); nothing to do\n", false},
        {"0.2.0", false, false, "x86_64-apple-darwin", other_sha, {}, "", false},
        {"0.2.0", false, false, "x86_64-apple-darwin", "", 70011, "", false},
        {"0.2.0", false, false, "x86_64-apple-darwin", "", 70009,
         "update failed: download binary: binary is 70010 bytes, larger than the declared 70009 bytes", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.latest) + " force=" + std::to_string(c.force) + " check=" + std::to_string(c.check) +
                     " " + c.triple);
        // Restored each round because an earlier case may have swapped the file.
        std::ofstream(exe, std::ios::trunc | std::ios::binary) << old_binary;
        publish(c.latest, c.sha, c.size, c.triple);
        // The service is shared across rounds, so restarts are compared as a difference for this
        // round only.
        const int restarts_before = service->restarts.load();
        auto r = run_await(up::update_with(updater(), service, c.check, c.force));
        // An empty report stands for any error starting with the integrity-check prefix, since the
        // exact wording depends on the mismatch.
        if (std::string_view(c.report).starts_with("update failed") || !*c.report) {
            ASSERT_FALSE(r);
            if (*c.report) EXPECT_EQ(r.error().to_string(), c.report);
            else EXPECT_EQ(r.error().to_string().rfind("update failed: integrity check failed: ", 0), 0u) << r.error().to_string();
        } else {
            ASSERT_TRUE(r) << r.error().to_string();
            EXPECT_EQ(*r, c.report);
        }
        EXPECT_EQ(read_file(exe), c.swapped ? new_binary : old_binary);
        EXPECT_EQ(service->restarts.load() - restarts_before, c.swapped ? 1 : 0);
    }
}

// The swap happens before the restart and is kept when the restart fails; the error wraps the
// service's text under the restart prefix.
TEST_F(UpdateApplyTest, FailedRestartKeepsTheNewExecutableAndReportsRestart) {
    publish("0.2.0");
    service->fail = true;
    auto r = run_await(up::update_with(updater(), service, false, false));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "update failed: restart service after update: launchctl [\"kickstart\"] exited with 1");
    EXPECT_EQ(read_file(exe), new_binary);
}

// A non-success HTTP status from the manifest route surfaces under the "update check failed: fetch
// manifest: " prefix.
TEST_F(UpdateApplyTest, CheckFailureText) {
    server.route("/manifest.json", CannedReply{.status = 503});
    auto r = run_await(up::update_with(updater(), service, true, false));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "update check failed: fetch manifest: manifest returned http 503");
}

// The valid JSON is padded with trailing spaces to exactly MANIFEST_CAP bytes; a successful parse
// shows that the cap itself is still accepted.
TEST_F(UpdateApplyTest, ManifestAtExactlyTheCapIsRead) {
    std::string manifest = R"({"schema":1,"latest":"0.1.0","targets":{}})";
    manifest.resize(up::MANIFEST_CAP, ' ');
    server.route("/manifest.json", CannedReply{.body = manifest});
    auto r = run_await(up::update_with(updater(), service, true, false));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, "up to date (running 0.1.0); nothing to do\n");
}

// 2^62 seconds cannot be held as a steady_clock duration with a 64-bit count, so period_from_secs
// saturates to duration::max() instead of wrapping, and tick_after clamps any sum past the end to
// time_point::max().
TEST(UpdateSchedule, DeadlinesSaturateInsteadOfOverflowing) {
    using clock = std::chrono::steady_clock;
    EXPECT_EQ(up::period_from_secs(60), std::chrono::seconds(60));
    EXPECT_EQ(up::period_from_secs(UINT64_MAX), clock::duration::max());
    EXPECT_EQ(up::period_from_secs(std::uint64_t(1) << 62), clock::duration::max());
    const auto now = clock::now();
    EXPECT_EQ(up::tick_after(now, std::chrono::seconds(60)), now + std::chrono::seconds(60));
    EXPECT_EQ(up::tick_after(now, clock::duration::max()), clock::time_point::max());
    EXPECT_EQ(up::tick_after(clock::time_point::max(), std::chrono::seconds(1)), clock::time_point::max());
}

// The first check comes one period after start, not at once. Each failed restart leaves the next
// tick to fetch the manifest and binary again, so the fifth request is the third manifest fetch,
// at least three periods in. The binary stays swapped throughout.
TEST_F(UpdateApplyTest, TaskChecksOnePeriodAfterStartThenEveryPeriodAndRetriesAfterFailures) {
    // The first check fails its restart: the next tick repeats the whole update.
    publish("0.2.0");
    service->fail = true;
    const auto period = std::chrono::milliseconds(100);
    const auto start = std::chrono::steady_clock::now();
    UpdateLoopThread loop(updater(), service, period);
    // manifest, binary (restart fails), manifest, binary (restart fails), manifest
    ASSERT_TRUE(server.wait_for_requests(5));
    const auto third_check = std::chrono::steady_clock::now();
    loop.stop();
    auto reqs = server.requests();
    EXPECT_EQ(reqs[0].target, "/manifest.json");
    EXPECT_EQ(reqs[1].target, "/ostrad");
    EXPECT_EQ(reqs[2].target, "/manifest.json");
    EXPECT_EQ(reqs[4].target, "/manifest.json");
    EXPECT_GE(service->restarts.load(), 2);
    EXPECT_GE(third_check - start, 3 * period);
    EXPECT_EQ(read_file(exe), new_binary);
}

TEST_F(UpdateApplyTest, TaskBurstsThroughTicksMissedDuringALongCheck) {
    // The first manifest request is held for two and a half periods; the ticks missed meanwhile
    // then run back to back, not one period apart. Only the gap between the two checks that
    // follow is judged against the period (not the time since the start), so that a slow machine
    // cannot make a correct schedule look wrong.
    publish("0.1.0");
    const std::string manifest = R"({"schema":1,"latest":"0.1.0","targets":{}})";
    std::mutex m;
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    const auto period = std::chrono::milliseconds(600);
    // The handler runs on the server thread, so arrivals is guarded by m, which the test thread
    // also takes after stopping the loop.
    server.route("/manifest.json", [&](const ostrad::test::RecordedRequest&) {
        std::size_t n;
        {
            std::lock_guard lk(m);
            arrivals.push_back(std::chrono::steady_clock::now());
            n = arrivals.size();
        }
        // Only the first request is slowed, by 2.5 periods, that is 1500 ms with the 600 ms
        // period.
        if (n == 1) std::this_thread::sleep_for(2 * period + period / 2);  // a slow server
        return CannedReply{.body = manifest};
    });
    const auto start = std::chrono::steady_clock::now();
    UpdateLoopThread loop(updater(), service, period);
    ASSERT_TRUE(server.wait_for_requests(3));
    loop.stop();
    std::lock_guard lk(m);
    ASSERT_GE(arrivals.size(), 3u);
    // The slow check ends at 3.5 periods, when ticks 2 and 3 are due already: both checks follow
    // at once. Spaced one period apart, the third would come a whole period after the second.
    EXPECT_GE(arrivals[1] - start, 3 * period + period / 2);
    // A gap under 0.6 of a period (360 ms) shows the third check ran back to back with the second
    // rather than waiting out another full period.
    EXPECT_LT(arrivals[2] - arrivals[1], period * 6 / 10);
}

}  // namespace
