// The host commands as a new user meets them: setup, status, doctor, run --dev, uninstall, and
// setup's interactive review answered through a pseudo-terminal.
#include "support/child_process.hpp"
#include "support/http_test_server.hpp"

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

// The search resumes just past the inserted text, so a replacement that contains `from` is never
// matched again. For example, turning "\r\n" into "\n" in "a\r\n\r\nb" matches at 1 and then at 2,
// giving "a\n\nb".
void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Reaps the child and folds its wait status into one int: the exit code after a normal exit, or
// the negated signal number after a kill. A child ended by SIGTERM therefore gives -15.
int wait_exit(pid_t pid) {
    const int status = reap(pid).value();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// Each test gets a fresh home and work directory. The configuration and data paths live under the
// work directory, so everything a test writes is removed with it.
class NewUser : public ::testing::Test {
protected:
    // Prepends `--config` to every command so the daemon reads and writes this test's file rather
    // than a default location. HOME is pointed at the temporary home, and `stdin_text`, when
    // given, is the child's input.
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
        // Must run after setup has written the file, since it rewrites the data directory that
        // setup chose.
        std::string text = read_file(config_);
        const auto start = text.find("data_dir = \"");
        ASSERT_NE(start, std::string::npos) << text;
        // Twelve is the length of `data_dir = "`, so `value` is the index of the path's first
        // character.
        const auto value = start + 12;
        const std::string old_dir = text.substr(value, text.find('"', value) - value);
        // Matching on the leading quote rewrites only quoted values that start with the old
        // directory. For example, "/var/lib/x" and "/var/lib/x/cache" become the temp data path
        // and its "cache" child.
        replace_all(text, "\"" + old_dir, "\"" + data_.string());
        // Truncates and rewrites the whole file with the edited text.
        std::ofstream(config_, std::ios::trunc) << text;
    }

    TempDir home_;
    TempDir work_;
    // Members initialise in declaration order, so `work_` already exists when `config_` and
    // `data_` are built from its path.
    fs::path config_ = work_.path() / "etc" / "config.toml";
    fs::path data_ = work_.path() / "data";
};

// The steps depend on their order. Doctor fails first because no configuration exists. Setup then
// writes one, its data directory is moved into the temp tree, and the later commands run against
// it. Uninstall removes everything, and status then reports the host as unconfigured.
TEST_F(NewUser, SetupStatusDoctorRunUninstall) {
    // Doctor blocks before anything is set up.
    auto doctor = ostrad({"doctor"});
    // Exit status 1 means doctor found blocking issues; the report itself goes to stdout.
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

    // With a configuration present, doctor passes and reports the mock relay as in-process, with
    // no handshake attempted.
    doctor = ostrad({"doctor"});
    EXPECT_EQ(doctor.exit_status, 0) << doctor.out << doctor.err;
    EXPECT_NE(doctor.out.find("  tunnel   dev relay (mock://dev) - in-process, no live handshake\n"), std::string::npos);

    // run --dev comes up on the in-process relay and stops cleanly on SIGTERM.
    {
        // Built by hand because the daemon must keep running in the background to be signalled.
        // NO_COLOR and OSTRAD_LOG make the lines waited for below appear as plain text.
        ProcessOptions options({"--config", config_.string(), "run", "--dev"});
        options.home = home_.path();
        options.env["NO_COLOR"] = "1";
        options.env["OSTRAD_LOG"] = "info";
        BackgroundProcess daemon(OSTRAD_BIN, options);
        // Waits up to 20 s for the first "tunnel up" line.
        EXPECT_TRUE(daemon.wait_for_count("tunnel up (in-process dev relay)", 1, 20s)) << daemon.out() << daemon.err();
        daemon.signal(SIGTERM);
        // Empty if the daemon has not exited within 10 s of the signal.
        const auto r = daemon.wait_exit(10s);
        ASSERT_TRUE(r) << daemon.out();
        EXPECT_EQ(r->exit_status, 0) << r->describe() << "\n" << r->err;
        EXPECT_NE(r->out.find("supervisor shut down cleanly"), std::string::npos) << r->out;
    }

    auto uninstall = ostrad({"uninstall", "--yes"});
    ASSERT_EQ(uninstall.exit_status, 0) << uninstall.err;
    // The bullet is U+2022, so the match must include that exact character.
    EXPECT_NE(uninstall.out.find("  \u2022 removed " + config_.string() + "\n"), std::string::npos) << uninstall.out;
    EXPECT_NE(uninstall.out.find("  \u2022 removed " + data_.string() + "\n"), std::string::npos);
    EXPECT_TRUE(uninstall.out.ends_with("  done. re-run `ostrad setup` to reinstall.\n"));
    // Checks that uninstall also removed the identity key that setup generated beside the
    // configuration.
    EXPECT_FALSE(fs::exists(config_) || fs::exists(data_) || fs::exists(config_.parent_path() / "identity.pem"));

    // Status still exits 0 after uninstall and reports the host as unconfigured.
    status = ostrad({"status"});
    EXPECT_EQ(status.exit_status, 0);
    EXPECT_NE(status.out.find("  state:    not configured\n"), std::string::npos);
}

// With no terminal, a "y" on stdin is not taken as consent: setup only prints its plan.
TEST_F(NewUser, SetupWithoutTerminalIsADryRun) {
    auto setup = ostrad({"setup"}, std::string("y\n"));
    EXPECT_EQ(setup.exit_status, 0);
    EXPECT_TRUE(setup.out.ends_with("  dry run - nothing written. apply with `ostrad setup --yes [--mode MODE]`,\n"
                                    "  or run `ostrad setup` on a terminal to do it interactively.\n"))
        << setup.out;
    EXPECT_FALSE(fs::exists(config_));

    // Even with `--yes` and a token, the JSON form reports a supplied token and a completed
    // result, yet writes no configuration.
    auto json = ostrad({"setup", "--json", "--yes", "--token", "cv_enroll_secret"});
    EXPECT_EQ(json.exit_status, 0);
    EXPECT_NE(json.out.find("\"token_supplied\": true"), std::string::npos);
    EXPECT_TRUE(json.out.ends_with("\"result\": \"completed\"\n  }\n}")) << json.out;
    EXPECT_FALSE(fs::exists(config_));
}

// Runs `setup` on a pseudo-terminal as a person would: the review's prompt gets `answer` (or the
// end of input), and the token prompt, when it comes, gets `token_line` (a paste: one write).
struct PtyRun {
    // Everything the child printed on the terminal, with CR LF pairs turned into LF.
    std::string transcript;
    int status = -1;
};

PtyRun setup_on_pty(const fs::path& home, const fs::path& config, const std::vector<std::string>& extra_args,
                    const std::string& answer, bool end_of_input, const std::string& token_line) {
    // The child gets the slave end as its terminal; the test reads and writes the master end.
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::system_error(errno, std::generic_category());
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    // Used only to build the child's environment, so that output has no colour codes.
    ProcessOptions options;
    options.env["NO_COLOR"] = "1";
    std::vector<std::string> args{"--config", config.string(), "setup", "--plain"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    // The slave end serves as stdin, stdout and stderr, and the child runs in its own session.
    const pid_t pid = spawn_child({.program = OSTRAD_BIN,
                                   .args = args,
                                   .env = child_environment(options, home),
                                   .in = slave,
                                   .out = slave,
                                   .err = slave,
                                   .new_session = true});
    ::close(slave);

    PtyRun run;
    // Counts the prompts answered: the first is the review, the second the token prompt. Any later
    // prompt gets no answer.
    int prompts = 0;
    char buf[4096];
    for (;;) {
        pollfd pfd{master, POLLIN, 0};
        // Twenty seconds with no output ends the loop, as does the end of the terminal.
        if (::poll(&pfd, 1, 20000) <= 0) break;
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;  // EIO once the child has closed the terminal
        run.transcript.append(buf, static_cast<std::size_t>(n));
        // A prompt is seen only when the bytes read so far end exactly in "  > ".
        const bool at_prompt = run.transcript.ends_with("  > ");
        if (at_prompt && prompts == 0) {
            ++prompts;
            if (end_of_input) {
                // Byte 4 is Ctrl-D, the default VEOF. Sent at the start of a line, it makes the
                // child's read return no bytes, which the child sees as end of input.
                const char eof = 4;  // VEOF at the start of a line
                (void)::write(master, &eof, 1);
            } else {
                (void)::write(master, answer.data(), answer.size());
            }
        } else if (at_prompt && prompts == 1) {
            // The whole token line goes in one write, as a paste would. An empty `token_line`
            // writes nothing.
            ++prompts;
            (void)::write(master, token_line.data(), token_line.size());
        }
    }
    ::close(master);
    // Reaps the child only after the master is closed, so a child still blocked on the terminal
    // does not hang the test.
    run.status = wait_exit(pid);
    // The terminal turns each line feed into a carriage return and a line feed.
    replace_all(run.transcript, "\r\n", "\n");
    return run;
}

// Every way through the interactive review and the token prompt, against a control plane on
// loopback that links one token and refuses any other. Each row: the exit status, what the
// terminal showed, and what was written.
TEST_F(NewUser, InteractiveSetupEveryAnswer) {
    HttpTestServer control_plane;
    // Only a body holding the exact quoted token "cv_enroll_pasted" is linked. Anything else, such
    // as "cv_enroll_spent" after trimming, gets a 401 with code `token_burned`.
    control_plane.route("/api/byoi/enroll/token", [](const RecordedRequest& r) {
        if (r.body.find("\"cv_enroll_pasted\"") != std::string::npos) {
            return CannedReply{.body = R"({"status":"linked","daemon_id":"11111111-2222-4333-8444-555555555555",)"
                                       R"("org_id":"org_acme","cert_pem":""})"};
        }
        return CannedReply{.status = 401, .body = R"({"code":"token_burned"})"};
    });
    enum class Outcome { Cancelled, Skipped, Enrolled, Refused };
    struct Case {
        std::string answer;
        bool eof;
        std::string token_line;
        Outcome outcome;
    };
    // The review defaults to yes and accepts any case with surrounding spaces, so "Y", " yes " and
    // an empty line all proceed. "n", "yess" and end of input cancel. A token line of blanks
    // counts as a skip.
    const Case cases[] = {
        {"Y\n", false, "\n", Outcome::Skipped},
        {" yes \n", false, "\n", Outcome::Skipped},
        {" YES \n", false, "\n", Outcome::Skipped},
        {"\n", false, "   \n", Outcome::Skipped},
        {"\n", false, "cv_enroll_pasted\n", Outcome::Enrolled},
        {"\n", false, "  cv_enroll_spent \n", Outcome::Refused},
        {"n\n", false, "", Outcome::Cancelled},
        {"yess\n", false, "", Outcome::Cancelled},
        {"", true, "", Outcome::Cancelled},
    };
    const fs::path identity = config_.parent_path() / "identity.pem";
    const std::string token_prompt = "\n  link this daemon to your Corvane account or org? paste a single-use token "
                                     "(cv_enroll_...) or Enter to skip\n  > ";
    for (const auto& c : cases) {
        SCOPED_TRACE("answer \"" + c.answer + "\", token line \"" + c.token_line + "\"");
        // Each row starts with no configuration directory, so a cancelled row can be checked by
        // its absence.
        fs::remove_all(config_.parent_path());
        const auto run = setup_on_pty(home_.path(), config_, {"--control-plane-url", control_plane.url("")},
                                      c.answer, c.eof, c.token_line);
        const std::string& out = run.transcript;
        // Every row, whether refused or cancelled, exits with status 0 and prints no error line.
        EXPECT_EQ(run.status, 0) << out;
        EXPECT_NE(out.find("|  proceed? (Y/n)"), std::string::npos) << out;
        EXPECT_EQ(out.find("ostrad: "), std::string::npos) << out;
        if (c.outcome == Outcome::Cancelled) {
            EXPECT_TRUE(out.ends_with("\n  cancelled - nothing written. re-run `ostrad setup` any time.\n")) << out;
            EXPECT_EQ(out.find("paste a single-use token"), std::string::npos) << out;
            EXPECT_FALSE(fs::exists(config_.parent_path()));
            continue;
        }
        // Proceeded: the configuration and the key are written, then the token prompt comes.
        ASSERT_TRUE(fs::exists(config_)) << out;
        EXPECT_TRUE(fs::exists(identity));
        EXPECT_NE(out.find("  wrote " + config_.string() + " (mode Userspace, 4 workspaces)\n"), std::string::npos)
            << out;
        // The terminal echoes the pasted line right after the prompt, so the transcript holds both
        // together.
        EXPECT_NE(out.find(token_prompt + c.token_line), std::string::npos) << out;
        const std::string written = read_file(config_);
        EXPECT_NE(written.find("control_plane_url = \"" + control_plane.url("") + "\"\n"), std::string::npos)
            << written;
        switch (c.outcome) {
            case Outcome::Skipped:
                EXPECT_TRUE(out.ends_with("\n  next - link this daemon to your Corvane account or org (mint a "
                                          "single-use token in the dashboard):\n    sudo ostrad enroll --token "
                                          "cv_enroll_...\n"))
                    << out;
                // A skipped token leaves the configuration unlinked, with no daemon id.
                EXPECT_EQ(written.find("daemon_id"), std::string::npos) << written;
                break;
            case Outcome::Enrolled:
                EXPECT_TRUE(out.ends_with("\n\nenrolled (token path, burned on use):\n"
                                          "  daemon:   11111111-2222-4333-8444-555555555555\n"
                                          "  owner:    org org_acme\n"
                                          "  wrote:    " + config_.string() + "\n"
                                          "  service:  skipped (DAEMON_NO_SERVICE) - supervise `ostrad run` "
                                          "yourself\n"))
                    << out;
                // Enrolling puts the owner and daemon id at the very top of the configuration.
                EXPECT_TRUE(written.starts_with("org = \"org_acme\"\n"
                                                "daemon_id = \"11111111-2222-4333-8444-555555555555\"\n"))
                    << written;
                break;
            case Outcome::Refused:
                // The 401 `token_burned` reply is shown as an expired or already-used token, and
                // nothing is linked.
                EXPECT_TRUE(out.ends_with("\n\n  enrollment failed: that token is expired or already used.\n"
                                          "  mint a fresh single-use token in your Corvane dashboard, then retry.\n"))
                    << out;
                EXPECT_EQ(written.find("daemon_id"), std::string::npos) << written;
                break;
            case Outcome::Cancelled:
                break;
        }
        // The token is sent trimmed, and never written to the configuration.
        EXPECT_EQ(written.find("cv_enroll_"), std::string::npos) << written;
    }
    const auto requests = control_plane.requests();
    // Exactly two requests are expected. Cancelled rows never reach the token prompt, and blank
    // lines send nothing. The two come in row order: the pasted token, then the spent one.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].body.find("\"cv_enroll_pasted\""), std::string::npos) << requests[0].body;
    EXPECT_NE(requests[1].body.find("\"cv_enroll_spent\""), std::string::npos) << requests[1].body;
}

}  // namespace
}  // namespace ostrad::test
