#include "common/json.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace ostrad::json {
namespace {

struct Inner {
    std::uint32_t n = 0;
    std::string s;
};

bool read_value(Reader& r, Inner& v) {
    return r.read_record({"struct Inner"}, {field("n", v.n), field("s", v.s)});
}

struct Outer {
    std::string a;
    std::optional<std::int64_t> b;
    std::vector<std::string> list;
    Inner inner;
    std::uint8_t d = 7;
};

bool read_value(Reader& r, Outer& v) {
    return r.read_record({"struct Outer"}, {
        field("a", v.a),
        field("b", v.b),
        field("list", v.list),
        field("inner", v.inner),
        field_or_default("d", v.d),
    });
}

// The full error text of reading `text` as T, or "ok".
template <class T>
std::string outcome(std::string_view text) {
    auto r = read<T>(text);
    return r ? std::string("ok") : r.error().to_string();
}

struct Case {
    std::string_view input;
    std::string_view expected;  // "ok" or the full error text
};

TEST(JsonReader, DocumentRules) {
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 1"},
        {"   \n ", "EOF while parsing a value at line 2 column 2"},
        {R"({"n":1,"s":"x"})", "ok"},
        {"{\"n\":1,\"s\":\"x\"}\n   \t\r\n", "ok"},
        {R"({"n":1,"s":"x"}x)", "trailing characters at line 1 column 16"},
        {R"({"n":1,"s":"x"} {})", "trailing characters at line 1 column 17"},
        {"{\n\"n\":1,\n\"s\":\"x\"}\n  x", "trailing characters at line 4 column 3"},
        {R"({"n":1 "s":"x"})", "expected `,` or `}` at line 1 column 8"},
        {R"({"n" 1})", "expected `:` at line 1 column 6"},
        {R"({n:1})", "key must be a string at line 1 column 2"},
        {R"({"n":1,})", "trailing comma at line 1 column 8"},
        {R"({"n":1,"s":"x")", "EOF while parsing an object at line 1 column 15"},
        {R"({"n":01,"s":"x"})", "invalid number at line 1 column 7"},
        {R"({"n":1,"s":"x","zz":tru})", "expected ident at line 1 column 24"},
        {R"({"n":1,"s":"x","zz":[1,]})", "trailing comma at line 1 column 24"},
        {R"({"n":1,"s":"x","zz":"a)", "EOF while parsing a string at line 1 column 23"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(outcome<Inner>(c.input), c.expected);
    }
}

TEST(JsonReader, RecordRules) {
    const Case cases[] = {
        // Any key order, unknown keys skipped (but still checked for form).
        {R"({"s":"x","n":1})", "ok"},
        {R"({"extra":{"deep":[1,2,{"x":null}]},"n":1,"s":"x"})", "ok"},
        {R"({"n":1,"s":"x","n":2})", "duplicate field `n` at line 1 column 18"},
        {R"({"s":"x","s":"y","n":1})", "duplicate field `s` at line 1 column 12"},
        // Two missing fields: the first declared is named.
        {R"({})", "missing field `n` at line 1 column 2"},
        {R"({"s":"x"})", "missing field `n` at line 1 column 9"},
        {R"({"n":1})", "missing field `s` at line 1 column 7"},
        // Case matters.
        {R"({"N":1,"s":"x"})", "missing field `n` at line 1 column 15"},
        // Array form.
        {R"([1,"x"])", "ok"},
        {R"([])", "invalid length 0, expected struct Inner with 2 elements at line 1 column 2"},
        {R"([1])", "invalid length 1, expected struct Inner with 2 elements at line 1 column 3"},
        {R"([1,"x",2])", "trailing characters at line 1 column 8"},
        {R"([1,"x",])", "trailing comma at line 1 column 8"},
        // Other values.
        {R"(5)", "invalid type: integer `5`, expected struct Inner at line 1 column 1"},
        {R"("x")", "invalid type: string \"x\", expected struct Inner at line 1 column 3"},
        {R"(null)", "invalid type: null, expected struct Inner at line 1 column 4"},
        {R"(true)", "invalid type: boolean `true`, expected struct Inner at line 1 column 4"},
        {R"({"n":"1","s":"x"})", "invalid type: string \"1\", expected u32 at line 1 column 8"},
        {R"({"n":1,"s":5})", "invalid type: integer `5`, expected a string at line 1 column 12"},
        {R"({"n":1,"s":null})", "invalid type: null, expected a string at line 1 column 15"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(outcome<Inner>(c.input), c.expected);
    }
}

TEST(JsonReader, OptionalDefaultedAndNestedFields) {
    auto full = read<Outer>(R"({"a":"x","b":-3,"list":["p","q"],"inner":[4,"y"],"d":9})");
    ASSERT_TRUE(full.has_value()) << full.error().to_string();
    EXPECT_EQ(full->b, -3);
    EXPECT_EQ(full->list, (std::vector<std::string>{"p", "q"}));
    EXPECT_EQ(full->inner.n, 4u);
    EXPECT_EQ(full->d, 9);

    auto sparse = read<Outer>(R"({"a":"x","b":null,"list":[],"inner":{"s":"y","n":4}})");
    ASSERT_TRUE(sparse.has_value()) << sparse.error().to_string();
    EXPECT_FALSE(sparse->b.has_value());
    EXPECT_EQ(sparse->d, 7);

    // Array form: the defaulted trailing field may be left out; the optional one may not.
    auto arr = read<Outer>(R"(["x",null,[],[1,"y"]])");
    ASSERT_TRUE(arr.has_value()) << arr.error().to_string();
    EXPECT_EQ(arr->d, 7);
    EXPECT_EQ(outcome<Outer>(R"(["x"])"), "invalid length 1, expected struct Outer with 5 elements at line 1 column 5");
    EXPECT_EQ(outcome<Outer>(R"({"a":"x","list":{},"inner":[1,"y"]})"),
              "invalid type: map, expected a sequence at line 1 column 17");
    EXPECT_EQ(outcome<Outer>(R"({"a":"x","list":[1],"inner":[1,"y"]})"),
              "invalid type: integer `1`, expected a string at line 1 column 18");
}

TEST(JsonReader, Integers) {
    const Case cases[] = {
        {"[4294967295,\"\"]", "ok"},
        {"[0,\"\"]", "ok"},
        {"[4294967296,\"\"]", "invalid value: integer `4294967296`, expected u32 at line 1 column 11"},
        {"[-1,\"\"]", "invalid value: integer `-1`, expected u32 at line 1 column 3"},
        {"[1.0,\"\"]", "invalid type: floating point `1.0`, expected u32 at line 1 column 4"},
        {"[1e2,\"\"]", "invalid type: floating point `100.0`, expected u32 at line 1 column 4"},
        {"[-0,\"\"]", "invalid type: floating point `-0.0`, expected u32 at line 1 column 3"},
        {"[18446744073709551616,\"\"]", "invalid type: floating point `18446744073709551616.0`, expected u32 at line 1 column 21"},
        {"[-,\"\"]", "invalid number at line 1 column 3"},
        {"[1.,\"\"]", "invalid number at line 1 column 4"},
        {"[1e,\"\"]", "invalid number at line 1 column 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(outcome<Inner>(c.input), c.expected);
    }
    EXPECT_EQ(*read<std::int64_t>("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(*read<std::uint64_t>("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(read<std::uint64_t>("-1").error().message, "invalid value: integer `-1`, expected u64");
    EXPECT_EQ(read<std::int64_t>("9223372036854775808").error().message,
              "invalid value: integer `9223372036854775808`, expected i64");
    EXPECT_EQ(read<std::int64_t>("1.5").error().message, "invalid type: floating point `1.5`, expected i64");
}

TEST(JsonReader, Floats) {
    EXPECT_EQ(*read<float>("0.1"), 0.1f);
    EXPECT_EQ(*read<float>("-2"), -2.0f);
    EXPECT_EQ(*read<float>("3.4028235e38"), FLT_MAX);
    EXPECT_TRUE(std::isinf(*read<float>("1e39")));
    EXPECT_EQ(*read<float>("1e-400"), 0.0f);
    EXPECT_EQ(*read<float>("0.0000000000000000000000000000000000000000000000000000000000001e-300"), 0.0f);
    EXPECT_EQ(read<float>("1e400").error().to_string(), "number out of range at line 1 column 5");
    EXPECT_EQ(read<float>("1000e306").error().message, "number out of range");
    EXPECT_EQ(read<float>("null").error().message, "invalid type: null, expected f32");
    EXPECT_EQ(read<float>("\"1\"").error().message, "invalid type: string \"1\", expected f32");

    // The edges of the double range, seen through an integer field's error text: a subnormal keeps
    // its value, underflow gives a zero of the number's sign, the largest double is still in range.
    const Case edges[] = {
        {"[1e-310,\"\"]", "invalid type: floating point `1e-310`, expected u32 at line 1 column 7"},
        {"[5e-324,\"\"]", "invalid type: floating point `5e-324`, expected u32 at line 1 column 7"},
        {"[2.4703282292062327e-324,\"\"]", "invalid type: floating point `0.0`, expected u32 at line 1 column 24"},
        {"[-1e-400,\"\"]", "invalid type: floating point `-0.0`, expected u32 at line 1 column 8"},
        {"[1.7976931348623158e308,\"\"]",
         "invalid type: floating point `1.7976931348623157e+308`, expected u32 at line 1 column 23"},
        {"[1.7976931348623159e308,\"\"]", "number out of range at line 1 column 23"},
        {"[-1e309,\"\"]", "number out of range at line 1 column 7"},
    };
    for (const auto& c : edges) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(outcome<Inner>(c.input), c.expected);
    }
}

TEST(JsonReader, Strings) {
    EXPECT_EQ(*read<std::string>(R"("a\"b\\c\/d\b\f\n\r\t")"), "a\"b\\c/d\b\f\n\r\t");
    EXPECT_EQ(*read<std::string>(R"("\u00e9\u4e2d\ud83d\ude00")"), "\u00e9\u4e2d\U0001F600");
    EXPECT_EQ(*read<std::string>("\"\xc3\xa9 raw\""), "\xc3\xa9 raw");
    const Case cases[] = {
        {R"("\ud83d")", "lone leading surrogate in hex escape at line 1 column 7"},
        {R"("\ude00")", "lone leading surrogate in hex escape at line 1 column 7"},
        {R"("\x")", "invalid escape at line 1 column 3"},
        {R"("\u12g4")", "invalid escape at line 1 column 6"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"a\xff\"", "invalid unicode code point at line 1 column 3"},
        {"\"a\xed\xa0\x80\"", "invalid unicode code point at line 1 column 3"},
        {"\"a\xc3\"", "invalid unicode code point at line 1 column 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(outcome<std::string>(c.input), c.expected);
    }
}

TEST(JsonReader, NestingLimit) {
    auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    auto skip_all = [](std::string_view text) {
        auto r = read_with(text, [](Reader& rd) { return rd.skip(); });
        return r ? std::string("ok") : r.error().to_string();
    };
    EXPECT_EQ(skip_all(nested(128)), "ok");
    EXPECT_EQ(skip_all(nested(129)), "recursion limit exceeded at line 1 column 129");
    EXPECT_EQ(skip_all(nested(100000)), "recursion limit exceeded at line 1 column 129");
    // The record's own object counts as a level.
    const auto deep_extra = [&](std::size_t depth) {
        return R"({"n":1,"s":"x","zz":)" + nested(depth) + "}";
    };
    EXPECT_EQ(outcome<Inner>(deep_extra(127)), "ok");
    EXPECT_EQ(outcome<Inner>(deep_extra(128)).substr(0, 24), "recursion limit exceeded");
}

constexpr std::string_view kAbc[] = {"a", "b", "c"};

std::string unit(std::string_view text) {
    std::size_t idx = 99;
    auto r = read_with(text, [&](Reader& rd) { return rd.read_unit_choice(kAbc, idx); });
    return r ? std::to_string(idx) : r.error().message;
}

TEST(JsonReader, UnitChoices) {
    EXPECT_EQ(unit(R"("b")"), "1");
    EXPECT_EQ(unit(R"({"c":null})"), "2");
    EXPECT_EQ(unit(R"( { "a" : null } )"), "0");
    EXPECT_EQ(unit(R"("B")"), "unknown variant `B`, expected one of `a`, `b`, `c`");
    EXPECT_EQ(unit(R"({"z":null})"), "unknown variant `z`, expected one of `a`, `b`, `c`");
    EXPECT_EQ(unit(R"({"a":1})"), "invalid type: integer `1`, expected unit");
    EXPECT_EQ(unit(R"({"a":null,"b":null})"), "expected value");
    EXPECT_EQ(unit(R"(5)"), "expected value");
    EXPECT_EQ(unit(R"(null)"), "expected value");
}

// A small tagged choice: {"t":"one","x":1} or {"t":"none"}.
struct Tagged {
    std::size_t variant = 0;
    std::uint32_t x = 0;
    Inner inner;
};

bool read_value(Reader& r, Tagged& v) {
    static constexpr std::string_view names[] = {"one", "none"};
    return r.read_tagged("t", "internally tagged enum Tagged", names, [&](std::size_t idx, Content& c) {
        v.variant = idx;
        if (idx == 1) return c.read_unit();
        return c.read_record({"struct variant Tagged::One"}, {field("x", v.x), field("inner", v.inner)});
    });
}

TEST(JsonReader, TaggedChoices) {
    auto last = read<Tagged>(R"({"x":5,"inner":{"n":2,"s":"q"},"t":"one"})");
    ASSERT_TRUE(last.has_value()) << last.error().to_string();
    EXPECT_EQ(last->x, 5u);
    EXPECT_EQ(last->inner.s, "q");
    auto escaped_key = read<Tagged>(R"({"\u0074":"one","\u0078":6,"inner":[1,"s"]})");
    ASSERT_TRUE(escaped_key.has_value()) << escaped_key.error().to_string();
    EXPECT_EQ(escaped_key->x, 6u);
    const Case cases[] = {
        {R"({"t":"none","x":"ignored"})", "ok"},
        {R"(["none"])", "ok"},
        {R"(["one",1,[2,"s"]])", "ok"},
        {R"({"x":5})", "missing field `t` at line 1 column 7"},
        {R"([])", "missing field `t` at line 1 column 2"},
        {R"({"t":"one","t":"one"})", "duplicate field `t` at line 1 column 14"},
        {R"({"t":"two"})", "unknown variant `two`, expected `one` or `none` at line 1 column 10"},
        {R"({"t":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 6"},
        {R"(7)", "invalid type: integer `7`, expected internally tagged enum Tagged at line 1 column 1"},
        // Errors in the held entries are placed just after the object or array.
        {R"({"t":"one","x":1})", "missing field `inner` at line 1 column 17"},
        {R"({"x":1,"x":2,"inner":[1,"s"],"t":"one"})", "duplicate field `x` at line 1 column 39"},
        {R"({"x":-1,"inner":[1,"s"],"t":"one"} )", "invalid value: integer `-1`, expected u32 at line 1 column 34"},
        {R"({"t":"one","x":1,"inner":[1,"s",3]})", "invalid length 3, expected 2 elements in sequence at line 1 column 35"},
        {R"({"t":"one","x":1,"inner":[1]})", "invalid length 1, expected struct Inner with 2 elements at line 1 column 29"},
        {R"(["one",1])", "invalid length 1, expected struct variant Tagged::One with 2 elements at line 1 column 9"},
        {R"(["one",1,[2,"s"],4])", "invalid length 3, expected 2 elements in sequence at line 1 column 19"},
        {R"(["none",1])", "invalid length 1, expected 0 elements in sequence at line 1 column 10"},
        {R"({"t":"one","x":1,"inner":{"n":1,"s":"x","n":1}})", "duplicate field `n` at line 1 column 47"},
        // Syntax errors are still found where they are.
        {R"({"x":[1,],"t":"one"})", "trailing comma at line 1 column 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(outcome<Tagged>(c.input), c.expected);
    }
}

bool read_abc(Reader& r, std::size_t& out) {
    return r.read_unit_choice(kAbc, out);
}

TEST(JsonReader, HeldUnitChoiceUsesHeldRules) {
    auto run = [](std::string_view text) {
        std::size_t tier = 99;
        static constexpr std::string_view names[] = {"t"};
        auto r = read_with(text, [&](Reader& rd) {
            return rd.read_tagged("op", "enum", names, [&](std::size_t, Content& c) {
                return c.read_record({"struct T"}, {field_with<read_abc>("tier", Presence::Required, tier)});
            });
        });
        return r ? std::to_string(tier) : r.error().message;
    };
    EXPECT_EQ(run(R"({"op":"t","tier":{"c":null}})"), "2");
    EXPECT_EQ(run(R"({"op":"t","tier":5})"), "invalid type: integer `5`, expected string or map");
    EXPECT_EQ(run(R"({"op":"t","tier":{"a":null,"b":null}})"), "invalid value: map, expected map with a single key");
    EXPECT_EQ(run(R"({"op":"t","tier":{"a":0}})"), "invalid type: integer `0`, expected unit");
}

TEST(JsonWriter, FloatLayout) {
    const struct {
        float value;
        std::string_view text;
    } cases[] = {
        {0.1f, "0.1"},
        {100.0f, "100.0"},
        {1e13f, "1e+13"},
        {1.5e-7f, "1.5e-7"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
        {std::numeric_limits<float>::infinity(), "null"},
        {-std::numeric_limits<float>::infinity(), "null"},
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {12.5f, "12.5"},
        {1e-6f, "0.000001"},
        {1e-7f, "1e-7"},
        {1e12f, "1000000000000.0"},
        {FLT_MAX, "3.4028235e+38"},
        {-2.5f, "-2.5"},
        {1.0f, "1.0"},
        {123456.79f, "123456.79"},
        {0.000123f, "0.000123"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(f32_text(c.value), c.text);
    }
}

TEST(JsonWriter, FloatTextReadsBackExactly) {
    std::uint32_t seed = 12345;
    for (int i = 0; i < 20000; ++i) {
        seed = seed * 1664525u + 1013904223u;
        float f;
        std::memcpy(&f, &seed, sizeof f);
        if (!std::isfinite(f)) continue;
        const auto text = f32_text(f);
        const auto back = read<float>(text);
        ASSERT_TRUE(back.has_value()) << text;
        ASSERT_EQ(std::memcmp(&f, &*back, sizeof f), 0) << text;
    }
}

TEST(JsonWriter, StringsAndCompactRecords) {
    EXPECT_EQ(string_text("a\"b\\c/d"), R"("a\"b\\c/d")");
    EXPECT_EQ(string_text("\b\t\n\f\r"), R"("\b\t\n\f\r")");
    EXPECT_EQ(string_text(std::string("\x00\x01\x1f\x7f", 4)), "\"\\u0000\\u0001\\u001f\x7f\"");
    EXPECT_EQ(string_text("\u00e9\u2028"), "\"\u00e9\u2028\"");
    // Bytes that are not UTF-8 never reach the wire.
    EXPECT_EQ(string_text("a\xff" "b"), "\"a\xef\xbf\xbd" "b\"");

    std::string out;
    Writer w(out);
    std::optional<std::string> absent;
    std::optional<std::string> present = "r";
    w.begin_object();
    w.field("ok", true);
    w.field("n", std::int64_t{-5});
    w.field("u", std::uint64_t{18446744073709551615u});
    w.field("absent", absent);
    w.field("list", std::vector<std::string>{"x", "y"});
    w.key("nested");
    w.begin_array();
    w.begin_object();
    w.end_object();
    w.null();
    w.end_array();
    w.field("present", present);
    w.end_object();
    EXPECT_EQ(out, R"({"ok":true,"n":-5,"u":18446744073709551615,"list":["x","y"],"nested":[{},null],"present":"r"})");

    std::vector<std::uint8_t> bytes;
    ByteWriter bw(bytes);
    bw.begin_array();
    bw.f32(0.5f);
    bw.string("z");
    bw.end_array();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), R"([0.5,"z"])");
}

TEST(JsonWriter, SecretBufferGetsTheSameText) {
    // Bad bytes at the start, between escapes and at the end, back to back.
    static constexpr char kText[] = "\xff\xe2\x82\n\"ok\xc3\xa9\xc0\xaf\x01\xf0\x9f\x98";
    const auto write = [](auto& w) {
        w.begin_object();
        w.field("t", std::string_view(kText, sizeof kText - 1));
        w.end_object();
    };
    std::string plain;
    Writer w(plain);
    write(w);
    SecretBytes secret;
    SecretWriter sw(secret);
    write(sw);
    EXPECT_EQ(plain, "{\"t\":\"\xef\xbf\xbd\xef\xbf\xbd\\n\\\"ok\xc3\xa9\xef\xbf\xbd\xef\xbf\xbd\\u0001\xef\xbf\xbd\"}");
    EXPECT_EQ(secret.view(), plain);
}

}  // namespace
}  // namespace ostrad::json
