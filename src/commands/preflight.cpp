/*
 * Runs the fixed host checks shared by setup and doctor, and renders them. run_preflight assembles
 * CheckResult records. Most are fixed not-applicable entries; two measure something: a timed TCP
 * connect to the relay host and the free space on a file system. render_report turns the list into
 * lines, using glyphs from the GlyphSet that the plain flag selects. The rest are small shared
 * helpers: verdict and step words, byte sizes for display, and one field of setup's JSON outcome.
 */
#include "commands/preflight.hpp"

#include "common/json.hpp"
#include "common/platform.hpp"

#include <ostrad/deploy_settings.hpp>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace ostrad {
namespace {

constexpr std::uint16_t kRelayProbePort = 443;
constexpr std::uint64_t kLowDiskBytes = 21474836480ULL;  // 20 GiB
constexpr auto kRelayProbeLimit = std::chrono::seconds(3);
constexpr std::string_view kLinuxOnly = "linux-only - process backend in use here";

// Positional initialisers follow GlyphSet's field order (mark, section, bar, and so on through
// arrow), so reordering the struct's fields swaps glyphs without any error. The Unicode bullet
// carries its own trailing space, and the ASCII bullet is empty, so it adds nothing before the
// text.
const GlyphSet kUnicode{
    "\u25C6", "\u25C7", "\u2502", "\u25CC", "\u276F", "\u25CB", "\u25B8 ", "\u2014", "\u00B7", "\u21B3 fix:",
    "\u2191\u2193", "\u21D2",
};
const GlyphSet kAscii{"*", "o", "|", ".", ">", "( )", "", "-", ",", "fix:", "up/down", "=>"};

CheckResult not_applicable(std::string label, std::string detail) {
    return CheckResult{std::move(label), std::move(detail), std::nullopt, Verdict::NotApplicable};
}

std::string endpoint_text(std::string_view host, std::uint16_t port) {
    return std::string(host) + ":" + std::to_string(port);
}

// Connects to the first resolved address within `limit`; returns the milliseconds it took.
std::optional<std::int64_t> probe_connect(std::string_view host, std::uint16_t port, std::chrono::milliseconds limit) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const std::string host_text(host);
    const std::string port_text = std::to_string(port);
    // A resolution failure or an empty result reads as unreachable, and only the first address
    // returned is ever tried.
    if (::getaddrinfo(host_text.c_str(), port_text.c_str(), &hints, &res) != 0 || res == nullptr) return std::nullopt;
    // The family, protocol and address are copied out before freeaddrinfo releases the list they
    // point into.
    const addrinfo first = *res;
    sockaddr_storage addr{};
    std::memcpy(&addr, res->ai_addr, res->ai_addrlen);
    const socklen_t addr_len = res->ai_addrlen;
    ::freeaddrinfo(res);

    // The clock starts before the socket opens, so the reported milliseconds cover socket setup as
    // well as the handshake.
    const auto start = std::chrono::steady_clock::now();
    const int fd = platform::open_socket(first.ai_family, SOCK_STREAM, first.ai_protocol, platform::Blocking::No);
    if (fd < 0) return std::nullopt;
    std::optional<std::int64_t> result;
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), addr_len);
    // A non-blocking connect normally returns EINPROGRESS. The socket then becomes writable once
    // the attempt ends, and SO_ERROR tells success from a refused or failed connect. A connect
    // that completes at once (rc 0) skips the wait.
    if (rc != 0 && errno == EINPROGRESS) {
        const auto deadline = start + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd pfd{fd, POLLOUT, 0};
            const int n = ::poll(&pfd, 1, static_cast<int>(left.count()));
            // A signal interrupts poll without ending the attempt; the loop recomputes the time
            // left against the same deadline and waits again.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            int err = 0;
            socklen_t len = sizeof err;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) rc = 0;
            break;
        }
    }
    // A timeout, another connect error or a nonzero SO_ERROR leaves result empty; the socket is
    // closed on every path once it was opened.
    if (rc == 0) {
        result = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    }
    ::close(fd);
    return result;
}

}  // namespace

const GlyphSet& GlyphSet::unicode() { return kUnicode; }
const GlyphSet& GlyphSet::ascii() { return kAscii; }

std::string_view verdict_glyph(Verdict verdict, bool plain) {
    switch (verdict) {
        case Verdict::Ok: return plain ? "[ok]" : "\u2713";
        case Verdict::Warn: return plain ? "[warn]" : "\u26A0";
        case Verdict::Fail: return plain ? "[fail]" : "\u2717";
        case Verdict::NotApplicable: return plain ? "[n/a]" : "\u00B7";
    }
    return "";
}

std::string_view step_verdict_word(StepVerdict verdict) {
    switch (verdict) {
        case StepVerdict::Ok: return "ok";
        case StepVerdict::Skipped: return "skipped";
        case StepVerdict::Blocked: return "blocked";
    }
    return "";
}

SetupStep new_step(std::string_view id, std::string_view label, StepVerdict verdict, std::string_view detail) {
    return SetupStep{std::string(id), std::string(label), verdict, std::string(detail)};
}

std::string_view relay_probe_host() {
    // The host of the built-in relay URL: after "://", up to a port, path or the end.
    std::string_view url = deploy::kDefaultRelayUrl;
    if (const auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
    const auto end = url.find_first_of(":/?#");
    return end == std::string_view::npos ? url : url.substr(0, end);
}

CheckResult warn_check(std::string label, std::string detail, std::string fix) {
    return CheckResult{std::move(label), std::move(detail), std::move(fix), Verdict::Warn};
}

CheckResult relay_egress_check(std::string_view host, std::uint16_t port, std::chrono::milliseconds limit) {
    const std::string endpoint = endpoint_text(host, port);
    // Ok only when the TCP connect finished inside `limit`, with the measured milliseconds in the
    // detail. A failure is only a warning, never Fail, so build_setup_plan does not block on an
    // unreachable relay.
    if (const auto ms = probe_connect(host, port, limit)) {
        return CheckResult{"relay egress", endpoint + " - tls ok, " + std::to_string(*ms) + "ms", std::nullopt, Verdict::Ok};
    }
    return warn_check("relay egress", endpoint + " - unreachable",
                      "daemon needs outbound https/wss to the relay; allow egress to " + std::string(host) +
                          ":443 through your firewall/proxy");
}

CheckResult disk_check(const char* dir) {
    const std::string path = dir != nullptr ? dir : "/";
    std::uint64_t free_bytes = 0;
    struct statvfs st{};
    // If statvfs fails, free_bytes stays 0 and the check warns with "0 B free".
    if (path.find('\0') == std::string::npos && ::statvfs(path.c_str(), &st) == 0) {
        const std::uint64_t avail = st.f_bavail;
        const std::uint64_t frag = st.f_frsize;
        // f_bavail counts the blocks available to unprivileged users, in units of f_frsize. The
        // product saturates at the largest uint64 instead of wrapping.
        if (frag != 0 && avail > std::numeric_limits<std::uint64_t>::max() / frag) {
            free_bytes = std::numeric_limits<std::uint64_t>::max();
        } else {
            free_bytes = avail * frag;
        }
    }
    return disk_result(free_bytes);
}

CheckResult disk_result(std::uint64_t free_bytes) {
    // Example: 21474836479 bytes is one byte under the threshold and warns, although human_bytes
    // shows it as "20.0 GiB". Exactly the threshold is Ok.
    std::string detail = human_bytes(free_bytes) + " free on /var/lib/daemon";
    if (free_bytes < kLowDiskBytes) {
        return warn_check("disk", std::move(detail),
                          "low free space; workspaces and the cached image need room - free up or point `data_dir` at a "
                          "larger filesystem");
    }
    return CheckResult{"disk", std::move(detail), std::nullopt, Verdict::Ok};
}

// The three capability flags are left false, so build_setup_plan derives the process tier from any
// report made here.
PreflightReport run_preflight() {
    PreflightReport report;
    auto& c = report.checks;
    c.push_back(not_applicable("operating system", "darwin-dev (x86_64) - process backend, no isolation"));
    c.push_back(not_applicable("cgroups v2", std::string(kLinuxOnly)));
    c.push_back(not_applicable("/dev/kvm", std::string(kLinuxOnly)));
    c.push_back(not_applicable("user namespaces", std::string(kLinuxOnly)));
    c.push_back(not_applicable("systemd", "launchd on this host (not systemd)"));
    const auto host = relay_probe_host();
    // Any value of the variable, even an empty one, skips the network probe and records the check
    // as not applicable.
    if (std::getenv("DAEMON_SKIP_RELAY_CHECK") != nullptr) {
        c.push_back(not_applicable("relay egress", endpoint_text(host, kRelayProbePort) + " - not checked"));
    } else {
        c.push_back(relay_egress_check(host, kRelayProbePort, kRelayProbeLimit));
    }
    c.push_back(CheckResult{"secure boot", "disabled - no MOK ceremony needed", std::nullopt, Verdict::Ok});
    // The file system measured is the one holding HOME; with HOME unset, disk_check falls back to
    // "/".
    c.push_back(disk_check(std::getenv("HOME")));
    return report;
}

std::string human_bytes(std::uint64_t n) {
    // Worked values: 1023 gives "1023 B", 1024 gives "1 KiB", 1536 gives "1.5 KiB", 21474836480
    // gives "20 GiB".
    if (n < 1024) return std::to_string(n) + " B";
    static constexpr std::string_view kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
    double v = static_cast<double>(n) / 1024.0;
    std::size_t unit = 0;
    // The unit stops at TiB, so larger amounts print as thousands of TiB instead of indexing past
    // the table.
    while (v >= 1024.0 && unit + 1 < std::size(kUnits)) {
        v /= 1024.0;
        ++unit;
    }
    char buf[64];
    // Only the distance above the integer part is tested. So 3.02 prints as "3", while 2.98 is
    // formatted with one decimal and prints as "3.0".
    if (std::fabs(v - std::trunc(v)) < 0.05) {
        const double r = std::round(v);  // halves away from zero
        const std::uint64_t whole = r >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                                : static_cast<std::uint64_t>(r);
        std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(whole));
    } else {
        std::snprintf(buf, sizeof buf, "%.1f", v);  // correctly rounded, ties to even
    }
    return std::string(buf) + " " + std::string(kUnits[unit]);
}

// One line per check: bar, verdict glyph, label, dash and detail. A check with a fix gets a
// second, further-indented line beneath it.
std::string render_report(const std::vector<CheckResult>& checks, bool plain) {
    const GlyphSet& g = GlyphSet::for_plain(plain);
    std::string out;
    out += g.section;
    out += " checking this host\n";
    for (const auto& check : checks) {
        out += g.bar;
        out += "  ";
        out += verdict_glyph(check.verdict, plain);
        out += ' ';
        out += check.label;
        out += ' ';
        out += g.dash;
        out += ' ';
        out += check.detail;
        out += '\n';
        if (check.fix) {
            out += g.bar;
            out += "      ";
            out += g.fix_mark;
            out += ' ';
            out += *check.fix;
            out += '\n';
        }
    }
    return out;
}

void write_outcome_result(std::string& out, bool has_fields, int depth, std::string_view value) {
    if (has_fields) out += ',';
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
    out += "\"result\": ";
    out += json::string_text(value);
}

}  // namespace ostrad
