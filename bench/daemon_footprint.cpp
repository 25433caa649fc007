// The daemon as a whole process: the time from starting `ostrad run --dev` to its "tunnel up" log
// line, its resident memory once idle, and the memory that 512 idle open data streams add (each
// proxied to a workspace's server) on a real relay connection to the Go relay peer. The
// multiplexer allows 512 open streams in all: the control stream, 510 held data streams, and the
// health probe that shows every held stream was accepted.
//
// Usage: bench_daemon_footprint <ostrad> <relay_peer> [runs]
// Prints one line per figure: "<name>\t<median>\t<unit>\t<min>\t<max>".
#include "support/child_process.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ostrad::test::BackgroundProcess;
using ostrad::test::ProcessOptions;

// Ends a child with SIGTERM (and the end of its standard input), as the daemon and the relay peer
// want to be ended; BackgroundProcess's own end kills outright.
void stop(BackgroundProcess& child) {
    child.signal(SIGTERM);
    child.finish(10s);
}

// The daemon, stopped with SIGTERM however the run ends, so that it stops its workspaces'
// processes too.
struct Daemon : BackgroundProcess {
    using BackgroundProcess::BackgroundProcess;
    ~Daemon() { stop(*this); }
};

// Standard output and error of a child, for a failure's report.
std::string dump(BackgroundProcess& child) { return child.out() + child.err(); }

long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

struct TempHome {
    ostrad::testing::TempDir dir;
    std::string path = dir.path().string();

    void config(const std::string& relay, const std::string& extra = {}) const {
        std::ofstream out(path + "/config.toml");
        out << "mode = \"userspace\"\nrelay_url = \"" << relay << "\"\n"
            << "data_dir = \"" << path << "/data\"\nidentity_path = \"" << path << "/identity.pem\"\n"
            << "audit_log_path = \"" << path << "/audit.log\"\nheartbeat_interval_secs = 1\n"
            << "max_workspaces = 4\nper_ws_cpus = 1\nper_ws_mem_bytes = 1073741824\nauto_update = false\n"
            << extra;
    }
    // `ostrad run` with this home and its configuration.
    ProcessOptions run_options(std::vector<std::string> run_args = {}) const {
        ProcessOptions o({"--config", path + "/config.toml", "run"});
        o.args.insert(o.args.end(), run_args.begin(), run_args.end());
        o.home = dir.path();
        o.env["NO_COLOR"] = "1";
        o.env["OSTRAD_LOG"] = "info";
        return o;
    }
};

struct Stat {
    std::vector<double> v;
    void add(double x) { v.push_back(x); }
    void print(const char* name, const char* unit) {
        if (v.empty()) {
            std::printf("%s\tnan\t%s\tnan\tnan\n", name, unit);
            return;
        }
        std::sort(v.begin(), v.end());
        const double med = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
        std::printf("%s\t%.2f\t%s\t%.2f\t%.2f\n", name, med, unit, v.front(), v.back());
        std::fflush(stdout);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <ostrad> <relay_peer> [runs]\n", argv[0]);
        return 2;
    }
    const std::string ostrad = argv[1], peer = argv[2];
    const int runs = argc > 3 ? std::atoi(argv[3]) : 5;

    // ---- start to "tunnel up" and idle memory on the dev path ----
    Stat startup, idle;
    for (int i = 0; i < runs; ++i) {
        TempHome home;
        home.config("mock://dev");
        Daemon d(ostrad, home.run_options({"--dev"}));
        auto up = d.wait_for_line("tunnel up", 30s);
        if (!up) {
            std::fprintf(stderr, "no tunnel up:\n%s", dump(d).c_str());
            return 1;
        }
        startup.add(std::chrono::duration<double, std::milli>(up->at - d.started()).count());
        std::this_thread::sleep_for(1500ms);  // idle: a heartbeat or two after start-up
        idle.add(double(rss_kib(d.pid())) / 1024.0);
    }
    startup.print("startup_to_tunnel_up", "ms");
    idle.print("idle_rss_dev", "MiB");

    // ---- 512 idle open data streams against the Go relay peer ----
    Stat base, held, added;
    for (int i = 0; i < std::max(1, runs / 2); ++i) {
        BackgroundProcess relay(peer, {"-script", "hold", "-streams", "510"});
        const std::string addr = relay.listen_address().host_port();
        TempHome home;
        home.config("ws://" + addr + "/", "daemon_id = \"0b8f5e4a-1c2d-4e3f-9a0b-1c2d3e4f5a6b\"\n");
        Daemon d(ostrad, home.run_options());
        if (!relay.wait_for_line("HOLD-READY", 60s)) {
            std::fprintf(stderr, "relay not ready:\n%s\n%s", dump(relay).c_str(), dump(d).c_str());
            return 1;
        }
        std::this_thread::sleep_for(1000ms);
        const long before = rss_kib(d.pid());
        relay.write_stdin("GO\n");
        if (!relay.wait_for_line("HELD ", 60s)) {
            std::fprintf(stderr, "streams not held:\n%s\n%s", dump(relay).c_str(), dump(d).c_str());
            return 1;
        }
        std::this_thread::sleep_for(1000ms);
        const long after = rss_kib(d.pid());
        base.add(double(before) / 1024.0);
        held.add(double(after) / 1024.0);
        added.add(double(after - before) / 1024.0);
        stop(d);
        stop(relay);
    }
    base.print("relay_rss_one_workspace", "MiB");
    held.print("relay_rss_512_open_streams", "MiB");
    added.print("rss_added_by_512_open_streams", "MiB");
    return 0;
}
