/*
 * Checks policy compilation: compile_policy turns a WorkspacePolicy into a compiled form with a
 * trimmed cgroup id, merged path rules, sorted exec roots and mount targets, and a syscall table
 * shaped by the network policy. path_compare supplies the component-wise order that the path lists
 * are sorted and deduplicated by. The last test pins the two syscall tables that the compiled
 * syscall list is built from.
 */
#include "sandbox/policy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace ostrad::sandbox {
namespace {

using wsproto::NetPolicy;
using wsproto::WorkspacePolicy;

// Each call draws a new random workspace UUID, so tests never share one; every other field keeps
// its default, which makes the net kind Deny.
WorkspacePolicy policy(std::string cgroup = "ws-test") {
    WorkspacePolicy p;
    p.workspace = wsproto::Uuid::new_v4();
    p.cgroup_id = std::move(cgroup);
    return p;
}

// Turns paths into strings so that gtest shows readable values on a mismatch.
std::vector<std::string> texts(const std::vector<std::filesystem::path>& v) {
    std::vector<std::string> out;
    for (const auto& p : v) out.push_back(p.string());
    return out;
}

// Both directions are compared, so each case also checks that the order is antisymmetric.
TEST(PathCompare, ComponentWise) {
    struct Case {
        const char* a;
        const char* b;
        int order;  // sign of a <=> b
    };
    const Case cases[] = {
        // Spellings of one path.
        {"/a/b", "/a//b/", 0},
        {"/a/b", "/a/./b", 0},
        {"/a/b", "//a/b", 0},
        {"a/b/.", "a/b", 0},
        {"./a", "./a/", 0},
        // Components, not bytes: "a" sorts before "a-b" although '-' < '/'.
        {"/a/b", "/a-b", -1},
        {"/a", "/a/b", -1},
        {"/a/b", "/b", -1},
        {"/", "/a", -1},
        {"", "/", -1},
        // Kinds: a root before a leading ".", before "..", before names.
        {"/z", "a", -1},
        {"./a", "a", -1},
        {"..", "a", -1},
        {"./x", "../x", -1},
        {"a/..", "a", 1},
        // Bytes compare unsigned.
        {"/\xc3\xa9", "/z", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        auto ab = path_compare(c.a, c.b);
        auto ba = path_compare(c.b, c.a);
        // Only the sign of path_compare is meaningful, so it is folded to -1, 0 or 1 first.
        EXPECT_EQ(ab < 0 ? -1 : ab > 0 ? 1 : 0, c.order);
        EXPECT_EQ(ba < 0 ? -1 : ba > 0 ? 1 : 0, -c.order);
    }
}

// The last blank is two Unicode space characters, so trimming covers Unicode whitespace, not only
// ASCII.
TEST(CompilePolicy, CgroupIdIsTrimmedAndMustNotBeBlank) {
    for (const char* blank : {"", "   ", " \t\n ", "\u3000\u2003"}) {
        auto r = compile_policy(policy(blank));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), PolicyError::Kind::Invalid);
        EXPECT_EQ(fmt_policy_error(r.error()), "invalid policy: empty cgroup_id");
    }
    // The trailing U+00A0 no-break space is trimmed as well.
    auto r = compile_policy(policy(" \tws-1234\u00a0 "));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->cgroup_id, "ws-1234");
}

// reported is the read-write entry's own text, spelling included, compared after normalizing; with
// several clashes it is the first read-write path in request order.
TEST(CompilePolicy, ReadOnlyAndReadWriteConflict) {
    struct Case {
        std::vector<std::filesystem::path> ro, rw;
        std::string reported;
    };
    const Case cases[] = {
        {{"/data"}, {"/data"}, "/data"},
        {{"/data"}, {"/data/"}, "/data/"},
        {{"/srv//data"}, {"/tmp", "/srv/data"}, "/srv/data"},
        {{"/a", "/b"}, {"/b/./", "/a"}, "/b/./"},  // the first read-write path in request order
    };
    for (const auto& c : cases) {
        auto p = policy();
        p.ro_paths = c.ro;
        p.rw_paths = c.rw;
        auto r = compile_policy(p);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), PolicyError::Kind::Conflict);
        EXPECT_EQ(r.error().to_string(), "policy conflict: path is both read-only and read-write: " + c.reported);
    }
}

// Read-only, read-write, exec roots and mount targets fold into one rule per normalized path,
// sorted by path_compare; the first spelling seen is kept.
TEST(CompilePolicy, PathRulesMergeFlagsInPathOrder) {
    auto p = policy();
    p.ro_paths = {"/usr", "/etc/", "/usr/", "/opt/ro"};
    p.rw_paths = {"/work", "/var/tmp"};
    p.exec_roots = {"/work/", "/usr/bin", "/usr/bin"};
    p.mounts = {{"/host/a", "/opt/ro", true}, {"/host/b", "/opt/ro/", false}, {"/host/c", "/mnt", true}};
    auto r = compile_policy(p);
    ASSERT_TRUE(r) << r.error().to_string();
    // The flags are read, write and exec, in that order. An exec root alone gives exec without
    // read, and a read-only mount at /mnt gives read only.
    const std::vector<PathRule> want = {
        {"/etc/", true, false, false},
        {"/mnt", true, false, false},
        {"/opt/ro", true, true, false},    // read-only mount adds nothing, writable one adds write
        {"/usr", true, false, false},      // named twice, kept once with its first text
        {"/usr/bin", false, false, true},
        {"/var/tmp", true, true, false},
        {"/work", true, true, true},       // read-write and an exec root
    };
    EXPECT_EQ(r->paths, want);
    // "/usr/bin", given twice, appears once; "/work/" keeps its trailing slash.
    EXPECT_EQ(texts(r->exec_roots), (std::vector<std::string>{"/usr/bin", "/work/"}));
    // "/opt/ro" and "/opt/ro/" collapse into one target under the first spelling.
    EXPECT_EQ(texts(r->mount_targets), (std::vector<std::string>{"/mnt", "/opt/ro"}));
    EXPECT_EQ(r->workspace, p.workspace);
    EXPECT_TRUE(r->no_new_privs);
    EXPECT_TRUE(r->drop_capabilities);
}

TEST(CompilePolicy, SyscallRulesFollowTheNetworkPolicy) {
    const std::set<std::string> network(NETWORK_SYSCALLS.begin(), NETWORK_SYSCALLS.end());
    for (auto kind : {NetPolicy::Kind::Deny, NetPolicy::Kind::RelayOnly, NetPolicy::Kind::Allowlist}) {
        auto p = policy();
        p.net.kind = kind;
        if (kind == NetPolicy::Kind::Allowlist) p.net.endpoints = {"relay.example:443", "10.0.0.1:80"};
        auto r = compile_policy(p);
        ASSERT_TRUE(r);
        // 298 is the 283 allowlisted names plus the 15 network syscalls, so network syscalls are
        // always listed and only their denied flag changes with the policy.
        ASSERT_EQ(r->syscalls.size(), 298u);
        // '_' (0x5F) sorts before every lowercase letter, so "_llseek" comes first in plain string
        // order.
        EXPECT_EQ(r->syscalls.front().name, "_llseek");
        EXPECT_TRUE(std::is_sorted(r->syscalls.begin(), r->syscalls.end(),
                                   [](const auto& a, const auto& b) { return a.name < b.name; }));
        std::size_t denied = 0;
        for (const auto& rule : r->syscalls) {
            if (rule.denied) {
                ++denied;
                EXPECT_TRUE(network.contains(rule.name)) << rule.name;
            }
        }
        // Only Deny marks the 15 network syscalls denied; RelayOnly and Allowlist deny none.
        EXPECT_EQ(denied, kind == NetPolicy::Kind::Deny ? 15u : 0u);
        EXPECT_EQ(r->net, p.net);
    }
}

TEST(CompilePolicy, EmptyPolicy) {
    auto p = policy();
    auto r = compile_policy(p);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->paths.empty());
    EXPECT_TRUE(r->mount_targets.empty());
    EXPECT_TRUE(r->exec_roots.empty());
    EXPECT_EQ(r->syscalls.size(), 298u);
    EXPECT_EQ(r->net.kind, NetPolicy::Kind::Deny);
}

// The allowlist is checked for 283 distinct names that share none with the network list, while
// "shutdown" stays allowed.
TEST(SyscallTables, DistinctAndDisjoint) {
    std::set<std::string_view> allow(SYSCALL_ALLOWLIST.begin(), SYSCALL_ALLOWLIST.end());
    EXPECT_EQ(allow.size(), 283u);
    for (auto n : NETWORK_SYSCALLS) EXPECT_FALSE(allow.contains(n)) << n;
    EXPECT_TRUE(allow.contains("shutdown"));
}

}  // namespace
}  // namespace ostrad::sandbox
