/*
 * Drives the setup command from host checks to a written configuration and an optional enrollment.
 * setup_command runs run_preflight off the runtime's threads and folds the result into a SetupPlan
 * with build_setup_plan. It then either prints the plan as JSON, or renders the check report and a
 * review. Unless --yes is given, it asks for confirmation on a terminal and stops as a dry run
 * elsewhere. After that, setup_apply writes the config and any missing identity key, and a token
 * from the arguments or a prompt is handed to enroll_command.
 */
#include "commands/setup.hpp"

#include "common/identity.hpp"
#include "common/json.hpp"
#include "common/run_blocking.hpp"
#include "common/secret.hpp"
#include "common/text.hpp"
#include "commands/commands.hpp"
#include "commands/detail/paths.hpp"
#include "host/config.hpp"
#include "console/terminal.hpp"

#include <ostrad/deploy_settings.hpp>

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrad {
namespace {

// kMaxSetupCpus caps what online_cpus_capped reports. The other three are the capacity setup_apply
// writes into the config: 4 workspaces, 2 CPUs and 4 GiB each.
constexpr std::uint32_t kMaxSetupCpus = 8;
constexpr std::uint32_t kSetupWorkspaces = 4;
constexpr std::uint32_t kSetupCpusPerWorkspace = 2;
constexpr std::uint64_t kSetupMemPerWorkspace = 4294967296ULL;

std::string_view tier_review_text(wsproto::IsolationTier tier) {
    switch (tier) {
        case wsproto::IsolationTier::MicroVm: return "microVM (KVM)";
        case wsproto::IsolationTier::Container: return "container (OCI)";
        case wsproto::IsolationTier::Process: return "process (dev - NOT isolation)";
    }
    return "";
}

// Without isolation_capable nothing goes above the process tier; a microVM-capable host gets
// MicroVm even when containers would also work.
wsproto::IsolationTier derive_tier(const PreflightReport& preflight) {
    if (!preflight.isolation_capable) return wsproto::IsolationTier::Process;
    if (preflight.microvm_capable) return wsproto::IsolationTier::MicroVm;
    if (preflight.container_capable) return wsproto::IsolationTier::Container;
    return wsproto::IsolationTier::Process;
}

std::string_view outcome_word(SetupOutcome::Kind kind) {
    switch (kind) {
        case SetupOutcome::Kind::Completed: return "completed";
        case SetupOutcome::Kind::DryRun: return "dry_run";
        case SetupOutcome::Kind::Blocked: return "blocked";
    }
    return "";
}

// sysconf returns -1 on failure, which becomes 1 just as zero would. A 16-CPU host reports 8.
std::uint32_t online_cpus_capped() {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (n < 1) return 1;
    return static_cast<std::uint32_t>(std::min<long>(n, kMaxSetupCpus));
}

std::string token_hint() { return std::string(TOKEN_PREFIX) + "..."; }

}  // namespace

// Builds the plan without changing the host. It always starts with a preflight step, then either
// returns early as Blocked or adds the mode, tier and resource steps, a write_config step and,
// with --yes, a skipped enroll step.
SetupPlan build_setup_plan(const console::SetupArgs& args, std::uint32_t cpus, const PreflightReport& preflight) {
    SetupPlan plan;
    plan.version = std::string(DAEMON_VERSION);
    plan.mode = args.mode.value_or(IsolationMode::Userspace);
    plan.token_supplied = args.token.has_value();
    plan.tier = derive_tier(preflight);

    // Fail outranks Warn, and NotApplicable counts like Ok. Example: verdicts Ok, Warn and
    // NotApplicable give Warn, so the detail reads "3 checks, worst verdict [warn] (proceeding;
    // warnings are non-blocking)" and the step stays Ok.
    Verdict worst = Verdict::Ok;
    for (const auto& c : preflight.checks) {
        if (c.verdict == Verdict::Fail) worst = Verdict::Fail;
        else if (c.verdict == Verdict::Warn && worst != Verdict::Fail) worst = Verdict::Warn;
    }
    const std::string worst_text = worst == Verdict::Fail ? "[fail]" : worst == Verdict::Warn ? "[warn]" : "[ok]";
    std::string detail = std::to_string(preflight.checks.size()) + " checks, worst verdict " + worst_text;
    StepVerdict preflight_verdict = StepVerdict::Ok;
    if (worst == Verdict::Warn) detail += " (proceeding; warnings are non-blocking)";
    if (worst == Verdict::Fail) preflight_verdict = StepVerdict::Blocked;
    plan.steps.push_back(new_step("preflight", "preflight probe", preflight_verdict, detail));

    // find_if always finds a check here, because worst is Fail only when one exists. The first
    // failing check's fix, or else its label and detail, becomes the outcome detail; the plan then
    // holds just the preflight step and no review.
    if (worst == Verdict::Fail) {
        const auto failing = std::find_if(preflight.checks.begin(), preflight.checks.end(),
                                          [](const CheckResult& c) { return c.verdict == Verdict::Fail; });
        plan.outcome.kind = SetupOutcome::Kind::Blocked;
        plan.outcome.detail = failing->fix ? *failing->fix : failing->label + ": " + failing->detail;
        return plan;
    }

    plan.steps.push_back(new_step("resolve_mode", "resolve isolation mode", StepVerdict::Ok,
                                  args.mode ? std::string(isolation_mode_word(*args.mode)) + " (from --mode)"
                                            : std::string("userspace (recommended default)")));
    plan.steps.push_back(new_step("resolve_tier", "derive isolation tier", StepVerdict::Ok, wsproto::isolation_tier_wire_name(plan.tier)));
    plan.steps.push_back(new_step("detect_resources", "detect workspace resources", StepVerdict::Ok,
                                  "1 workspaces, " + std::to_string(cpus) + " cpus/ws"));
    // Kernel mode only adds a skipped step; nothing is built or loaded here.
    if (plan.mode == IsolationMode::Kernel) {
        plan.steps.push_back(new_step("kernel_module", "build + load qx_guard.ko (DKMS)", StepVerdict::Skipped,
                                      "performed by the packaged installer (M4)"));
    }
    // With --yes the outcome is Completed even though nothing is written yet, because
    // setup_command calls setup_apply after building the plan. Without --yes the plan is a DryRun,
    // even when setup_command goes on to ask on a terminal.
    if (args.yes) {
        plan.steps.push_back(new_step("write_config", "write /etc/daemon/config.toml", StepVerdict::Ok,
                                      "committed by the daemon binary"));
        plan.steps.push_back(new_step("enroll", "link this daemon to your corvane account or org", StepVerdict::Skipped,
                                      args.token ? "token path - run by the daemon binary (burned on first use)"
                                                 : "device-link - run `ostrad enroll` to approve in the dashboard"));
        plan.outcome.kind = SetupOutcome::Kind::Completed;
    } else {
        plan.steps.push_back(new_step("write_config", "write /etc/daemon/config.toml", StepVerdict::Skipped,
                                      "not written - pass --yes to apply, or run interactively"));
        plan.outcome.kind = SetupOutcome::Kind::DryRun;
    }

    // Only plans that were not blocked carry a review; render_review and setup_command fall back
    // to default-constructed resources without one.
    SetupReview review;
    review.preflight = preflight;
    review.resources = DetectedResources{"/var/lib/daemon", 0, 1, 1, cpus};
    review.mode = plan.mode;
    review.tier = plan.tier;
    plan.review = std::move(review);
    return plan;
}

// Hand-built pretty JSON at two spaces per level. Each step object after the first is preceded by
// a comma, and an empty step list closes as "[]". The outcome object always has "result", and has
// "detail" only when the plan is blocked.
std::string setup_plan_json(const SetupPlan& plan) {
    std::string out = "{\n";
    out += "  \"version\": " + json::string_text(plan.version) + ",\n";
    out += "  \"mode\": " + json::string_text(isolation_mode_word(plan.mode)) + ",\n";
    out += "  \"tier\": " + json::string_text(wsproto::isolation_tier_wire_name(plan.tier)) + ",\n";
    out += std::string("  \"token_supplied\": ") + (plan.token_supplied ? "true" : "false") + ",\n";
    out += "  \"steps\": [";
    for (std::size_t i = 0; i < plan.steps.size(); ++i) {
        const auto& s = plan.steps[i];
        out += i == 0 ? "\n" : ",\n";
        out += "    {\n";
        out += "      \"id\": " + json::string_text(s.id) + ",\n";
        out += "      \"label\": " + json::string_text(s.label) + ",\n";
        out += "      \"verdict\": " + json::string_text(step_verdict_word(s.verdict)) + ",\n";
        out += "      \"detail\": " + json::string_text(s.detail) + "\n";
        out += "    }";
    }
    out += plan.steps.empty() ? "],\n" : "\n  ],\n";
    out += "  \"outcome\": {";
    // Depth 2 indents "result" by four spaces, level with the outcome's other fields.
    write_outcome_result(out, false, 2, outcome_word(plan.outcome.kind));
    if (plan.outcome.kind == SetupOutcome::Kind::Blocked) {
        out += ",\n    \"detail\": " + json::string_text(plan.outcome.detail);
    }
    out += "\n  }\n}";
    return out;
}

// Lists what applying would do on this host; the owner line is always "-" here.
std::string render_review(const SetupPlan& plan, bool plain) {
    const GlyphSet& g = GlyphSet::for_plain(plain);
    const std::string bar(g.bar);
    const DetectedResources res = plan.review ? plan.review->resources : DetectedResources{};
    std::string out;
    out += std::string(g.section) + " ready to set up " + std::string(g.dash) + " review\n";
    out += bar + "  owner          -\n";
    out += bar + "  mode           " + (plan.mode == IsolationMode::Kernel ? "kernel-enforced" : "userspace") + "\n";
    out += bar + "  isolation tier " + std::string(tier_review_text(plan.tier)) + "\n";
    out += bar + "  data dir       " + res.data_dir + "\n";
    out += bar + "  capacity       " + std::to_string(res.workspaces) + " workspaces " + std::string(g.dot) + " " +
           std::to_string(res.cpus_per_ws) + " cpus " + std::string(g.dot) + " " + human_bytes(res.mem_per_ws_bytes) +
           " each\n";
    out += bar + "  will write     ~/Library/Application Support/daemon/config.toml\n";
    out += bar + "  will install   launchd job io.corvane.ostrad\n";
    out += bar + "  identity       ed25519 keypair (never leaves this host)\n";
    if (plan.mode == IsolationMode::Kernel) out += bar + "  kernel mode    builds + loads qx_guard.ko (DKMS)\n";
    out += bar + "  proceed? (Y/n)\n";
    return out;
}

// Writes the config with the built-in capacity, unless use_detected_resources substitutes the
// review's figures. It then generates an identity key if none is found. Messages are only appended
// to `output`; the caller prints them.
expected<void, DaemonError> setup_apply(const std::filesystem::path& config_path, const console::SetupArgs& args,
                                        IsolationMode mode, const DetectedResources& review,
                                        bool use_detected_resources, std::string& output) {
    const DefaultDirs dirs = default_dirs();
    Config config;
    config.mode = mode;
    config.relay_url = args.relay_url ? *args.relay_url : std::string(deploy::kDefaultRelayUrl);
    config.control_plane_url = args.control_plane_url ? *args.control_plane_url : std::string(deploy::kDefaultControlPlaneUrl);
    config.data_dir = dirs.data_dir;
    config.audit_log_path = dirs.data_dir / "audit.jsonl";
    config.max_workspaces = kSetupWorkspaces;
    config.per_ws_cpus = kSetupCpusPerWorkspace;
    config.per_ws_mem_bytes = kSetupMemPerWorkspace;
    // The identity key sits beside the config file. A bare file name has an empty parent, so the
    // default config directory is used instead.
    const auto parent = config_path.parent_path();
    config.identity_path = (parent.empty() ? dirs.config_dir : parent) / "identity.pem";
    if (use_detected_resources) {
        config.max_workspaces = review.workspaces;
        config.per_ws_cpus = review.cpus_per_ws;
        config.per_ws_mem_bytes = review.mem_per_ws_bytes;
    }
    // Validation runs before save, so an invalid config is never written.
    if (auto valid = config.validate(); !valid) return unexpected(valid.error());
    if (auto saved = config.save(config_path); !saved) return unexpected(saved.error());
    output += "\n  wrote " + display_path(config_path) + " (mode " + std::string(isolation_mode_name(config.mode)) +
              ", " + std::to_string(config.max_workspaces) + " workspaces)\n";

    struct stat st{};
    // Any stat failure counts as a missing key. An existing key is never regenerated, so
    // re-running setup keeps the daemon's identity.
    if (::stat(config.identity_path.c_str(), &st) != 0) {
        const auto key_dir = config.identity_path.parent_path();
        if (!key_dir.empty()) {
            std::error_code ec;
            // create_directories reports no error when the directory already exists. Only a real
            // failure returns, and by then the config has already been saved.
            std::filesystem::create_directories(key_dir, ec);
            if (ec) return unexpected(DaemonError::io(OsError::from_errno(ec.value())));
        }
        auto identity = Identity::generate();
        if (!identity) return unexpected(generate_identity_context(identity.error()));
        if (auto saved = identity->save(config.identity_path); !saved) {
            return unexpected(save_identity_context(saved.error()));
        }
        output += "  generated identity: " + display_path(config.identity_path) + "\n";
    }
    output += "  service: launchd job `io.corvane.ostrad` - installed + started on `ostrad enroll`\n";
    return {};
}

// Reads one byte per call, so nothing past the newline is taken from the descriptor and later
// input is left for the next read. The newline stays in the returned line. End of input with no
// bytes gives an empty optional, while a lone newline gives "\n".
expected<std::optional<std::string>, OsError> read_line(int fd) {
    std::string line;
    char c;
    for (;;) {
        const ssize_t n = ::read(fd, &c, 1);
        // EINTR retries. Any other error wipes the partial line, which may hold a pasted token,
        // before returning.
        if (n < 0) {
            if (errno == EINTR) continue;
            const auto err = OsError::last();
            wipe_string(line);
            return unexpected(err);
        }
        if (n == 0) break;
        line += c;
        if (c == '\n') break;
    }
    if (line.empty()) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(line));
}

// Trimming drops the newline and surrounding whitespace, and the raw line is wiped once copied. A
// blank answer or end of input means skip.
expected<std::optional<std::string>, DaemonError> prompt_token(bool plain) {
    (void)console::write_stdout("\n  link this daemon to your Corvane account or org? paste a single-use token (" +
                                token_hint() + ") or Enter to skip\n" + (plain ? "  > " : "  \u276F "));
    auto line = read_line(0);
    if (!line) return unexpected(DaemonError::other(line.error().text));
    if (!*line) return std::optional<std::string>{};
    std::string token(trim_unicode_space(**line));
    wipe_string(**line);
    if (token.empty()) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(token));
}

boost::asio::awaitable<console::CommandResult> setup_command(std::filesystem::path config_path,
                                                            console::SetupArgs args) {
    // Plain output when either the flag or the console asks for it.
    const bool plain = args.plain || console::plain_output();
    const std::uint32_t cpus = online_cpus_capped();
    // The host checks look up a name and connect (up to 3 s): off the runtime's threads, as doctor's.
    auto checking = run_blocking([] { return run_preflight(); });
    const PreflightReport preflight = co_await std::move(checking);
    const SetupPlan plan = build_setup_plan(args, cpus, preflight);

    // In JSON mode a blocked plan is returned as an error carrying the JSON text. Nothing goes to
    // stdout, and the command fails.
    if (args.json) {
        const std::string json = setup_plan_json(plan);
        if (plan.outcome.kind == SetupOutcome::Kind::Blocked) {
            co_return unexpected(DaemonError::other("preflight has blocking failures: " + plan.outcome.detail + "\n" + json));
        }
        (void)console::write_stdout(json);
        co_return console::CommandOutput::printed();
    }
    if (plan.outcome.kind == SetupOutcome::Kind::Blocked) {
        co_return unexpected(DaemonError::other("preflight has blocking failures: " + plan.outcome.detail));
    }

    std::string output = render_report(preflight.checks, plain) + "\n";
    output += render_review(plan, plain);

    // Without --yes: when stdin is not a terminal, setup stops as a dry run; otherwise the report
    // is flushed and one answer is read.
    if (!args.yes) {
        if (::isatty(0) == 0) {
            output += "\n  dry run - nothing written. apply with `ostrad setup --yes [--mode MODE]`,\n"
                      "  or run `ostrad setup` on a terminal to do it interactively.\n";
            (void)console::write_stdout(output);
            co_return console::CommandOutput::printed();
        }
        console::print_flush(output);
        (void)console::write_stdout(plain ? "  > " : "  \u276F ");
        auto line = read_line(0);
        if (!line) co_return unexpected(DaemonError::io(line.error()));
        bool proceed = false;
        if (*line) {
            std::string answer(trim_unicode_space(**line));
            // Lower-cases ASCII letters only. An empty answer accepts, as the "(Y/n)" default
            // shows, while end of input leaves proceed false and cancels.
            std::transform(answer.begin(), answer.end(), answer.begin(),
                           [](unsigned char ch) { return static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch); });
            proceed = answer.empty() || answer == "y" || answer == "yes";
        }
        if (!proceed) {
            output += "\n  cancelled - nothing written. re-run `ostrad setup` any time.\n";
            (void)console::write_stdout(output);
            co_return console::CommandOutput::printed();
        }
    }

    const DetectedResources resources = plan.review ? plan.review->resources : DetectedResources{};
    // use_detected_resources is false here, so the config always receives kSetupWorkspaces,
    // kSetupCpusPerWorkspace and kSetupMemPerWorkspace, not the review's figures.
    if (auto applied = setup_apply(config_path, args, plan.mode, resources, false, output); !applied) {
        co_return unexpected(applied.error());
    }

    std::optional<std::string> token;
    // A token from the arguments wins. The prompt appears only without --yes, so --yes without a
    // token skips enrollment and prints the next-step hint instead.
    if (args.token) {
        token = args.token;
    } else if (!args.yes) {
        console::print_flush(output);
        auto typed = prompt_token(plain);
        if (!typed) co_return unexpected(typed.error());
        token = std::move(*typed);
    }

    // An enroll failure does not fail setup: its message, with control characters escaped, is
    // appended and the command still succeeds.
    if (token) {
        console::print_flush(output);
        output += "\n";
        auto enrolling = enroll_command(config_path, console::EnrollArgs{std::move(token)});
        auto enrolled = co_await std::move(enrolling);
        if (enrolled) output += enrolled->text.value_or(std::string());
        else output += "  " + escape_control_lines(enrolled.error().to_string()) + "\n";
    } else {
        output += "\n  next - link this daemon to your Corvane account or org (mint a single-use token in the "
                  "dashboard):\n    sudo ostrad enroll --token " + token_hint() + "\n";
    }
    (void)console::write_stdout(output);
    co_return console::CommandOutput::printed();
}

}  // namespace ostrad
