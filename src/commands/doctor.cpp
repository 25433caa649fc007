/*
 * Assembles the doctor report from the host preflight results plus lines on the configuration, the
 * identity key and the relay, and runs it as a command. The checks run through run_blocking. The
 * report is then built and written straight to standard output, and only afterwards does the
 * command fail if anything blocks, so the text is shown in either outcome.
 */
#include "commands/doctor.hpp"

#include "common/run_blocking.hpp"
#include "common/text.hpp"
#include "commands/commands.hpp"
#include "commands/detail/paths.hpp"
#include "console/terminal.hpp"
#include "host/config.hpp"

namespace ostrad {

DoctorReport build_doctor_report(const std::filesystem::path& config_path, const PreflightReport& preflight,
                                 bool plain) {
    bool blocking = false;
    // One Fail among the checks is enough to block; other verdicts do not.
    for (const auto& check : preflight.checks) blocking = blocking || check.verdict == Verdict::Fail;

    DoctorReport report;
    report.text = render_report(preflight.checks, plain) + "\n";
    bool state_ok = false;
    auto loaded = Config::load(config_path);
    if (!loaded) {
        report.text += "  config   FAIL - " + escape_control(loaded.error().to_string()) + "\n";
        report.text += "           fix: run `ostrad setup`\n";
    } else {
        const Config& c = *loaded;
        report.text += "  config   ok (" + display_path(config_path) + ")\n";
        if (exists_following_links(c.identity_path)) {
            report.text += "  identity ok (" + display_path(c.identity_path) + ")\n";
            state_ok = true;
        } else {
            report.text += "  identity missing (" + display_path(c.identity_path) + ") - run `ostrad enroll`\n";
        }
        const std::string relay = escape_control(c.relay_url);
        if (c.uses_dev_relay()) {
            report.text += "  tunnel   dev relay (" + relay + ") - in-process, no live handshake\n";
        } else {
            report.text += "  tunnel   " + relay + " - reachability ok; live auth handshake probe lands in M1\n";
        }
    }
    // The relay line never affects the outcome. Only the checks, a configuration that loads and an
    // identity file that exists decide it.
    report.ok = !blocking && state_ok;
    return report;
}

boost::asio::awaitable<console::CommandResult> doctor_command(std::filesystem::path config, console::DoctorArgs) {
    const bool plain = console::plain_output();
    // The checks resolve a name and connect (up to 3 s): off the runtime's threads.
    auto checking = run_blocking([] { return run_preflight(); });
    const PreflightReport preflight = co_await std::move(checking);
    const DoctorReport report = build_doctor_report(config, preflight, plain);
    (void)console::write_stdout(report.text);
    // The dispatcher writes this short error to standard error after "ostrad: " and ends the
    // process with status 1.
    if (!report.ok) co_return unexpected(DaemonError::other("doctor found blocking issues (see report above)"));
    // printed() tells the dispatcher that the text is already out, so it writes nothing more.
    co_return console::CommandOutput::printed();
}

}  // namespace ostrad
