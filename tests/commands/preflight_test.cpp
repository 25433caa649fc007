/*
 * Tests the preflight building blocks: byte formatting, report rendering in both glyph sets, the
 * eight-check run, the disk threshold, the relay probe against a loopback listener, and the writer
 * for the JSON result field.
 */
#include "commands/preflight.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ostrad {
namespace {

TEST(HumanBytes, Table) {
    struct Case { std::uint64_t n; const char* text; };
    // Below 1024 a value prints in plain bytes, and TiB is the largest unit (5 << 50 gives 5120
    // TiB). The paired cases pin rounding at a whole number: 2.03 MiB prints "2 MiB" while 1.97
    // MiB prints "2.0 MiB", and one byte under 20 GiB prints "20.0 GiB".
    const Case cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1 KiB"},
        {1536, "1.5 KiB"},
        {1048575, "1024.0 KiB"},
        {4294967296ULL, "4 GiB"},
        {5ULL << 50, "5120 TiB"},
        {21474836480ULL, "20 GiB"},
        {21474836479ULL, "20.0 GiB"},
        {2128609ULL, "2 MiB"},       // 2.03 MiB: just above a whole number
        {2065694ULL, "2.0 MiB"},     // 1.97 MiB: just below
        {UINT64_MAX, "16777216 TiB"},
    };
    for (const auto& c : cases) EXPECT_EQ(human_bytes(c.n), c.text) << c.n;
}

TEST(RenderReport, BothGlyphSets) {
    const std::vector<CheckResult> checks = {
        {"systemd", "launchd on this host (not systemd)", std::nullopt, Verdict::NotApplicable},
        {"disk", "1 GiB free on /var/lib/daemon", std::string("free up"), Verdict::Warn},
        {"secure boot", "disabled", std::nullopt, Verdict::Ok},
        {"broken", "bad", std::nullopt, Verdict::Fail},
    };
    // true selects ASCII: each verdict becomes a bracketed tag, and a fix, when present, gets its
    // own indented line under its check.
    EXPECT_EQ(render_report(checks, true),
              "o checking this host\n"
              "|  [n/a] systemd - launchd on this host (not systemd)\n"
              "|  [warn] disk - 1 GiB free on /var/lib/daemon\n"
              "|      fix: free up\n"
              "|  [ok] secure boot - disabled\n"
              "|  [fail] broken - bad\n");
    EXPECT_EQ(render_report(checks, false),
              "\u25C7 checking this host\n"
              "\u2502  \u00B7 systemd \u2014 launchd on this host (not systemd)\n"
              "\u2502  \u26A0 disk \u2014 1 GiB free on /var/lib/daemon\n"
              "\u2502      \u21B3 fix: free up\n"
              "\u2502  \u2713 secure boot \u2014 disabled\n"
              "\u2502  \u2717 broken \u2014 bad\n");
    // An empty list still prints the header.
    EXPECT_EQ(render_report({}, true), "o checking this host\n");
}

TEST(Preflight, EightChecksInOrderWithoutProbeWhenSkipped) {
    ::setenv("DAEMON_SKIP_RELAY_CHECK", "", 1);
    // With the relay probe skipped, the run gives exactly eight checks in a fixed order. None of
    // them fails and none of the capability flags is set.
    const auto report = run_preflight();
    ASSERT_EQ(report.checks.size(), 8u);
    const char* labels[] = {"operating system", "cgroups v2", "/dev/kvm", "user namespaces",
                            "systemd", "relay egress", "secure boot", "disk"};
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(report.checks[i].label, labels[i]);
    EXPECT_EQ(report.checks[0].detail, "darwin-dev (x86_64) - process backend, no isolation");
    EXPECT_EQ(report.checks[5].verdict, Verdict::NotApplicable);
    // The skipped probe is not applicable, says "not checked" and offers no fix.
    EXPECT_EQ(report.checks[5].detail, "relay.corvane.example:443 - not checked");
    EXPECT_FALSE(report.checks[5].fix);
    EXPECT_FALSE(report.microvm_capable || report.container_capable || report.isolation_capable);
    for (const auto& c : report.checks) EXPECT_NE(c.verdict, Verdict::Fail);
}

TEST(Preflight, DiskThreshold) {
    // 20 GiB free is the threshold. Exactly 21474836480 bytes is ok, and one byte less warns with
    // a fix.
    const auto ok = disk_result(21474836480ULL);
    EXPECT_EQ(ok.verdict, Verdict::Ok);
    EXPECT_EQ(ok.detail, "20 GiB free on /var/lib/daemon");
    EXPECT_FALSE(ok.fix);
    const auto low = disk_result(21474836479ULL);
    EXPECT_EQ(low.verdict, Verdict::Warn);
    EXPECT_EQ(low.detail, "20.0 GiB free on /var/lib/daemon");
    EXPECT_EQ(*low.fix,
              "low free space; workspaces and the cached image need room - free up or point `data_dir` at a larger "
              "filesystem");
    EXPECT_EQ(disk_check("/").label, "disk");
    // A path that cannot be measured reports 0 B. The detail names /var/lib/daemon even when
    // another path is measured.
    EXPECT_EQ(disk_check("/nonexistent/dir").detail, "0 B free on /var/lib/daemon");
}

TEST(Preflight, RelayEgressAgainstLoopback) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address has port 0, so bind picks a free port, and getsockname reads it back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const auto port = ntohs(addr.sin_port);

    // The listener never calls accept. A connection still completes into the backlog of 4, and the
    // detail ends with a time in ms.
    const auto ok = relay_egress_check("127.0.0.1", port, std::chrono::seconds(3));
    EXPECT_EQ(ok.verdict, Verdict::Ok);
    EXPECT_EQ(ok.detail.rfind("127.0.0.1:" + std::to_string(port) + " - tls ok, ", 0), 0u) << ok.detail;
    EXPECT_EQ(ok.detail.substr(ok.detail.size() - 2), "ms");
    ::close(listener);

    // After close the port refuses connections, so the same probe warns that the relay is
    // unreachable and offers a firewall fix.
    const auto down = relay_egress_check("127.0.0.1", port, std::chrono::seconds(3));
    EXPECT_EQ(down.verdict, Verdict::Warn);
    EXPECT_EQ(down.detail, "127.0.0.1:" + std::to_string(port) + " - unreachable");
    EXPECT_EQ(*down.fix,
              "daemon needs outbound https/wss to the relay; allow egress to 127.0.0.1:443 through your firewall/proxy");
}

TEST(SetupJson, OutcomeResultField) {
    std::string out = "{";
    // From these two calls: false writes no leading comma, the number is the indent in steps of
    // two spaces (2 gives four spaces), and the value is JSON-escaped, so a quote and a newline
    // become \" and \n.
    write_outcome_result(out, false, 2, "dry_run");
    EXPECT_EQ(out, "{\n    \"result\": \"dry_run\"");
    std::string more = "{\"a\": 1";
    write_outcome_result(more, true, 1, "q\"\n");
    EXPECT_EQ(more, "{\"a\": 1,\n  \"result\": \"q\\\"\\n\"");
}

}  // namespace
}  // namespace ostrad
