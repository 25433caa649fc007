/*
 * Checks how audit records become JSON lines and how they reach the log file. audit_line renders a
 * record with a fixed top-level key order, detail keys in byte order, invalid UTF-8 replaced and a
 * trailing newline. redact_detail masks sensitive keys and token-like strings and cuts deep
 * nesting, working on a copy rather than the caller's record. AuditLog::open opens an existing
 * directory's file with close-on-exec, and append_audit_record appends one rendered line per call
 * after any earlier content.
 */
#include "host/audit.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

namespace ostrad {
namespace {

using nlohmann::json;
using testing::read_file;
using testing::TempDir;

// On failure this records a test failure and returns an empty string, so later comparisons still
// run and fail visibly.
std::string line_of(const AuditRecord& r) {
    auto line = audit_line(r);
    EXPECT_TRUE(line);
    return line ? *line : std::string();
}

// Top-level keys are always ts, action, workspace, ok and detail, and an absent workspace is
// written as null. A negative ts is kept, the UUID is written lower-case with hyphens, and string
// escaping matches the request encoder.
TEST(AuditLine, FixedKeyOrderAndWorkspaceForms) {
    AuditRecord r;
    r.ts = 1700000000;
    r.action = "tunnel.auth";
    r.detail = json{{"transport", "wss"}, {"daemon", "d"}};
    EXPECT_EQ(line_of(r),
              "{\"ts\":1700000000,\"action\":\"tunnel.auth\",\"workspace\":null,\"ok\":true,"
              "\"detail\":{\"daemon\":\"d\",\"transport\":\"wss\"}}\n");

    r.ts = -5;
    r.action = "workspace.open";
    r.workspace = *wsproto::Uuid::parse("6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
    r.ok = false;
    r.detail = json{{"reason", "spawn failed: \"x\"\n\x01"}};
    EXPECT_EQ(line_of(r),
              "{\"ts\":-5,\"action\":\"workspace.open\",\"workspace\":\"6ba7b810-9dad-11d1-80b4-00c04fd430c8\","
              "\"ok\":false,\"detail\":{\"reason\":\"spawn failed: \\\"x\\\"\\n\\u0001\"}}\n");

    r.detail = json{{"reason", nullptr}, {"n", 1.5}, {"u", std::uint64_t{18446744073709551615u}}, {"é", "ü"}};
    // line_of is called twice so the comparison can start at "detail". The case shows null, a
    // double and the largest u64 kept exactly, with the u64 printed without rounding.
    EXPECT_EQ(line_of(r).substr(line_of(r).find("\"detail\"")),
              "\"detail\":{\"n\":1.5,\"reason\":null,\"u\":18446744073709551615,\"\xc3\xa9\":\"\xc3\xbc\"}}\n");
}

// Keys are sorted by byte value, not insertion order, so upper-case "B" comes before "a".
TEST(AuditLine, KeysInByteOrderWhateverTheBuildOrder) {
    AuditRecord r;
    r.action = "x";
    json detail = json::object();
    detail["z"] = 1;
    detail["a"] = 2;
    detail["B"] = 3;
    r.detail = detail;
    EXPECT_NE(line_of(r).find("\"detail\":{\"B\":3,\"a\":2,\"z\":1}"), std::string::npos);
}

TEST(AuditLine, InvalidUtf8IsReplacedNotLost) {
    AuditRecord r;
    r.action = "work\xffspace.open";
    r.detail = json{{"reason", "bad \xc3"}, {"k\xfe", 1}};
    const std::string line = line_of(r);
    EXPECT_NE(line.find("\"action\":\"work\xef\xbf\xbdspace.open\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"reason\":\"bad \xef\xbf\xbd\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"k\xef\xbf\xbd\":1"), std::string::npos) << line;
}

// Key matching ignores case and matches on part of the key ("monkey", "passwordHash",
// "client_SECRET"), and a matched value becomes "[REDACTED]" whatever its type. Strings starting
// with TOKEN_PREFIX or with "Bearer " followed by text are masked. The first three characters of
// TOKEN_PREFIX are masked, but the first two are not.
TEST(RedactDetail, KeysAndValues) {
    struct Case { json in; json out; };
    const std::string tok = std::string(TOKEN_PREFIX) + "abc";
    const std::string short_prefix(TOKEN_PREFIX.substr(0, 3));
    const Case cases[] = {
        {json{{"token", json{{"inner", 1}}}}, json{{"token", "[REDACTED]"}}},
        {json{{"outer", json{{"mid", json{{"Api_Key", 42}}}}}}, json{{"outer", json{{"mid", json{{"Api_Key", "[REDACTED]"}}}}}}},
        {json{{"monkey", true}, {"tokens", json::array({1})}, {"passwordHash", nullptr}, {"Authorization", "x"},
              {"client_SECRET", 1.5}},
         json{{"monkey", "[REDACTED]"}, {"tokens", "[REDACTED]"}, {"passwordHash", "[REDACTED]"},
              {"Authorization", "[REDACTED]"}, {"client_SECRET", "[REDACTED]"}}},
        {json{{"reason", tok}, {"list", json::array({"Bearer abc", "bearer abc", "Bearer", short_prefix, "ok"})}},
         json{{"reason", "[REDACTED]"}, {"list", json::array({"[REDACTED]", "bearer abc", "Bearer", "[REDACTED]", "ok"})}}},
        {json{{"reason", nullptr}, {"n", 7}, {"b", false}}, json{{"reason", nullptr}, {"n", 7}, {"b", false}}},
        {json(tok), json("[REDACTED]")},
        {json(short_prefix.substr(0, 2)), json(short_prefix.substr(0, 2))},
    };
    for (const auto& c : cases) {
        json v = c.in;
        redact_detail(v, 0);
        EXPECT_EQ(v, c.out) << c.in.dump();
    }
}

// Two hundred nested arrays come out as 128 brackets around "[REDACTED]", so anything deeper than
// 128 levels is replaced.
TEST(RedactDetail, NestingIsCutAtDepth128) {
    json v = "leaf";
    for (int i = 0; i < 200; ++i) v = json::array({v});
    AuditRecord r;
    r.action = "x";
    r.detail = v;
    const std::string line = line_of(r);
    // 9 is the length of "detail" together with its two quotes and the colon, so the substring
    // starts at the detail value.
    const std::string detail = line.substr(line.find("\"detail\":") + 9);
    EXPECT_EQ(detail, std::string(128, '[') + "\"[REDACTED]\"" + std::string(128, ']') + "}\n");
    // The caller's record is untouched.
    EXPECT_EQ(r.detail, v);
}

// The file's earlier content is kept and each record adds exactly its audit_line text, in call
// order. The written line for b has its token key redacted.
TEST(AuditLog, AppendsCompleteLinesInCallOrder) {
    TempDir dir;
    const auto path = dir / "audit.jsonl";
    testing::write_file(path, "earlier\n");
    auto log = AuditLog::open(path);
    ASSERT_TRUE(log) << log.error().to_string();
    EXPECT_NE(::fcntl(log->fd(), F_GETFD) & FD_CLOEXEC, 0);

    AuditRecord a{1, "workspace.close", wsproto::Uuid::new_v4(), true, json{{"reason", nullptr}}};
    AuditRecord b{2, "heartbeat.send", std::nullopt, true, json{{"token", "t"}}};
    ASSERT_TRUE(append_audit_record(*log, a));
    ASSERT_TRUE(append_audit_record(*log, b));
    EXPECT_EQ(read_file(path), "earlier\n" + *audit_line(a) + *audit_line(b));
    EXPECT_NE(read_file(path).find("{\"token\":\"[REDACTED]\"}}\n"), std::string::npos);
}

// open creates no parent directory. The error is an io error carrying the OS text and errno 2.
TEST(AuditLog, OpenDoesNotCreateTheDirectory) {
    TempDir dir;
    auto log = AuditLog::open(dir / "missing" / "audit.jsonl");
    ASSERT_FALSE(log);
    EXPECT_EQ(log.error().to_string(), "io error: No such file or directory (os error 2)");
}

TEST(AuditLog, WriteFailureIsAnIoError) {
    // A descriptor that cannot be written (the file is opened read-only behind the writer).
    TempDir dir;
    const auto path = dir / "audit.jsonl";
    auto log = AuditLog::open(path);
    ASSERT_TRUE(log);
    const int ro = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ro, 0);
    // dup2 keeps the log's descriptor number but points it at the read-only file, and closing ro
    // leaves that copy open. The next write then fails with errno 9.
    ASSERT_GE(::dup2(ro, log->fd()), 0);
    ::close(ro);
    auto r = append_audit_record(*log, AuditRecord{0, "x", std::nullopt, true, nullptr});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "io error: Bad file descriptor (os error 9)");
}

}  // namespace
}  // namespace ostrad
