// The host commands as a new user meets them: setup, status, doctor, run --dev, uninstall, and
// setup's interactive review answered through a pseudo-terminal.
#include "support/child_process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace ostrad::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using ostrad::testing::read_file;

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

int wait_exit(pid_t pid) {
    const int status = reap(pid).value();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

class NewUser : public ::testing::Test {
protected:
    ProcessResult ostrad(std::vector<std::string> args, std::optional<std::string> stdin_text = std::nullopt) {
        std::vector<std::string> full{"--config", config_.string()};
        full.insert(full.end(), args.begin(), args.end());
        ProcessOptions options(full);
        options.home = home_.path();
        options.stdin_text = std::move(stdin_text);
        return run_ostrad(options);
    }

    // setup points the data directory at the default directories; keep everything of this test
    // inside its own temporary directory (it may run as root, whose defaults are system paths).
    void keep_data_in_temp() {
        std::string text = read_file(config_);
        const auto start = text.find("data_dir = \"");
        ASSERT_NE(start, std::string::npos) << text;
        const auto value = start + 12;
        const std::string old_dir = text.substr(value, text.find('"', value) - value);
        replace_all(text, "\"" + old_dir, "\"" + data_.string());
        std::ofstream(config_, std::ios::trunc) << text;
    }

    TempDir home_;
    TempDir work_;
    fs::path config_ = work_.path() / "etc" / "config.toml";
    fs::path data_ = work_.path() / "data";
};

TEST_F(NewUser, SetupStatusDoctorRunUninstall) {
    // Doctor blocks before anything is set up.
    auto doctor = ostrad({"doctor"});
    EXPECT_EQ(doctor.exit_status, 1);
    EXPECT_EQ(doctor.err, "ostrad: doctor found blocking issues (see report above)\n");
    EXPECT_NE(doctor.out.find("  config   FAIL - config error: read "), std::string::npos) << doctor.out;

    auto setup = ostrad({"setup", "--yes", "--relay-url", "mock://dev"});
    ASSERT_EQ(setup.exit_status, 0) << setup.err;
    EXPECT_NE(setup.out.find("o checking this host\n"), std::string::npos) << setup.out;
    EXPECT_NE(setup.out.find("  wrote " + config_.string() + " (mode Userspace, 4 workspaces)\n"), std::string::npos);
    EXPECT_NE(setup.out.find("  generated identity: " + (config_.parent_path() / "identity.pem").string() + "\n"),
              std::string::npos);
    EXPECT_TRUE(setup.out.ends_with("\n  next - link this daemon to your Corvane account or org (mint a single-use "
                                    "token in the dashboard):\n    sudo ostrad enroll --token cv_enroll_...\n"))
        << setup.out;
    keep_data_in_temp();

    auto status = ostrad({"status"});
    EXPECT_EQ(status.exit_status, 0);
    EXPECT_NE(status.out.find("  state:    configured\n  owner:    not enrolled\n  mode:     Userspace\n"),
              std::string::npos)
        << status.out;
    EXPECT_NE(status.out.find("  identity: present (fp "), std::string::npos);

    doctor = ostrad({"doctor"});
    EXPECT_EQ(doctor.exit_status, 0) << doctor.out << doctor.err;
    EXPECT_NE(doctor.out.find("  tunnel   dev relay (mock://dev) - in-process, no live handshake\n"), std::string::npos);

    // run --dev comes up on the in-process relay and stops cleanly on SIGTERM.
    {
        ProcessOptions options({"--config", config_.string(), "run", "--dev"});
        options.home = home_.path();
        options.env["NO_COLOR"] = "1";
        options.env["OSTRAD_LOG"] = "info";
        BackgroundProcess daemon(OSTRAD_BIN, options);
        EXPECT_TRUE(daemon.wait_for_count("tunnel up (in-process dev relay)", 1, 20s)) << daemon.out() << daemon.err();
        daemon.signal(SIGTERM);
        const auto r = daemon.wait_exit(10s);
        ASSERT_TRUE(r) << daemon.out();
        EXPECT_EQ(r->exit_status, 0) << r->describe() << "\n" << r->err;
        EXPECT_NE(r->out.find("supervisor shut down cleanly"), std::string::npos) << r->out;
    }

    auto uninstall = ostrad({"uninstall", "--yes"});
    ASSERT_EQ(uninstall.exit_status, 0) << uninstall.err;
    EXPECT_NE(uninstall.out.find("  \u2022 removed " + config_.string() + "\n"), std::string::npos) << uninstall.out;
    EXPECT_NE(uninstall.out.find("  \u2022 removed " + data_.string() + "\n"), std::string::npos);
    EXPECT_TRUE(uninstall.out.ends_with("  done. re-run `ostrad setup` to reinstall.\n"));
    EXPECT_FALSE(fs::exists(config_) || fs::exists(data_) || fs::exists(config_.parent_path() / "identity.pem"));

    status = ostrad({"status"});
    EXPECT_EQ(status.exit_status, 0);
    EXPECT_NE(status.out.find("  state:    not configured\n"), std::string::npos);
}

TEST_F(NewUser, SetupWithoutTerminalIsADryRun) {
    auto setup = ostrad({"setup"}, std::string("y\n"));
    EXPECT_EQ(setup.exit_status, 0);
    EXPECT_TRUE(setup.out.ends_with("  dry run - nothing written. apply with `ostrad setup --yes [--mode MODE]`,\n"
                                    "  or run `ostrad setup` on a terminal to do it interactively.\n"))
        << setup.out;
    EXPECT_FALSE(fs::exists(config_));

    auto json = ostrad({"setup", "--json", "--yes", "--token", "cv_enroll_secret"});
    EXPECT_EQ(json.exit_status, 0);
    EXPECT_NE(json.out.find("\"token_supplied\": true"), std::string::npos);
    EXPECT_TRUE(json.out.ends_with("\"result\": \"completed\"\n  }\n}")) << json.out;
    EXPECT_FALSE(fs::exists(config_));
}

// Runs `setup` on a pseudo-terminal and answers its review prompt (and, when it proceeds, the
// token prompt with an empty line).
struct PtyRun {
    std::string output;
    int status = -1;
};

PtyRun setup_on_pty(const fs::path& home, const fs::path& config, const std::string& answer, bool end_of_input) {
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::system_error(errno, std::generic_category());
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    ProcessOptions options;
    options.env["NO_COLOR"] = "1";
    const pid_t pid = spawn_child({.program = OSTRAD_BIN,
                                   .args = {"--config", config.string(), "setup", "--plain"},
                                   .env = child_environment(options, home),
                                   .in = slave,
                                   .out = slave,
                                   .err = slave,
                                   .new_session = true});
    ::close(slave);

    PtyRun run;
    int prompts = 0;
    char buf[4096];
    for (;;) {
        pollfd pfd{master, POLLIN, 0};
        if (::poll(&pfd, 1, 20000) <= 0) break;
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;  // EIO once the child has closed the terminal
        run.output.append(buf, static_cast<std::size_t>(n));
        const bool at_prompt = run.output.ends_with("  > ");
        if (at_prompt && prompts == 0) {
            ++prompts;
            if (end_of_input) {
                const char eof = 4;  // VEOF at the start of a line
                (void)::write(master, &eof, 1);
            } else {
                (void)::write(master, answer.data(), answer.size());
            }
        } else if (at_prompt && prompts == 1) {
            ++prompts;
            (void)::write(master, "\n", 1);
        }
    }
    ::close(master);
    run.status = wait_exit(pid);
    return run;
}

TEST_F(NewUser, InteractiveReviewAnswers) {
    struct Case { std::string answer; bool eof; bool proceeds; };
    const Case cases[] = {{"Y\n", false, true},  {" yes \n", false, true}, {"\n", false, true},
                          {"n\n", false, false}, {"yess\n", false, false}, {"", true, false}};
    for (const auto& c : cases) {
        fs::remove_all(config_.parent_path());
        const auto run = setup_on_pty(home_.path(), config_, c.answer, c.eof);
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_NE(run.output.find("|  proceed? (Y/n)"), std::string::npos) << run.output;
        if (c.proceeds) {
            EXPECT_TRUE(fs::exists(config_)) << c.answer;
            EXPECT_NE(run.output.find("paste a single-use token (cv_enroll_...) or Enter to skip"), std::string::npos)
                << run.output;
            EXPECT_NE(run.output.find("next - link this daemon"), std::string::npos) << run.output;
        } else {
            EXPECT_FALSE(fs::exists(config_)) << c.answer;
            EXPECT_NE(run.output.find("cancelled - nothing written. re-run `ostrad setup` any time."), std::string::npos)
                << run.output;
        }
    }
}

}  // namespace
}  // namespace ostrad::test
