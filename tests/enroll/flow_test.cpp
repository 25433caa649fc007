/*
 * Exercises the enrollment client from the request record to the finished flow. It covers encoding
 * the request, decoding status and error bodies, and mapping each HTTP status and body to a reply
 * or an EnrollError while moving a FlowState. It also covers the response size cap and the URL and
 * token helpers. The exchange tests run enroll_with_token against a local HttpTestServer through
 * run_await. They then check the result, the flow's state, its consumed_token and the number of
 * requests the server recorded, which shows when a flow stops posting. Linked, pending and refused
 * outcomes end the flow, while an undecodable success or an unreachable base leaves it idle.
 */
#include "enroll/flow.hpp"

#include "support/http_test_server.hpp"
#include "support/loopback.hpp"
#include "support/run_await.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <unistd.h>

using namespace ostrad;
using namespace ostrad::enroll;
using ostrad::test::CannedReply;
using ostrad::test::HttpTestServer;
using ostrad::test::run_await;
using ostrad::test::RecordedRequest;

namespace {

// A control plane whose token endpoint answers with `replies` in turn (the last one repeats).
struct ControlPlane {
    // The route handler is a non-mutable lambda, so the reply counter lives behind a shared_ptr,
    // whose pointee it may still change. Callers pass at least one reply, because the index is
    // clamped to size() - 1.
    explicit ControlPlane(std::vector<CannedReply> replies) {
        server.route(std::string(TOKEN_ENROLL_PATH),
                     [replies = std::move(replies), n = std::make_shared<std::size_t>(0)](const RecordedRequest&) {
                         // Post-increment picks the current index, then advances. With two
                         // replies, calls 0, 1 and 2 get replies 0, 1 and 1.
                         return replies[std::min((*n)++, replies.size() - 1)];
                     });
    }
    // An empty path gives the bare base URL, which the tests hand to EnrollFlow::create; the flow
    // appends TOKEN_ENROLL_PATH itself.
    std::string url() const { return server.url(""); }
    std::vector<RecordedRequest> requests() const { return server.requests(); }
    HttpTestServer server;
};

// The linked tests compare daemon_id.to_string() against this exact lowercase, hyphenated form, so
// an upper-case or unhyphenated input must come back in this shape.
constexpr std::string_view kUuid = "6f1c2b1e-8d4a-4c3b-9e2f-0a1b2c3d4e5f";

// Builds the smallest linked body, with all three required fields. The org parameter lets a test
// pass an org id with surrounding spaces and check that it is kept verbatim.
std::string linked_json(std::string_view org = "org_123") {
    return R"({"status":"linked","daemon_id":")" + std::string(kUuid) + R"(","org_id":")" +
           std::string(org) + R"(","cert_pem":"PEM"})";
}

// Builds a complete request whose only variable part is the token.
EnrollRequest make_request(std::string_view token) {
    EnrollRequest r;
    // The token is copied by pointer and size, so quotes, control bytes and high bytes in it reach
    // the encoder exactly as given.
    r.token.assign(token.data(), token.size());
    r.pubkey_b64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
    r.fingerprint = std::string(64, 'a');
    r.facts = HostFacts{Arch::X86_64, "darwin-dev", false, false, IsolationMode::Userspace};
    r.daemon_version = "0.1.0";
    return r;
}

using ostrad::test::closed_loopback_port;

}  // namespace

TEST(EnrollRecords, RequestIsCompactInDeclarationOrder) {
    EnrollRequest r = make_request("cv_enroll_a\"b\\c\n\x01/\x7f\xc3\xa9");
    r.facts.mode = IsolationMode::Kernel;
    // The body carries the token, so it comes back as SecretBytes and is compared through view().
    const SecretBytes body = encode_enroll_request(r);
    EXPECT_EQ(body.view(),
              "{\"token\":\"cv_enroll_a\\\"b\\\\c\\n\\u0001/\x7f\xc3\xa9\","
              "\"pubkey_b64\":\"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\","
              "\"fingerprint\":\"" + std::string(64, 'a') + "\","
              "\"facts\":{\"arch\":\"x86_64\",\"kernel\":\"darwin-dev\",\"has_kvm\":false,"
              "\"has_userns\":false,\"mode\":\"kernel\"},\"daemon_version\":\"0.1.0\"}");
    // X86_64 is already checked inside the body above; these cover the other two Arch values.
    EXPECT_EQ(arch_wire_name(Arch::Aarch64), "aarch64");
    EXPECT_EQ(arch_wire_name(Arch::Other), "other");
}

// Accepted bodies may have surrounding white space, extra fields of any shape, any field order and
// an unhyphenated upper-case UUID. Rejected bodies must give an error that begins with the wanted
// text and names a line and column.
TEST(EnrollRecords, StatusResponseReader) {
    struct Case {
        std::string body;
        bool ok;
        std::string want;  // "linked", "pending", or the start of the error message
    };
    const std::string uuid(kUuid);
    // A pending body needs only status. A linked body needs daemon_id, org_id and cert_pem, each
    // once. An org id of only blanks is refused as empty, and 128 nested brackets under an ignored
    // field already hit the recursion limit.
    const Case cases[] = {
        {linked_json(), true, "linked"},
        {"\r\n\t " + linked_json() + " \n", true, "linked"},
        {R"({"daemon_id":")" + uuid + R"(","extra":[1,{"x":null}],"org_id":"o","cert_pem":"","status":"linked"})", true, "linked"},
        {R"({"status":"linked","daemon_id":"6F1C2B1E8D4A4C3B9E2F0A1B2C3D4E5F","org_id":"o","cert_pem":""})", true, "linked"},
        {R"({"status":"pending","anything":5})", true, "pending"},
        {R"({"status":"pending"})", true, "pending"},
        {"", false, "EOF while parsing a value at line 1 column 1"},
        {"   ", false, "EOF while parsing a value"},
        {linked_json() + "x", false, "trailing characters"},
        {R"({"daemon_id":"x"})", false, "missing field `status` at line 1 column 17"},
        {R"({"status":"done"})", false, "unknown variant `done`, expected `pending` or `linked`"},
        {R"({"status":"Linked"})", false, "unknown variant `Linked`"},
        {R"({"status":1})", false, "invalid type: integer `1`"},
        {R"({"status":"pending","status":"pending"})", false, "duplicate field `status`"},
        {R"({"status":"linked","org_id":"o","cert_pem":""})", false, "missing field `daemon_id`"},
        {R"({"status":"linked","cert_pem":"","daemon_id":")" + uuid + R"("})", false, "missing field `org_id`"},
        {R"({"status":"linked","daemon_id":")" + uuid + R"(","org_id":"o"})", false, "missing field `cert_pem`"},
        {R"({"status":"linked","daemon_id":")" + uuid + R"(","daemon_id":")" + uuid + R"(","org_id":"o","cert_pem":""})", false, "duplicate field `daemon_id`"},
        {R"({"status":"linked","daemon_id":"nope","org_id":"o","cert_pem":""})", false, "UUID parsing failed: "},
        {R"({"status":"linked","daemon_id":5,"org_id":"o","cert_pem":""})", false, "invalid type: integer `5`, expected a formatted UUID string"},
        {R"({"status":"linked","daemon_id":")" + uuid + R"(","org_id":" \t","cert_pem":""})", false, "invalid identifier: empty org id"},
        {R"({"status":"linked","daemon_id":")" + uuid + R"(","org_id":"o","cert_pem":null})", false, "invalid type: null, expected a string"},
        {R"(["linked"])", false, "invalid type: sequence"},
        {R"({"status":"pending","deep":)" + std::string(128, '[') + std::string(128, ']') + "}", false,
         "recursion limit exceeded"},
        {"{\"status\":\"pending\",\"x\":\"\xff\"}", false, "invalid unicode code point"},
    };
    for (const auto& c : cases) {
        // The trace is cut to 120 characters so the 256-bracket body does not flood the failure
        // output.
        SCOPED_TRACE(c.body.substr(0, 120));
        auto r = decode_enroll_status(c.body);
        ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error());
        if (c.ok) {
            EXPECT_EQ(r->is_linked() ? "linked" : "pending", c.want);
        } else {
            // rfind with start position 0 can only match at the very beginning, so this is a
            // prefix test. Prefixes let cases such as "UUID parsing failed: " ignore a tail that
            // varies.
            EXPECT_EQ(r.error().rfind(c.want, 0), 0u) << r.error();
            // Every decode error, including EOF on an empty body, must carry a position.
            EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
        }
    }
    // An org id that is not blank is accepted and stored untrimmed, surrounding spaces included,
    // while cert_pem is returned as sent.
    auto linked = decode_enroll_status(linked_json(" spaced org "));
    ASSERT_TRUE(linked);
    EXPECT_EQ(linked->linked().daemon_id.to_string(), kUuid);
    EXPECT_EQ(linked->linked().org_id.as_str(), " spaced org ");
    EXPECT_EQ(linked->linked().cert_pem, "PEM");
}

// An error body is either an object with a string code and an optional string message, or an array
// of one or two strings. A missing message becomes empty. Nulls, wrong types, duplicate keys,
// other array lengths, bare strings and non-JSON text all give nullopt.
TEST(EnrollRecords, ErrorBodyReader) {
    struct Case {
        std::string body;
        std::optional<std::pair<std::string, std::string>> want;
    };
    const Case cases[] = {
        {R"({"code":"bad","message":"why"})", std::pair{"bad", "why"}},
        {R"({"message":"why","code":"bad","extra":1})", std::pair{"bad", "why"}},
        {R"({"code":"bad"})", std::pair{"bad", ""}},
        {R"(["bad","why"])", std::pair{"bad", "why"}},
        {R"(["bad"])", std::pair{"bad", ""}},
        {R"({"code":"bad","message":null})", std::nullopt},
        {R"({"code":"bad","message":3})", std::nullopt},
        {R"({"code":null})", std::nullopt},
        {R"({"message":"m"})", std::nullopt},
        {R"({"code":"a","code":"b"})", std::nullopt},
        {R"([])", std::nullopt},
        {R"(["a","b","c"])", std::nullopt},
        {"Bad Gateway", std::nullopt},
        {"", std::nullopt},
        {R"("code")", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = decode_error_body(c.body);
        // nullopt means the body is not an ErrorBody. The reply mapping then falls back to the raw
        // body text, as the 500 and 502 cases below show.
        ASSERT_EQ(r.has_value(), c.want.has_value());
        if (r) {
            EXPECT_EQ(r->code, c.want->first);
            EXPECT_EQ(r->message, c.want->second);
        }
    }
}

// Any 2xx status is decoded as a status body, and a decode failure is UnexpectedResponse prefixed
// with "decode <path>: malformed response:". A token_burned code gives TokenSpent, and other
// parsed codes give Rejected("code: message"), or just the code when the message is empty.
// Unparsed bodies give Rejected("http N: " + trimmed body). Every refusal sets a failed state
// whose reason the user will see.
TEST(EnrollReplies, MappingTable) {
    const std::string path(TOKEN_ENROLL_PATH);
    struct Case {
        int status;
        std::string body;
        std::optional<EnrollError> error;  // nullopt: a reply
        std::string state_reason;           // empty: state stays Idle
    };
    using K = EnrollError;
    // The 410 case shows that the one-element array form also carries token_burned. The 302 case
    // shows that a redirect is never read as success, even with a linked-looking body. The 503
    // case shows that the body is trimmed and its invalid bytes replaced before it goes into the
    // text.
    const Case cases[] = {
        {200, linked_json(), std::nullopt, ""},
        {201, linked_json().insert(1, R"("unknown":true,)"), std::nullopt, ""},
        {299, R"({"status":"pending"})", std::nullopt, ""},
        {200, R"({"status":"maybe"})",
         K::unexpected_response("decode /api/byoi/enroll/token: malformed response: unknown variant "
                                "`maybe`, expected `pending` or `linked` at line 1 column 17"),
         ""},
        {204, "", K::unexpected_response("decode /api/byoi/enroll/token: malformed response: EOF while "
                                         "parsing a value at line 1 column 1"),
         ""},
        {401, R"({"code":"token_burned","message":"gone"})", K::token_spent(), "token expired or already used"},
        {410, R"(["token_burned"])", K::token_spent(), "token expired or already used"},
        {403, R"({"code":"org_suspended","message":"billing"})", K::rejected("org_suspended: billing"),
         "enrollment rejected: org_suspended: billing"},
        {400, R"({"code":"bad_request","message":""})", K::rejected("bad_request"),
         "enrollment rejected: bad_request"},
        {400, R"({"code":"bad_request"})", K::rejected("bad_request"), "enrollment rejected: bad_request"},
        {502, "  \n Bad Gateway \t\n", K::rejected("http 502: Bad Gateway"),
         "enrollment rejected: http 502: Bad Gateway"},
        {500, R"({"code":null,"message":"x"})", K::rejected(R"(http 500: {"code":null,"message":"x"})"),
         R"(enrollment rejected: http 500: {"code":null,"message":"x"})"},
        {500, "", K::rejected("http 500: "), "enrollment rejected: http 500: "},
        {503, "caf\xc3 \xe2\x80\x83", K::rejected("http 503: caf\xef\xbf\xbd"),
         "enrollment rejected: http 503: caf\xef\xbf\xbd"},
        {302, R"({"status":"linked"})", K::rejected(R"(http 302: {"status":"linked"})"),
         R"(enrollment rejected: http 302: {"status":"linked"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        FlowState state;
        // The body and its full length are passed separately, so a caller can hold only a prefix
        // of a large body; here the two are equal.
        auto r = classify_enroll_reply(state, path, c.status, c.body, c.body.size());
        ASSERT_EQ(r.has_value(), !c.error.has_value());
        if (c.error) {
            EXPECT_EQ(r.error().kind(), c.error->kind());
            EXPECT_EQ(r.error().text(), c.error->text());
        }
        // An empty reason means only that the state is still Idle. UnexpectedResponse and success
        // never fail the state.
        if (c.state_reason.empty()) {
            EXPECT_TRUE(state.is_idle());
        } else {
            EXPECT_EQ(state.failed_reason(), c.state_reason);
        }
    }
}

// The cap is inclusive. A body of exactly ENROLL_RESPONSE_CAP bytes (262144) is decoded, and one
// byte more is refused before any parsing.
TEST(EnrollReplies, SizeCap) {
    const std::string path(TOKEN_ENROLL_PATH);
    const std::uint64_t cap = ENROLL_RESPONSE_CAP;
    std::string at_cap = linked_json();
    at_cap.resize(cap, ' ');  // trailing white space is allowed
    FlowState state;
    ASSERT_TRUE(classify_enroll_reply(state, path, 200, at_cap, at_cap.size()));

    std::string over = at_cap + " ";
    // 262144 + 1 = 262145 bytes, which the error reports next to the limit.
    auto r = classify_enroll_reply(state, path, 200, over, over.size());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), EnrollError::Kind::UnexpectedResponse);
    EXPECT_EQ(r.error().text(), "decode /api/byoi/enroll/token: response body too large: 262145 bytes "
                                "(limit 262144)");
    EXPECT_TRUE(state.is_idle());

    // Only the first part of a huge body is held; its length is still reported.
    auto huge = classify_enroll_reply(state, path, 200, over.substr(0, 100), 5'000'000'000ULL);
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().text(), "decode /api/byoi/enroll/token: response body too large: 5000000000 "
                                   "bytes (limit 262144)");

    // A refusal past the cap is not parsed, even when it is a valid ErrorBody.
    std::string big_error = R"({"code":"token_burned"})";
    // Growing to cap + 1 and appending one byte gives cap + 2 bytes, so the body is never parsed.
    // The mapping stays Rejected with the whole text, not TokenSpent.
    big_error.resize(cap + 1, ' ');
    big_error += "x";
    FlowState refused;
    auto e = classify_enroll_reply(refused, path, 404, big_error, big_error.size());
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind(), EnrollError::Kind::Rejected);
    EXPECT_EQ(e.error().text(), "http 404: " + big_error);
    EXPECT_EQ(refused.failed_reason(), "enrollment rejected: http 404: " + big_error);

    // At exactly the cap the body is parsed, and its token_burned code yields TokenSpent even
    // under 404. The kind therefore follows the code, not only the 401 and 410 statuses.
    std::string small_error = R"({"code":"token_burned"})";
    small_error.resize(cap, ' ');
    FlowState spent;
    auto s = classify_enroll_reply(spent, path, 404, small_error, small_error.size());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), EnrollError::Kind::TokenSpent);
}

// trim_trailing_slashes removes every trailing slash and may return an empty string. tokens_equal
// needs the same length and the same bytes, and differs on the first byte or a shorter token.
TEST(EnrollFlowHelpers, TrailingSlashesAndTokenEquality) {
    EXPECT_EQ(trim_trailing_slashes("https://cp.example///"), "https://cp.example");
    EXPECT_EQ(trim_trailing_slashes("https://cp.example/v1/"), "https://cp.example/v1");
    EXPECT_EQ(trim_trailing_slashes("///"), "");
    EXPECT_EQ(trim_trailing_slashes(""), "");
    EXPECT_TRUE(tokens_equal("cv_enroll_abc", "cv_enroll_abc"));
    EXPECT_TRUE(tokens_equal("", ""));
    EXPECT_FALSE(tokens_equal("cv_enroll_abc", "cv_enroll_abd"));
    EXPECT_FALSE(tokens_equal("cv_enroll_abc", "cv_enroll_ab"));
    EXPECT_FALSE(tokens_equal("xv_enroll_abc", "cv_enroll_abc"));
}

TEST(EnrollFlowExchange, LinkedPostsOnceAndRemembers) {
    ControlPlane server({CannedReply{.status = 201, .body = linked_json()}});
    // The appended slashes must be trimmed by create, since the recorded target below is exactly
    // the enroll path with no doubled slash.
    auto flow = EnrollFlow::create(server.url() + "///", "pk", "fp");
    const EnrollRequest req = make_request("cv_enroll_one");
    auto first = run_await(enroll_with_token(flow, "cv_enroll_one", req));
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_TRUE(first->is_linked());
    EXPECT_EQ(first->linked().org_id.as_str(), "org_123");
    EXPECT_TRUE(flow.state.is_linked());
    // A valid reply records the token it was sent with, so the flow can recognize a repeat of it.
    ASSERT_TRUE(flow.consumed_token);
    EXPECT_EQ(flow.consumed_token->view(), "cv_enroll_one");

    // A linked flow answers from memory, whatever the token.
    auto again = run_await(enroll_with_token(flow, "cv_enroll_other", req));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->linked().daemon_id.to_string(), kUuid);

    // A single recorded request proves that the second call was answered from memory.
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/api/byoi/enroll/token");
    EXPECT_EQ(reqs[0].header("content-type"), "application/json");
    EXPECT_EQ(reqs[0].header("accept"), "*/*");
    EXPECT_FALSE(reqs[0].header("authorization"));
    EXPECT_FALSE(reqs[0].header("user-agent"));
    // The posted body must match the standalone encoder byte for byte.
    EXPECT_EQ(reqs[0].body, encode_enroll_request(req).view());
}

// After pending, repeating the same token gives the "already consumed by this flow" refusal, and
// another token gives the pending refusal. After a token_burned refusal, any later token, the
// first one included, replays the failed reason. In both cases the server sees only the first
// request.
TEST(EnrollFlowExchange, PendingAndSpentAreFinalForTheFlow) {
    {
        ControlPlane server({CannedReply{.status = 200, .body = R"({"status":"pending"})"}});
        auto flow = EnrollFlow::create(server.url(), "pk", "fp");
        auto r = run_await(enroll_with_token(flow, "cv_enroll_t1", make_request("cv_enroll_t1")));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), EnrollError::unexpected_response("token enroll returned pending"));
        auto same = run_await(enroll_with_token(flow, "cv_enroll_t1", make_request("cv_enroll_t1")));
        EXPECT_EQ(same.error(), EnrollError::rejected("enrollment token already consumed by this flow"));
        auto other = run_await(enroll_with_token(flow, "cv_enroll_t2", make_request("cv_enroll_t2")));
        EXPECT_EQ(other.error(), EnrollError::rejected("token endpoint returned pending"));
        EXPECT_EQ(server.requests().size(), 1u);
    }
    {
        ControlPlane server({CannedReply{.status = 410, .body = R"({"code":"token_burned","message":"used"})"}});
        auto flow = EnrollFlow::create(server.url(), "pk", "fp");
        auto r = run_await(enroll_with_token(flow, "cv_enroll_t1", make_request("cv_enroll_t1")));
        EXPECT_EQ(r.error(), EnrollError::token_spent());
        // A refusal does not record the token, which is why the later same-token call replays the
        // failed reason instead of the consumed-token message.
        EXPECT_FALSE(flow.consumed_token);  // a refusal is not a valid reply
        auto next = run_await(enroll_with_token(flow, "cv_enroll_t2", make_request("cv_enroll_t2")));
        EXPECT_EQ(next.error(), EnrollError::rejected("token expired or already used"));
        auto same = run_await(enroll_with_token(flow, "cv_enroll_t1", make_request("cv_enroll_t1")));
        EXPECT_EQ(same.error(), EnrollError::rejected("token expired or already used"));
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

// A redirect that leads nowhere is the control plane's answer, not a failure to reach it: the
// token may be spent, and the user must not be told otherwise.
TEST(EnrollFlowExchange, ARedirectWhoseLocationCannotBeParsedIsARefusal) {
    // The Location header cannot be parsed, so the redirect is not followed. The body " moved\n"
    // is trimmed to "moved" in the refusal text.
    ControlPlane server({CannedReply{.status = 302, .headers = {{"Location", "http://[::1/x"}}, .body = " moved\n"}});
    auto flow = EnrollFlow::create(server.url(), "pk", "fp");
    auto r = run_await(enroll_with_token(flow, "cv_enroll_t", make_request("cv_enroll_t")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), EnrollError::rejected("http 302: moved"));
    EXPECT_EQ(flow.state.failed_reason(), "enrollment rejected: http 302: moved");
    EXPECT_EQ(server.requests().size(), 1u);
}

// An undecodable 200 leaves the flow Idle with no consumed token, so retrying the same token posts
// again and links; two requests are recorded. Each unreachable base gives an Unreachable error
// with non-empty text, does not reveal the token, and leaves the flow Idle.
TEST(EnrollFlowExchange, UnusableSuccessAndUnreachableLeaveTheFlowIdle) {
    ControlPlane server({CannedReply{.status = 200, .body = "not json"}, CannedReply{.status = 200, .body = linked_json()}});
    auto flow = EnrollFlow::create(server.url(), "pk", "fp");
    auto bad = run_await(enroll_with_token(flow, "cv_enroll_t", make_request("cv_enroll_t")));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), EnrollError::Kind::UnexpectedResponse);
    EXPECT_TRUE(flow.state.is_idle());
    EXPECT_FALSE(flow.consumed_token);
    auto good = run_await(enroll_with_token(flow, "cv_enroll_t", make_request("cv_enroll_t")));
    ASSERT_TRUE(good) << good.error().text();
    EXPECT_EQ(server.requests().size(), 2u);

    struct Case {
        std::string base;
    };
    const Case unreachable[] = {
        {"http://127.0.0.1:" + std::to_string(closed_loopback_port())},
        {"////"},                        // the bare path is not a URL
        {"http://cp.example.invalid"},   // plain http only to loopback hosts
        {"ftp://127.0.0.1"},
    };
    for (const auto& c : unreachable) {
        SCOPED_TRACE(c.base);
        auto f = EnrollFlow::create(c.base, "pk", "fp");
        auto r = run_await(enroll_with_token(f, "cv_enroll_t", make_request("cv_enroll_t")));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), EnrollError::Kind::Unreachable);
        EXPECT_FALSE(r.error().text().empty());
        // The error text must not contain the token, whatever way the request failed.
        EXPECT_EQ(r.error().text().find("cv_enroll_t"), std::string::npos);
        EXPECT_TRUE(f.state.is_idle());
    }
}
