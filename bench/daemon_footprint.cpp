// The daemon as a whole process: the time from starting `ostrad run --dev` to its "tunnel up" log
// line, its resident memory once idle, and the memory that 512 idle open data streams add (each
// proxied to a workspace's server) on a real relay connection to the Go relay peer. The
// multiplexer allows 512 open streams in all: the control stream, 510 held data streams, and the
// health probe that shows every held stream was accepted.
//
// Usage: bench_daemon_footprint <ostrad> <relay_peer> [runs]
// Prints one line per figure: "<name>\t<median>\t<unit>\t<min>\t<max>".
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A child process whose standard output is collected line by line on a thread of its own.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, bool stdin_pipe = false) {
        int out[2];
        int in[2] = {-1, -1};
        if (pipe2(out, O_CLOEXEC) != 0 || (stdin_pipe && pipe2(in, O_CLOEXEC) != 0)) std::abort();
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, out[1], 2);
        if (stdin_pipe) posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        std::vector<char*> args, envp;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        args.push_back(nullptr);
        envp.push_back(nullptr);
        started_ = Clock::now();
        if (posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, args.data(), envp.data()) != 0) {
            std::fprintf(stderr, "cannot start %s\n", argv[0].c_str());
            std::exit(2);
        }
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        if (stdin_pipe) {
            close(in[0]);
            stdin_ = in[1];
        }
        reader_ = std::thread([this, fd = out[0]] {
            std::string partial;
            char buf[4096];
            for (;;) {
                ssize_t n = read(fd, buf, sizeof buf);
                if (n <= 0) break;
                const auto now = Clock::now();
                partial.append(buf, std::size_t(n));
                for (std::size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
                    std::lock_guard lk(m_);
                    lines_.push_back({partial.substr(0, nl), now});
                    partial.erase(0, nl + 1);
                    cv_.notify_all();
                }
            }
            close(fd);
            std::lock_guard lk(m_);
            eof_ = true;
            cv_.notify_all();
        });
    }
    ~Child() {
        stop();
        if (reader_.joinable()) reader_.join();
    }

    pid_t pid() const { return pid_; }
    Clock::time_point started() const { return started_; }

    // The first line containing `text` (its arrival time), waiting up to `limit`.
    std::optional<std::pair<std::string, Clock::time_point>> wait_line(const std::string& text,
                                                                        std::chrono::seconds limit) {
        std::unique_lock lk(m_);
        std::size_t seen = 0;
        const auto deadline = Clock::now() + limit;
        for (;;) {
            for (; seen < lines_.size(); ++seen)
                if (lines_[seen].text.find(text) != std::string::npos) return std::pair{lines_[seen].text, lines_[seen].at};
            if (eof_ || cv_.wait_until(lk, deadline) == std::cv_status::timeout) {
                if (seen == lines_.size()) return std::nullopt;
            }
        }
    }
    void say(const std::string& line) {
        std::string l = line + "\n";
        if (write(stdin_, l.data(), l.size()) < 0) std::perror("write");
    }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        if (stdin_ >= 0) close(stdin_);
        stdin_ = -1;
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    std::string dump() {
        std::lock_guard lk(m_);
        std::string s;
        for (auto& l : lines_) s += l.text + "\n";
        return s;
    }

private:
    struct Line {
        std::string text;
        Clock::time_point at;
    };
    pid_t pid_ = -1;
    int stdin_ = -1;
    Clock::time_point started_;
    std::thread reader_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Line> lines_;
    bool eof_ = false;
};

long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

struct TempHome {
    std::string path;
    TempHome() {
        char t[] = "/tmp/ostrad-bench.XXXXXX";
        if (!mkdtemp(t)) std::abort();
        path = t;
    }
    ~TempHome() { std::system(("rm -rf '" + path + "'").c_str()); }
    void config(const std::string& relay, const std::string& extra = {}) const {
        std::ofstream out(path + "/config.toml");
        out << "mode = \"userspace\"\nrelay_url = \"" << relay << "\"\n"
            << "data_dir = \"" << path << "/data\"\nidentity_path = \"" << path << "/identity.pem\"\n"
            << "audit_log_path = \"" << path << "/audit.log\"\nheartbeat_interval_secs = 1\n"
            << "max_workspaces = 4\nper_ws_cpus = 1\nper_ws_mem_bytes = 1073741824\nauto_update = false\n"
            << extra;
    }
    std::vector<std::string> env() const {
        return {"HOME=" + path, "NO_COLOR=1", "OSTRAD_LOG=info", "DAEMON_SKIP_RELAY_CHECK=1", "DAEMON_NO_SERVICE=1"};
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
        Child d({ostrad, "--config", home.path + "/config.toml", "run", "--dev"}, home.env());
        auto up = d.wait_line("tunnel up", 30s);
        if (!up) {
            std::fprintf(stderr, "no tunnel up:\n%s", d.dump().c_str());
            return 1;
        }
        startup.add(std::chrono::duration<double, std::milli>(up->second - d.started()).count());
        std::this_thread::sleep_for(1500ms);  // idle: a heartbeat or two after start-up
        idle.add(double(rss_kib(d.pid())) / 1024.0);
    }
    startup.print("startup_to_tunnel_up", "ms");
    idle.print("idle_rss_dev", "MiB");

    // ---- 512 idle open data streams against the Go relay peer ----
    Stat base, held, added;
    for (int i = 0; i < std::max(1, runs / 2); ++i) {
        Child relay({peer, "-script", "hold", "-streams", "510"}, {}, true);
        auto listen = relay.wait_line("LISTEN ", 30s);
        if (!listen) return 1;
        const std::string addr = listen->first.substr(listen->first.find(' ') + 1);
        TempHome home;
        home.config("ws://" + addr + "/", "daemon_id = \"0b8f5e4a-1c2d-4e3f-9a0b-1c2d3e4f5a6b\"\n");
        Child d({ostrad, "--config", home.path + "/config.toml", "run"}, home.env());
        if (!relay.wait_line("HOLD-READY", 60s)) {
            std::fprintf(stderr, "relay not ready:\n%s\n%s", relay.dump().c_str(), d.dump().c_str());
            return 1;
        }
        std::this_thread::sleep_for(1000ms);
        const long before = rss_kib(d.pid());
        relay.say("GO");
        if (!relay.wait_line("HELD ", 60s)) {
            std::fprintf(stderr, "streams not held:\n%s\n%s", relay.dump().c_str(), d.dump().c_str());
            return 1;
        }
        std::this_thread::sleep_for(1000ms);
        const long after = rss_kib(d.pid());
        base.add(double(before) / 1024.0);
        held.add(double(after) / 1024.0);
        added.add(double(after - before) / 1024.0);
        d.stop();
        relay.stop();
    }
    base.print("relay_rss_one_workspace", "MiB");
    held.print("relay_rss_512_open_streams", "MiB");
    added.print("rss_added_by_512_open_streams", "MiB");
    return 0;
}
