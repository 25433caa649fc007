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
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ostrad::owner_label(c.org_id), c.label) << c.org_id;
    }
}
