// `ostrad run` killed outright (SIGKILL, as a crash, the OOM killer or a forced stop would end it)
// while its relay keeps two workspaces open: nothing of either workspace outlives it by a second,
// and the next daemon on the same data directory runs as if nothing had happened.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/daemon_fixture.hpp"

namespace ostrad::test {
namespace {

#ifdef RELAY_PEER_BIN

constexpr std::string_view kForking = "3c9e1f0a-5b6d-4e7f-8a9b-0c1d2e3f4a5b";
constexpr std::string_view kPlain = "7d2a4b6c-8e0f-4a1b-9c3d-5e7f9a1b3c5d";

// Every workspace runs `python3 -m http.server` in its own directory, and Python finds modules
// there first: an `http` package put there stands in for the real one. This one replaces the
// server with a shell that leaves two processes that ignore SIGTERM in the background, one of
// them forked twice, and writes "forked" once they are started.
void make_forking(const fs::path& dir) {
    fs::create_directories(dir / "http");
    std::ofstream(dir / "http" / "__init__.py");
    std::ofstream(dir / "http" / "server.py")
        << "import os\n"
           "os.execv('/bin/sh', ['sh', '-c', \"(trap '' TERM; exec sleep 300) & "
           "(trap '' TERM; (exec sleep 300) &); echo > forked; exec sleep 300\"])\n";
}

TEST(DaemonDeathE2E, SigkillLeavesNothingOfItsWorkspacesAndTheNextDaemonRunsNormally) {
    BackgroundProcess relay(RELAY_PEER_BIN, ProcessOptions({"-script", "keep", "-workspaces",
                                                            std::string(kForking) + "," + std::string(kPlain)}));
    const std::string url = "ws://" + relay.listen_address().host_port() + "/v1/daemon";
    DaemonDir d;
    d.write_enrolled(url);
    const fs::path forking = d.data / "workspaces" / std::string(kForking);
    const fs::path plain = d.data / "workspaces" / std::string(kPlain);
    make_forking(forking);

    // Each workspace: its guardian and its server; the forking one's two background processes.
    auto open_both = [&](BackgroundProcess& daemon, std::size_t round) {
        ASSERT_TRUE(relay.wait_for_count("KEPT 2\n", round, 60s)) << relay.out() << "\n" << daemon.out();
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!fs::exists(forking / "forked") && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_TRUE(fs::exists(forking / "forked"))
            << "the forking workspace's server did not start (python3 on the shell's default PATH?)";
        ASSERT_EQ(wait_for_processes_in(forking, 4, 10s).size(), 4u);
        ASSERT_EQ(wait_for_processes_in(plain, 2, 10s).size(), 2u);
    };

    {
        BackgroundProcess daemon(OSTRAD_BIN, d.run_options());
        open_both(daemon, 1);
        if (HasFatalFailure()) return;
        fs::remove(forking / "forked");
        daemon.signal(SIGKILL);
        const auto killed = std::chrono::steady_clock::now();
        const auto ended = daemon.wait_exit(10s);
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->term_signal, SIGKILL);
        // Each guardian kills its own group: the two are looked at against the same second.
        const auto within = [&] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(killed + 1s - std::chrono::steady_clock::now());
        };
        const auto left_forking = wait_for_processes_in(forking, 0, within());
        const auto left_plain = wait_for_processes_in(plain, 0, within());
        RecordProperty("ms_until_nothing_was_left",
                       static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - killed)
                                            .count()));
        EXPECT_EQ(left_forking, std::vector<pid_t>{}) << "a second after the daemon's death";
        EXPECT_EQ(left_plain, std::vector<pid_t>{}) << "a second after the daemon's death";
    }

    // The next daemon takes the lock, serves the relay and opens both workspaces again.
    BackgroundProcess again(OSTRAD_BIN, d.run_options());
    open_both(again, 2);
    if (HasFatalFailure()) return;
    const auto out = again.out();
    EXPECT_EQ(count_of(out, "INFO ostrad::commands: single-instance lock acquired pidfile="), 1u) << out;
    EXPECT_EQ(count_of(out, " WARN "), 0u) << out;
    EXPECT_EQ(count_of(out, " ERROR "), 0u) << out;
    EXPECT_EQ(read_text(d.pid_file), std::to_string(again.pid()) + "\n");
    EXPECT_EQ(count_of(relay.out(), "OPENED true"), 4u) << relay.out();
    expect_clean_stop(again);
    EXPECT_EQ(wait_for_processes_in(forking, 0, 2s), std::vector<pid_t>{});
    EXPECT_EQ(wait_for_processes_in(plain, 0, 2s), std::vector<pid_t>{});
}

#endif  // RELAY_PEER_BIN

}  // namespace
}  // namespace ostrad::test
