// `ostrad run` stopped by SIGTERM at the moments where it waits: on its relay, on a name lookup, in
// the middle of a self-update. Every stop ends with status 0 within 2 s of the signal; between
// "supervisor initialized" and "supervisor shut down cleanly" the daemon logs no WARN or ERROR
// line that the moment does not call for, and nothing after that last line. An interrupted
// self-update leaves the executable whole and nothing beside it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/daemon_fixture.hpp"
#include "e2e/file_events.hpp"
#include "support/sanitizers.hpp"
#include "support/http_test_server.hpp"
#include "support/sha256.hpp"
#include "support/temp_dir.hpp"

namespace ostrad::test {
namespace {

constexpr std::string_view kInitialized = "INFO ostrad::supervisor: supervisor initialized";
constexpr std::string_view kStopped = "INFO ostrad::supervisor: supervisor shut down cleanly";

// Between the start and the clean stop no WARN or ERROR line but those holding `allowed` (when
// not empty), and the clean stop is the last line of all.
void expect_quiet_stop(const std::string& out, std::string_view allowed) {
    const auto from = out.find(kInitialized);
    const auto to = out.find(kStopped);
    ASSERT_NE(from, std::string::npos) << out;
    ASSERT_NE(to, std::string::npos) << out;
    std::istringstream lines(out.substr(from, to - from));
    for (std::string line; std::getline(lines, line);) {
        const bool loud = line.find(" WARN ") != std::string::npos || line.find(" ERROR ") != std::string::npos;
        if (loud && (allowed.empty() || line.find(allowed) == std::string::npos)) {
            ADD_FAILURE() << "logged while stopping: " << line << "\nwhole output:\n" << out;
        }
    }
    EXPECT_EQ(out.find('\n', to), out.size() - 1) << "lines after the clean stop:\n" << out.substr(to);
}

// A loopback listener that takes one connection, reads its request and never answers.
class SilentListener {
public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ADD_FAILURE() << "listener: " << std::strerror(errno);
        }
        port_ = ntohs(addr.sin_port);
    }
    ~SilentListener() {
        if (conn_ >= 0) ::close(conn_);
        if (fd_ >= 0) ::close(fd_);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    std::uint16_t port() const { return port_; }

    // Waits for a connection whose request headers have all arrived.
    bool wait_for_request(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        auto wait_readable = [&](int fd) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            return left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) == 1;
        };
        if (!wait_readable(fd_)) return false;
        conn_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn_ < 0) return false;
        std::string request;
        while (request.find("\r\n\r\n") == std::string::npos) {
            char buf[1024];
            if (!wait_readable(conn_)) return false;
            const ssize_t n = ::read(conn_, buf, sizeof buf);
            if (n <= 0) return false;
            request.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }

private:
    int fd_ = -1;
    int conn_ = -1;
    std::uint16_t port_ = 0;
};

// ASAN_OPTIONS of this process with `option` added (a library preloaded into a sanitized daemon
// comes before the sanitizer's runtime, which the runtime refuses unless told otherwise).
std::string asan_options_with(std::string_view option) {
    std::string options = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    if (!options.empty()) options += ':';
    return options + std::string(option);
}

#ifdef RELAY_PEER_BIN

TEST(ShutdownE2E, SigtermWhereverTheDaemonWaitsIsPromptAndQuiet) {
    enum class Relay { Peer, Silent, StalledLookup };
    struct Moment {
        const char* name;
        Relay relay;
        std::vector<std::string> peer_flags;
        const char* peer_line;    // the relay peer's line that marks the moment, or ""
        const char* daemon_line;  // else the daemon's
        const char* allowed;      // a WARN that the moment calls for, or ""
        std::chrono::milliseconds within = 2s;  // from the signal to the exit
    };
    const Moment moments[] = {
        {"the relay accepts TCP and never answers the upgrade", Relay::Silent, {}, "", "", ""},
        {"the relay upgrades and never sends the challenge", Relay::Peer, {"-close-at", "stall"}, "HELLO ", "", ""},
        {"an idle session", Relay::Peer, {"-script", "idle"}, "HEARTBEAT", "", ""},
        // The daemon ends the session as it must (an INFO, then the WARN of the reconnect) and
        // waits out its back-off while the relay keeps the connection.
        {"the relay has closed only the control stream", Relay::Peer, {"-script", "close-control"}, "",
         "WARN ostrad::supervisor: tunnel down; reconnecting", "WARN ostrad::supervisor: tunnel down; reconnecting"},
        {"a heartbeat write stuck behind a full socket", Relay::Peer, {"-script", "stall"}, "STALLED", "", ""},
        {"a name lookup that never returns", Relay::StalledLookup, {}, "", "LOOKUP-STALLED", "", 1s},
    };
    for (const auto& m : moments) {
        SCOPED_TRACE(m.name);
        std::unique_ptr<BackgroundProcess> peer;
        std::optional<SilentListener> silent;
        std::string url;
        switch (m.relay) {
            case Relay::Peer:
                peer = std::make_unique<BackgroundProcess>(RELAY_PEER_BIN, ProcessOptions(m.peer_flags));
                url = "ws://" + peer->listen_address().host_port() + "/v1/daemon";
                break;
            case Relay::Silent:
                silent.emplace();
                url = "ws://127.0.0.1:" + std::to_string(silent->port()) + "/v1/daemon";
                break;
            case Relay::StalledLookup:
                url = "ws://localhost:9/v1/daemon";  // a name: it must be looked up
                break;
        }
        DaemonDir d;
        d.write_enrolled(url);
        ProcessOptions options = d.run_options();
        if (m.relay == Relay::StalledLookup) {
            options.env["LD_PRELOAD"] = STALLED_LOOKUP_LIB;
            options.env["ASAN_OPTIONS"] = asan_options_with("verify_asan_link_order=0");
        }
        BackgroundProcess daemon(OSTRAD_BIN, options);

        bool reached = false;
        if (silent) {
            reached = silent->wait_for_request(30s);
        } else if (*m.peer_line) {
            reached = peer->wait_for_line(m.peer_line, 30s).has_value();
        } else {
            reached = daemon.wait_for_line(m.daemon_line, 30s).has_value();
        }
        ASSERT_TRUE(reached) << daemon.out() << daemon.err() << (peer ? "\nrelay:\n" + peer->out() : "");

        daemon.signal(SIGTERM);
        const auto ended = daemon.wait_exit(m.within);  // measured from the signal
        ASSERT_TRUE(ended) << "still running " << m.within.count() << " ms after SIGTERM; output:\n" << daemon.out();
        EXPECT_EQ(ended->exit_status, 0) << ended->describe() << "\n" << ended->err;
        expect_quiet_stop(ended->out, m.allowed);
    }
}

#endif  // RELAY_PEER_BIN

bool same_content(const fs::path& a, const fs::path& b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::vector<char> bx(1 << 20), by(1 << 20);
    for (;;) {
        x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
        y.read(by.data(), static_cast<std::streamsize>(by.size()));
        if (x.gcount() != y.gcount() || !std::equal(bx.begin(), bx.begin() + x.gcount(), by.begin())) return false;
        if (x.gcount() == 0) return true;
    }
}

// SIGTERM as soon as the self-update's temporary file appears, round after round: each time the
// executable is whole, the old one or the new one, and nothing is left beside it.
TEST(ShutdownE2E, SigtermDuringTheSelfUpdateLeavesTheExecutableWholeAndNothingBeside) {
    DaemonDir d;
    const fs::path bin = d.dir.path() / "bin";
    const fs::path exe = bin / "ostrad";
    const fs::path pristine = d.dir.path() / "ostrad.pristine";
    fs::create_directories(bin);
    fs::copy_file(OSTRAD_BIN, exe);
    fs::copy_file(OSTRAD_BIN, pristine);

    // A release large enough that its write takes a while.
    const std::string release = "#!/bin/sh\necho 0.2.0\n" + std::string(32u << 20, '\n');
    HttpTestServer server;
    server.route("/releases/ostrad", CannedReply{.body = release});
    server.route("/manifest.json",
                 CannedReply{.body = R"({"schema":1,"latest":"0.2.0","channel":"stable",)"
                                     R"("targets":{"x86_64-apple-darwin":{"url":")" +
                                     server.url("/releases/ostrad") + R"(","sha256":")" + sha256_hex(release) +
                                     R"(","size":)" + std::to_string(release.size()) + "}}}"});
    // No relay answers: the sessions fail and back off while the update runs.
    d.write("ws://127.0.0.1:9/v1/daemon", "daemon_id = \"" + std::string(kDaemonId) +
                                              "\"\nauto_update = true\nupdate_check_interval_secs = 1\n"
                                              "update_manifest_url = \"" + server.url("/manifest.json") + "\"\n");

    int cut_before_the_rename = 0;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int watch = ::inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, bin.c_str(), IN_CREATE), 0);
        BackgroundProcess daemon(exe, d.run_options());
        const bool created = wait_for_created(watch, ".ostrad-update-", 60s);
        ::close(watch);
        ASSERT_TRUE(created) << daemon.out();
        daemon.signal(SIGTERM);
        const auto ended = daemon.wait_exit(10s);
        ASSERT_TRUE(ended) << "no exit after SIGTERM; output:\n" << daemon.out();
        EXPECT_EQ(ended->exit_status, 0) << ended->describe() << "\n" << ended->err;
        EXPECT_EQ(count_of(ended->out, std::string(kStopped)), 1u) << ended->out;

        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(bin)) names.push_back(e.path().filename());
        EXPECT_EQ(names, std::vector<std::string>{"ostrad"}) << "left beside the executable";
        if (same_content(exe, pristine)) {
            ++cut_before_the_rename;
        } else {
            ASSERT_EQ(read_text(exe), release) << "the executable is neither the old one nor the new one";
            ostrad::testing::replace_file(pristine, exe);  // the next round runs it
        }
    }
    RecordProperty("cut_before_the_rename", cut_before_the_rename);
}

// SIGTERM at moments spread over a slow self-update download (0.1 to 0.9 s into it), in many
// daemons, several at a time: each one ends with status 0. The transfer is still running when the
// runtime goes, and ends (or is stopped) after it; whatever it does then must touch nothing that
// went, nor trip over the process's own exit.
TEST(ShutdownE2E, SigtermDuringASlowDownloadAlwaysEndsWithStatusZero) {
#if OSTRAD_ASAN
    // A sanitized daemon costs several times the processor time, and the sanitizer reports a touch
    // of freed memory even where it would not crash: a third of the runs shows the same faults.
    constexpr int kRuns = 80;
#else
    constexpr int kRuns = 240;
#endif
    constexpr int kAtOnce = 12;
    // About a second for the whole artifact; its digest never matches, so nothing is ever swapped
    // (the daemons run the build output itself).
    const std::string artifact(64 * 1024, 'x');
    std::atomic<int> next{0};
    std::mutex mutex;
    std::vector<std::string> failures;
    auto fail = [&](int run, std::string what) {
        std::lock_guard lock(mutex);
        failures.push_back("run " + std::to_string(run) + ": " + std::move(what));
    };
    auto runs = [&] {
        for (int run; (run = next.fetch_add(1)) < kRuns;) {
            HttpTestServer server;
            server.route("/releases/ostrad",
                         CannedReply{.body = artifact, .pace_bytes = 1024, .pace_interval = 15ms});
            server.route("/manifest.json",
                         CannedReply{.body = R"({"schema":1,"latest":"0.2.0","targets":{"x86_64-apple-darwin":)"
                                             R"({"url":")" + server.url("/releases/ostrad") + R"(","sha256":")" +
                                             std::string(64, '0') + R"(","size":)" +
                                             std::to_string(artifact.size()) + "}}}"});
            DaemonDir d;
            // No relay answers: the sessions fail and back off while the download runs.
            d.write("ws://127.0.0.1:9/v1/daemon", "daemon_id = \"" + std::string(kDaemonId) +
                                                      "\"\nauto_update = true\nupdate_check_interval_secs = 1\n"
                                                      "update_manifest_url = \"" + server.url("/manifest.json") +
                                                      "\"\n");
            BackgroundProcess daemon(OSTRAD_BIN, d.run_options());
            // The second request is the artifact's: the download is under way.
            if (!server.wait_for_requests(2) || server.requests()[1].target != "/releases/ostrad") {
                fail(run, "the download did not start:\n" + daemon.out() + daemon.err());
                continue;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100 + (run * 37) % 801));
            daemon.signal(SIGTERM);
            const auto ended = daemon.wait_exit(10s);
            if (!ended) {
                fail(run, "no exit after SIGTERM:\n" + daemon.out());
            } else if (ended->exit_status != 0 || count_of(ended->out, std::string(kStopped)) != 1) {
                fail(run, ended->describe() + "\n" + ended->out + ended->err);
            }
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kAtOnce; ++i) threads.emplace_back(runs);
    for (auto& t : threads) t.join();
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << kRuns << " runs failed; the first:\n"
                                  << (failures.empty() ? "" : failures.front());
}

}  // namespace
}  // namespace ostrad::test
