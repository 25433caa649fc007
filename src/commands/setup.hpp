// `ostrad setup`: the plan derived from the host checks, its JSON report and text review, and
// the apply step that writes the configuration and makes sure an identity key exists.
#pragma once

#include "common/errors.hpp"
#include "common/expected.hpp"
#include "console/args.hpp"
#include "commands/preflight.hpp"
#include "wsproto/control.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ostrad {

struct SetupOutcome {
    enum class Kind { Completed, DryRun, Blocked };
    Kind kind = Kind::DryRun;
    std::string detail;  // Blocked only
};

struct DetectedResources {
    std::string data_dir;
    std::uint64_t mem_total_bytes = 0;
    std::uint64_t mem_per_ws_bytes = 0;
    std::uint32_t workspaces = 0;
    std::uint32_t cpus_per_ws = 0;
};

struct SetupReview {
    PreflightReport preflight;
    std::optional<std::string> owner;
    DetectedResources resources;
    IsolationMode mode = IsolationMode::Userspace;
    wsproto::IsolationTier tier = wsproto::IsolationTier::Process;
};

struct SetupPlan {
    std::string version;
    std::vector<SetupStep> steps;
    SetupOutcome outcome;
    IsolationMode mode = IsolationMode::Userspace;
    bool token_supplied = false;
    wsproto::IsolationTier tier = wsproto::IsolationTier::Process;
    std::optional<SetupReview> review;  // absent when blocked
};

SetupPlan build_setup_plan(const console::SetupArgs& args, std::uint32_t cpus, const PreflightReport& preflight);

// The plan as pretty JSON (two-space indentation), with no newline after the closing brace.
std::string setup_plan_json(const SetupPlan& plan);

// The text review that follows the rendered checks (each line ends with a newline).
std::string render_review(const SetupPlan& plan, bool plain);

// Writes the configuration and makes sure an identity key exists; appends its lines to `output`.
expected<void, DaemonError> setup_apply(const std::filesystem::path& config_path, const console::SetupArgs& args,
                                        IsolationMode mode, const DetectedResources& review,
                                        bool use_detected_resources, std::string& output);

// Asks for a single-use enrollment token on standard input; none when skipped.
expected<std::optional<std::string>, DaemonError> prompt_token(bool plain);

// Reads one line from `fd` (up to and including a line feed, or to the end of input): none at the
// end of input with nothing read.
expected<std::optional<std::string>, OsError> read_line(int fd);

}  // namespace ostrad
