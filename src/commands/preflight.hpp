// Host checks shared by `setup` and `doctor`, their report, and the small records and glyphs the
// two commands render around it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrad {

enum class Verdict : std::uint8_t { Ok = 0, Warn = 1, Fail = 2, NotApplicable = 3 };

struct CheckResult {
    std::string label;
    std::string detail;
    std::optional<std::string> fix;
    Verdict verdict = Verdict::Ok;
};

struct PreflightReport {
    std::vector<CheckResult> checks;
    bool microvm_capable = false;
    bool container_capable = false;
    bool isolation_capable = false;
};

// The terminal glyphs in one of their two forms.
struct GlyphSet {
    std::string_view mark;
    std::string_view section;
    std::string_view bar;
    std::string_view pending;
    std::string_view prompt;
    std::string_view choice;
    std::string_view bullet;
    std::string_view dash;
    std::string_view dot;
    std::string_view fix_mark;
    std::string_view updown;
    std::string_view arrow;

    static const GlyphSet& unicode();
    static const GlyphSet& ascii();
    static const GlyphSet& for_plain(bool plain) { return plain ? ascii() : unicode(); }
};

std::string_view verdict_glyph(Verdict verdict, bool plain);

enum class StepVerdict : std::uint8_t { Ok = 0, Skipped = 1, Blocked = 2 };

// "ok", "skipped" or "blocked".
std::string_view step_verdict_word(StepVerdict verdict);

struct SetupStep {
    std::string id;
    std::string label;
    StepVerdict verdict = StepVerdict::Ok;
    std::string detail;
};

SetupStep new_step(std::string_view id, std::string_view label, StepVerdict verdict, std::string_view detail);

// The host of the production relay endpoint that the egress check probes (port 443).
std::string_view relay_probe_host();

// The eight host checks, in their fixed order. Blocking (name resolution, a TCP connect of up to
// three seconds, a file-system query); never fails.
PreflightReport run_preflight();

// The relay egress check against an explicit endpoint, so tests can point it at loopback.
CheckResult relay_egress_check(std::string_view host, std::uint16_t port, std::chrono::milliseconds limit);

// The disk check for the file system holding `dir` (null: "/").
CheckResult disk_check(const char* dir);
// The disk check's verdict for a measured amount of free space.
CheckResult disk_result(std::uint64_t free_bytes);

CheckResult warn_check(std::string label, std::string detail, std::string fix);

std::string human_bytes(std::uint64_t n);

std::string render_report(const std::vector<CheckResult>& checks, bool plain);

// Appends the field "result" of setup's pretty JSON outcome object: a line break (after a comma
// when the object already has a field), two blanks per nesting level, the key, ": " and the value
// as a JSON string.
void write_outcome_result(std::string& out, bool has_fields, int depth, std::string_view value);

}  // namespace ostrad
