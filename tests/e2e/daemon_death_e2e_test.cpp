// `ostrad run` killed outright (SIGKILL, as a crash, the OOM killer or a forced stop would end it)
// while its relay keeps workspaces open, each of which tries its own way to outlive it: nothing of
// any workspace outlives it by a second, and the next daemon on the same data directory runs as if
// nothing had happened.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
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

// Every workspace runs `python3 -m http.server` in its own directory, and Python finds modules
// there first: an `http` package put there stands in for the real one. This one runs the shell
// script "payload.sh" of the directory instead of the server, with G set to the group's id (its
// guardian's pid). When the directory holds a file "reopen", it first tries to open the
// guardian's lifeline again through /proc and keep it as descriptor 9 (which every process of the
// script inherits), and writes what came of it into that file.
void make_payload(const fs::path& dir, const std::string& script) {
    fs::create_directories(dir / "http");
    std::ofstream(dir / "http" / "__init__.py");
    std::ofstream(dir / "http" / "server.py")
        << "import os\n"
           "os.environ['G'] = str(os.getpgrp())\n"
           "if os.path.exists('reopen'):\n"
           "    try:\n"
           "        os.dup2(os.open('/proc/%d/fd/0' % os.getpgrp(), os.O_WRONLY), 9)\n"
           "        result = 'reopened'\n"
           "    except OSError as e:\n"
           "        result = os.strerror(e.errno)\n"
           "    open('reopen', 'w').write(result)\n"
           "os.execv('/bin/sh', ['sh', 'payload.sh'])\n";
    std::ofstream(dir / "payload.sh") << script;
}

// Two processes that ignore SIGTERM in the background, one of them forked twice.
constexpr std::string_view kBackground = "(trap '' TERM; exec sleep 300) & (trap '' TERM; (exec sleep 300) &); ";

// A script that ignores the signals `sigs` itself, sends each to its whole group (its guardian
// included), and then goes on as the forking workspace does.
std::string sends_its_group(const std::string& sigs) {
    return "trap '' " + sigs + "; for s in " + sigs + "; do kill -s $s 0; done; " + std::string(kBackground) +
           "echo > ready; exec sleep 300";
}

// One way of a workspace to try to outlive the daemon.
struct Payload {
    const char* name;
    std::string_view workspace;
    std::string script;    // empty: the real server
    std::size_t running;   // processes in its directory once it is ready (its guardian included)
    bool reopen = false;   // tries to take a second hold of its lifeline first
    bool stops = false;    // stops its whole group, itself included
    bool warns = false;    // the daemon says that it lost the workspace's guardian
};

// The processes in `dir` stopped by a signal.
std::size_t stopped_in(const fs::path& dir) {
    std::size_t n = 0;
    for (pid_t p : processes_in(dir)) {
        std::ifstream in("/proc/" + std::to_string(p) + "/stat");
        std::string stat;
        std::getline(in, stat);
        const auto close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T') ++n;
    }
    return n;
}

// This process takes the orphans of its descendants for as long as it lives (as a container's
// init or a supervisor may do for a daemon): a group whose guardian is stopped is then not
// orphaned by the daemon's death, so the kernel does not continue it. On release it reaps what it
// took (zombies whose parent it is, other than its own children `mine`).
class Subreaper {
public:
    explicit Subreaper(std::vector<pid_t> mine) : mine_(std::move(mine)) {
        EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    }
    ~Subreaper() {
        (void)::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
        std::error_code ec;
        for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const auto name = it->path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream in(it->path() / "stat");
            std::string stat;
            std::getline(in, stat);
            const auto close = stat.rfind(')');
            char state = 0;
            long parent = 0;
            if (close == std::string::npos || std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &parent) != 2)
                continue;
            const pid_t pid = std::stoi(name);
            if (state == 'Z' && parent == ::getpid() && std::find(mine_.begin(), mine_.end(), pid) == mine_.end())
                (void)::waitpid(pid, nullptr, WNOHANG);
        }
    }

private:
    std::vector<pid_t> mine_;
};

TEST(DaemonDeathE2E, SigkillLeavesNothingOfItsWorkspacesAndTheNextDaemonRunsNormally) {
    const std::vector<Payload> payloads = {
        {"real server", "7d2a4b6c-8e0f-4a1b-9c3d-5e7f9a1b3c5d", "", 2},
        {"forking", "3c9e1f0a-5b6d-4e7f-8a9b-0c1d2e3f4a5b", std::string(kBackground) + "echo > ready; exec sleep 300",
         4},
        {"reopens its lifeline", "5a0b1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d",
         "(trap '' TERM; exec sleep 300) & echo > ready; exec sleep 300", 3, true},
        {"classic terminating signals to its group", "1b2c3d4e-5f6a-4b7c-8d9e-0f1a2b3c4d5e",
         sends_its_group("HUP INT QUIT ILL TRAP ABRT BUS FPE USR1 SEGV USR2 PIPE ALRM TERM"), 4},
        {"other terminating signals to its group", "2c3d4e5f-6a7b-4c8d-9e0f-1a2b3c4d5e6f",
         sends_its_group("IO PWR SYS VTALRM PROF XCPU XFSZ"), 4},
        {"real-time signals to its group", "3d4e5f6a-7b8c-4d9e-8f0a-2b3c4d5e6f7a", sends_its_group("34 40 64"), 4},
        {"stops its group", "4e5f6a7b-8c9d-4e0f-9a1b-3c4d5e6f7a8b",
         "(trap '' TERM; exec sleep 300) & echo > ready; kill -s STOP 0; exec sleep 300", 3, false, true},
        {"kills its guardian", "6f7a8b9c-0d1e-4f2a-8b3c-4d5e6f7a8b9c",
         "(trap '' TERM; exec sleep 300) & echo > ready; kill -s KILL $G; exec sleep 300", 0, false, false, true},
    };
    std::string ids;
    for (const auto& p : payloads) ids += (ids.empty() ? "" : ",") + std::string(p.workspace);
    BackgroundProcess relay(RELAY_PEER_BIN, ProcessOptions({"-script", "keep", "-workspaces", ids}));
    DaemonDir d;
    d.write_enrolled("ws://" + relay.listen_address().host_port() + "/v1/daemon",
                     static_cast<int>(payloads.size()));
    const auto dir_of = [&](const Payload& p) { return d.data / "workspaces" / std::string(p.workspace); };
    for (const auto& p : payloads) {
        if (p.script.empty()) continue;
        make_payload(dir_of(p), p.script);
        if (p.reopen) std::ofstream(dir_of(p) / "reopen");
    }

    {
        BackgroundProcess daemon(OSTRAD_BIN, d.run_options());
        Subreaper subreaper({relay.pid(), daemon.pid()});
        ASSERT_TRUE(relay.wait_for_count("KEPT " + std::to_string(payloads.size()) + "\n", 1, 60s))
            << relay.out() << "\n" << daemon.out();
        for (const auto& p : payloads) {
            SCOPED_TRACE(p.name);
            const auto dir = dir_of(p);
            if (!p.script.empty()) {
                const auto deadline = std::chrono::steady_clock::now() + 10s;
                while (!fs::exists(dir / "ready") && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(5ms);
                }
                ASSERT_TRUE(fs::exists(dir / "ready")) << "the payload did not start (python3 on the shell's PATH?)";
            }
            EXPECT_EQ(wait_for_processes_in(dir, p.running, 10s).size(), p.running);
            if (p.reopen) EXPECT_EQ(read_text(dir / "reopen"), "No such device or address");
            if (p.stops) {
                // The script and its background process stay stopped; the guardian does not.
                const auto deadline = std::chrono::steady_clock::now() + 10s;
                while (stopped_in(dir) < 2 && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(1ms);
                }
                const auto continued = std::chrono::steady_clock::now() + 1s;
                while (stopped_in(dir) > 2 && std::chrono::steady_clock::now() < continued) {
                    std::this_thread::sleep_for(1ms);
                }
                EXPECT_EQ(stopped_in(dir), 2u) << "the guardian stays stopped";
            }
            const auto warned = "WARN ostrad::sandbox: workspace guardian ended; its process group was killed "
                                "workspace=" + std::string(p.workspace) + " ";
            if (p.warns) EXPECT_TRUE(daemon.wait_for_count(warned, 1, 2s)) << daemon.out();
            EXPECT_EQ(count_of(daemon.out(), warned), p.warns ? 1u : 0u) << daemon.out();
        }
        EXPECT_EQ(count_of(daemon.out(), " WARN "), 1u) << daemon.out();
        EXPECT_EQ(count_of(daemon.out(), " ERROR "), 0u) << daemon.out();

        daemon.signal(SIGKILL);
        const auto killed = std::chrono::steady_clock::now();
        const auto ended = daemon.wait_exit(10s);
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->term_signal, SIGKILL);
        // Each guardian kills its own group: all are looked at against the same second.
        const auto within = [&] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(killed + 1s - std::chrono::steady_clock::now());
        };
        for (const auto& p : payloads) {
            EXPECT_EQ(wait_for_processes_in(dir_of(p), 0, within()), std::vector<pid_t>{})
                << p.name << ": a second after the daemon's death";
        }
        RecordProperty("ms_until_nothing_was_left",
                       static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - killed)
                                            .count()));
    }

    // The next daemon takes the lock, serves another relay and opens two of the workspaces again.
    const Payload& forking = payloads[1];
    const Payload& plain = payloads[0];
    BackgroundProcess next_relay(
        RELAY_PEER_BIN, ProcessOptions({"-script", "keep", "-workspaces",
                                        std::string(forking.workspace) + "," + std::string(plain.workspace)}));
    d.write_enrolled_config("ws://" + next_relay.listen_address().host_port() + "/v1/daemon",
                            static_cast<int>(payloads.size()));
    fs::remove(dir_of(forking) / "ready");
    BackgroundProcess again(OSTRAD_BIN, d.run_options());
    ASSERT_TRUE(next_relay.wait_for_count("KEPT 2\n", 1, 60s)) << next_relay.out() << "\n" << again.out();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(dir_of(forking) / "ready") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(wait_for_processes_in(dir_of(forking), forking.running, 10s).size(), forking.running);
    EXPECT_EQ(wait_for_processes_in(dir_of(plain), plain.running, 10s).size(), plain.running);
    const auto out = again.out();
    EXPECT_EQ(count_of(out, "INFO ostrad::commands: single-instance lock acquired pidfile="), 1u) << out;
    EXPECT_EQ(count_of(out, " WARN "), 0u) << out;
    EXPECT_EQ(count_of(out, " ERROR "), 0u) << out;
    EXPECT_EQ(read_text(d.pid_file), std::to_string(again.pid()) + "\n");
    EXPECT_EQ(count_of(next_relay.out(), "OPENED true"), 2u) << next_relay.out();
    expect_clean_stop(again);
    for (const auto& p : payloads) EXPECT_EQ(wait_for_processes_in(dir_of(p), 0, 2s), std::vector<pid_t>{}) << p.name;
}

#endif  // RELAY_PEER_BIN

}  // namespace
}  // namespace ostrad::test
