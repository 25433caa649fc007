/*
 * Checks the identifier types: Uuid parsing of several text forms into one canonical lowercase
 * hyphenated form, random version-4 generation, the display and debug forms of DaemonId and OrgId,
 * and OrgId's refusal of blank text. The second block reads a small record through json::read to
 * fix how each identifier behaves as a JSON field (absent, null, malformed or blank), and checks
 * that each one writes as a plain string.
 */
#include "wsproto/ids.hpp"

#include <gtest/gtest.h>

#include <set>

namespace ostrad::wsproto {
namespace {

constexpr std::string_view kCanonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(Uuid, AcceptedFormsCompareEqualAndPrintCanonically) {
    const auto base = Uuid::parse(kCanonical);
    ASSERT_TRUE(base.has_value());
    // The 36-character text in either case, 32 bare hex digits, the 38-character braced form and
    // the 45-character urn:uuid: form must all equal one value and print back as kCanonical.
    for (std::string_view form : {
             "67e55044-10b1-426f-9247-bb680e5fe0c8",
             "67E55044-10B1-426F-9247-BB680E5FE0C8",
             "67e5504410b1426f9247bb680e5fe0c8",
             "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
             "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
         }) {
        SCOPED_TRACE(form);
        const auto u = Uuid::parse(form);
        ASSERT_TRUE(u.has_value()) << u.error();
        EXPECT_EQ(*u, *base);
        EXPECT_EQ(u->to_string(), kCanonical);
    }
}

TEST(Uuid, RefusesMalformedTexts) {
    // Length alone does not decide. A 36-character text with a misplaced hyphen, a non-hex digit
    // or the wrong brackets is refused, and so is a 45-character text with the urn prefix but bare
    // digits.
    for (std::string_view form : {
             "",
             "67e55044-10b1-426f-9247-bb680e5fe0c",     // 35
             "67e55044-10b1-426f-9247-bb680e5fe0c80",   // 37
             "67e5504-410b1-426f-9247-bb680e5fe0c8",    // hyphen out of place
             "67e55044-10b1-426f-9247-bb680e5fe0cg",    // not hex
             "(67e55044-10b1-426f-9247-bb680e5fe0c8)",  // wrong brackets
             "uri:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
             "urn:uuid:67e5504410b1426f9247bb680e5fe0c8xxxx",
         }) {
        SCOPED_TRACE(form);
        EXPECT_FALSE(Uuid::parse(form).has_value());
    }
    EXPECT_EQ(Uuid::parse("abc").error(), "invalid length: expected 32, 36, 38 or 45 characters, found 3");
}

TEST(Uuid, RandomV4HasVersionAndVariantBits) {
    std::set<Uuid> seen;
    // Character 14 is the version digit, and character 19 holds the variant bits 10, giving 8, 9,
    // a or b. A set of 64 distinct values shows that no two calls repeated.
    for (int i = 0; i < 64; ++i) {
        const auto u = Uuid::new_v4();
        const auto text = u.to_string();
        EXPECT_EQ(text[14], '4');
        EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos);
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST(DaemonId, LogForms) {
    const DaemonId id(*Uuid::parse(kCanonical));
    EXPECT_EQ(id.debug_form(), "DaemonId(67e55044-10b1-426f-9247-bb680e5fe0c8)");
    // The alternate form puts the value on its own indented line with a trailing comma.
    EXPECT_EQ(id.debug_form_alt(), "DaemonId(\n    67e55044-10b1-426f-9247-bb680e5fe0c8,\n)");
    EXPECT_EQ(id.to_string(), kCanonical);
}

TEST(OrgId, KeepsTextAndRefusesBlank) {
    const auto org = OrgId::make("  acme  ");
    ASSERT_TRUE(org.has_value());
    EXPECT_EQ(org->as_str(), "  acme  ");
    // Blank covers empty text, spaces, a tab and U+3000, a non-ASCII space, and each is refused
    // with the same message.
    for (std::string blank : {std::string(), std::string("   "), std::string("\t"), std::string("\u3000")}) {
        SCOPED_TRACE(blank);
        const auto r = OrgId::make(blank);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().to_string(), "invalid identifier: empty org id");
        EXPECT_EQ(r.error().message(), "empty org id");
    }
}

TEST(OrgId, LogForms) {
    const auto org = OrgId::make("a\"b\\c\n");
    ASSERT_TRUE(org.has_value());
    EXPECT_EQ(org->debug_form(), "OrgId(\"a\\\"b\\\\c\\n\")");
    EXPECT_EQ(debug_form(std::optional<OrgId>{}), "None");
    EXPECT_EQ(debug_form(std::optional<OrgId>(*OrgId::make("acme"))), "Some(OrgId(\"acme\"))");
}

}  // namespace
}  // namespace ostrad::wsproto

namespace ostrad::wsproto {
namespace {

struct WithIds {
    Uuid workspace;
    std::optional<OrgId> org;
    std::optional<OrgId> maybe_org;
};

// org uses read_org_id with Presence::Required, so the key must be present and null is refused
// even though its type is optional. maybe_org may be absent or null, but a present value must
// still pass the blank check.
bool read_value(json::Reader& r, WithIds& v) {
    return r.read_record({"struct WithIds"}, {
        json::field("workspace", v.workspace),
        json::field_with<read_org_id>("org", json::Presence::Required, v.org),
        json::field("maybe_org", v.maybe_org),
    });
}

std::string outcome(std::string_view text) {
    auto r = json::read<WithIds>(text);
    return r ? std::string("ok") : r.error().to_string();
}

TEST(IdsJson, ReadRules) {
    const struct {
        std::string_view input;
        std::string_view expected;
    } cases[] = {
        {R"({"workspace":"67E5504410B1426F9247BB680E5FE0C8","org":" a "})", "ok"},
        {R"({"workspace":"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8","org":"a","maybe_org":null})", "ok"},
        {R"({"workspace":"67e55044-10b1-426f-9247-bb680e5fe0c","org":"a"})",
         "UUID parsing failed: invalid length: expected 32, 36, 38 or 45 characters, found 35 at line 1 column 50"},
        {R"({"workspace":5,"org":"a"})", "invalid type: integer `5`, expected a formatted UUID string at line 1 column 14"},
        {R"({"workspace":"67e55044-10b1-426f-9247-bb680e5fe0c8","org":""})",
         "invalid identifier: empty org id at line 1 column 60"},
        {R"({"workspace":"67e55044-10b1-426f-9247-bb680e5fe0c8","org":" "})",
         "invalid identifier: empty org id at line 1 column 61"},
        {R"({"workspace":"67e55044-10b1-426f-9247-bb680e5fe0c8","org":null})",
         "invalid type: null, expected a string at line 1 column 62"},
        {R"({"workspace":"67e55044-10b1-426f-9247-bb680e5fe0c8"})", "missing field `org` at line 1 column 52"},
        {R"({"workspace":"67e55044-10b1-426f-9247-bb680e5fe0c8","org":"a","maybe_org":"\t"})",
         "invalid identifier: empty org id at line 1 column 78"},
    };
    // Each column is the last character read. For example, 60 is the closing quote of the empty
    // org value, and 52 is the closing brace when org is missing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(outcome(c.input), c.expected);
    }
}

TEST(IdsJson, WritesCanonicalForms) {
    std::string out;
    json::Writer w(out);
    w.begin_array();
    // Reading accepts the braced upper-case form, but writing emits the canonical form. DaemonId
    // writes as its bare UUID string, not its debug form.
    write_value(w, *Uuid::parse("{67E55044-10B1-426F-9247-BB680E5FE0C8}"));
    write_value(w, DaemonId(*Uuid::parse(kCanonical)));
    write_value(w, *OrgId::make("acme"));
    w.end_array();
    EXPECT_EQ(out, R"(["67e55044-10b1-426f-9247-bb680e5fe0c8","67e55044-10b1-426f-9247-bb680e5fe0c8","acme"])");
}

}  // namespace
}  // namespace ostrad::wsproto
