/*
 * Table test of is_loopback_host: localhost in any case, any 127.x.y.z dotted quad and ::1 in any
 * spelling, with or without brackets, are loopback; look-alike suffixes, short or octal IPv4
 * forms, IPv4-mapped IPv6, a trailing dot and empty input are not.
 */
#include "common/url_rules.hpp"

#include <gtest/gtest.h>

namespace ostrad {
namespace {

TEST(IsLoopbackHost, Table) {
    struct Case { std::string_view host; bool loopback; };
    const Case cases[] = {
        {"localhost", true},       {"LocalHost", true},        {"127.0.0.1", true},
        {"127.255.3.4", true},     {"::1", true},              {"[::1]", true},
        {"0:0:0:0:0:0:0:1", true}, {"[0::1]", true},           {"128.0.0.1", false},
        {"126.0.0.1", false},      {"localhost.evil.com", false}, {"127.0.0.1.evil.com", false},
        {"127.1", false},          {"0177.0.0.1", false},      {"::2", false},
        {"::ffff:127.0.0.1", false}, {"[::1", false},          {"", false},
        {"0.0.0.0", false},        {"example.com", false},     {"localhost.", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;
}

}  // namespace
}  // namespace ostrad
