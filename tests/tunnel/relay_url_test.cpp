#include "tunnel/relay_client.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using ostrad::tunnel::check_relay_url;
using ostrad::tunnel::TunnelError;

std::string refusal(std::string_view quoted_host) {
    return "connect failed: refusing plaintext ws:// to non-loopback relay " + std::string(quoted_host) +
           ": the session handshake + all workspace traffic would be cleartext. Use wss:// (PLAN §6 network "
           "adversary).";
}

TEST(RelayUrl, Rules) {
    struct Case { std::string url; std::string error; };  // empty error: accepted
    const Case cases[] = {
        // scheme: exact, case-sensitive, nothing trimmed
        {"WS://127.0.0.1", "connect failed: relay url must be ws(s)://, got WS://127.0.0.1"},
        {" ws://127.0.0.1", "connect failed: relay url must be ws(s)://, got  ws://127.0.0.1"},
        {"ws:/", "connect failed: relay url must be ws(s)://, got ws:/"},
        {"", "connect failed: relay url must be ws(s)://, got "},
        {"http://127.0.0.1", "connect failed: relay url must be ws(s)://, got http://127.0.0.1"},
        // no host
        {"ws://", "connect failed: relay url has no host: ws://"},
        {"ws://user@", "connect failed: relay url has no host: ws://user@"},
        {"ws://:8080", "connect failed: relay url has no host: ws://:8080"},
        {"ws://[]:9000", "connect failed: relay url has no host: ws://[]:9000"},
        {"ws:///path", "connect failed: relay url has no host: ws:///path"},
        // loopback names and addresses
        {"ws://LocalHost:8080", ""},
        {"ws://localhost./", refusal("\"localhost.\"")},
        {"ws://127.0.0.1:9000", ""},
        {"ws://127.255.255.254", ""},
        {"ws://[::1]:9000", ""},
        {"ws://[::1", ""},
        {"ws://[localhost]:80", ""},
        {"ws://0:0:0:0:0:0:0:1", refusal("\"0\"")},
        {"ws://10.0.0.5", refusal("\"10.0.0.5\"")},
        {"ws://127.000.0.1", refusal("\"127.000.0.1\"")},
        {"ws://127.1", refusal("\"127.1\"")},
        {"ws://[::2]", refusal("\"::2\"")},
        {"ws://a\"b\\c", refusal("\"a\\\"b\\\\c\"")},
        // user information and the end of the authority
        {"ws://localhost@10.0.0.5", refusal("\"10.0.0.5\"")},
        {"ws://10.0.0.5@localhost", ""},
        {"ws://127.0.0.1?x@10.0.0.5", ""},
        {"ws://127.0.0.1#@10.0.0.5", ""},
        // secure URLs get no host test here
        {"wss://10.0.0.5", ""},
        {"wss://", ""},
        {"wss://127.0.0.1:1", ""},
    };
    for (const auto& c : cases) {
        auto r = check_relay_url(c.url);
        if (c.error.empty()) {
            // gtest evaluates the streamed message only when the expectation fails, so r.error()
            // is read only when r holds an error.
            EXPECT_TRUE(r.has_value()) << c.url << ": " << r.error().to_string();
        } else {
            // ASSERT ends the test at the first URL that is wrongly accepted, so the error() reads
            // below only run when r holds an error.
            ASSERT_FALSE(r.has_value()) << c.url;
            // Every refusal, including the scheme and missing-host ones, is of kind Connect, which
            // matches the "connect failed:" prefix.
            EXPECT_EQ(r.error().kind(), TunnelError::Kind::Connect);
            EXPECT_EQ(r.error().to_string(), c.error) << c.url;
        }
    }
}

}  // namespace
