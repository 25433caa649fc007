#include "commands/owner.hpp"

#include <gtest/gtest.h>

TEST(OwnerLabel, PersonalAndOrganisationIds) {
    struct Case {
        std::string_view org_id;
        std::string_view label;
    };
    const Case cases[] = {
        {"user:alice", "personal (alice)"},
        {"user:a", "personal (a)"},
        {"user:user:x", "personal (user:x)"},
        {"user: ", "personal ( )"},
        {"user:", "org user:"},
        {"User:alice", "org User:alice"},
        {"USER:alice", "org USER:alice"},
        {"acme-corp", "org acme-corp"},
        {" user:bob", "org  user:bob"},
        {"", "org "},
        {"usr:x", "org usr:x"},
        // Text from the control plane never drives the terminal.
        {"acme\x1b[2J\a\nx\x7f", "org acme\\u{1b}[2J\\u{7}\\u{a}x\\u{7f}"},
        {"user:\x1b]0;pwned\a", "personal (\\u{1b}]0;pwned\\u{7})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ostrad::owner_label(c.org_id), c.label) << c.org_id;
    }
}
