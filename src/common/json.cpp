/*
 * Parses and writes JSON without building a tree. A Reader walks one shared text with a position
 * and an end, and each typed call (read_bool, read_u64, read_record, read_tagged and the rest)
 * consumes exactly one value. The first failure is stored once in the shared state, with its line
 * and column. Held sub-readers over a captured Span share that text and error slot, report every
 * error at one fixed offset and skip the depth count. Content keeps the spans of a tagged value so
 * the variant can be read once its tag is known. BasicWriter appends tokens, placing commas
 * through comma_ and replacing ill-formed UTF-8.
 */
#include "common/json.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include <fast_float/fast_float.h>

#include "common/text.hpp"

namespace ostrad::json {
namespace {

// The smallest double that rounds to infinity as a float (FLT_MAX plus half an ulp).
constexpr double kFloatOverflowEdge = 0x1.ffffffp+127;

// Only the four JSON whitespace characters count; a form feed or vertical tab outside a string is
// left in place and fails as an unexpected character.
bool is_ws(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

int hex_digit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Length of the well-formed UTF-8 sequence at p (lead byte >= 0x80), or 0.
std::size_t utf8_len(const unsigned char* p, const unsigned char* end) noexcept {
    // The second byte's allowed range is narrowed after E0, ED, F0 and F4, so overlong forms,
    // UTF-16 surrogates and code points above U+10FFFF are refused, and C0, C1 and F5 to FF never
    // start a sequence. Example: E0 80 80 fails because 0x80 is below lo = 0xA0.
    const unsigned char b0 = p[0];
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) len = 2;
    else if (b0 == 0xE0) { len = 3; lo = 0xA0; }
    else if (b0 == 0xED) { len = 3; hi = 0x9F; }
    else if (b0 >= 0xE1 && b0 <= 0xEF) len = 3;
    else if (b0 == 0xF0) { len = 4; lo = 0x90; }
    else if (b0 >= 0xF1 && b0 <= 0xF3) len = 4;
    else if (b0 == 0xF4) { len = 4; hi = 0x8F; }
    else return 0;
    // A sequence cut short by the end of the range counts as ill-formed, so the check never reads
    // past end.
    if (static_cast<std::size_t>(end - p) < len) return 0;
    if (p[1] < lo || p[1] > hi) return 0;
    // The bytes after the second need only be continuation bytes of the form 10xxxxxx.
    for (std::size_t k = 2; k < len; ++k) {
        if ((p[k] & 0xC0) != 0x80) return 0;
    }
    return len;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        // A decoded surrogate pair lands here. Example: U+1F600 gives F0 9F 98 80.
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Builds the list of expected names for an unknown-variant message. One name is quoted alone, two
// are joined with "or", and three or more become "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
    std::string out;
    if (names.empty()) return "there are no variants";
    if (names.size() == 1) return "`" + std::string(names[0]) + "`";
    if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += '`';
        out += names[i];
        out += '`';
    }
    return out;
}

// Example: name "x" with names {a, b} gives "unknown variant `x`, expected `a` or `b`".
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
    if (names.empty()) return "unknown variant `" + std::string(name) + "`, there are no variants";
    return "unknown variant `" + std::string(name) + "`, expected " + one_of(names);
}

// Example: "invalid type: boolean `true`, expected a string".
std::string invalid_type(std::string_view found, std::string_view expecting) {
    return "invalid type: " + std::string(found) + ", expected " + std::string(expecting);
}

// Pluralises the count: 1 gives "1 element in sequence", 0 gives "0 elements in sequence".
std::string elements_in_sequence(std::size_t n) {
    return std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence");
}

// A record may name its own expectation for the array form. Otherwise one is derived: expecting
// "E" with 3 fields gives "E with 3 elements".
std::string array_expectation(const Record& record, std::size_t fields) {
    if (!record.array_expecting.empty()) return std::string(record.array_expecting);
    return std::string(record.expecting) + " with " + std::to_string(fields) + (fields == 1 ? " element" : " elements");
}

// Shortest round-trip text from to_chars. A whole finite value such as 3 gets ".0" appended so it
// reads as a float, while text that already has a point or an exponent is left alone. If to_chars
// fails, the digits are empty.
std::string float_description(double d) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    std::string s(buf, ec == std::errc() ? end : buf);
    if (std::isfinite(d) && s.find_first_of(".en") == std::string::npos) s += ".0";
    return "floating point `" + s + "`";
}

// Exact-name linear search. It returns fields.size() when the key names no field, and callers test
// that value as "not found".
std::size_t find_field(std::span<const Field> fields, std::string_view key) noexcept {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name == key) return i;
    }
    return fields.size();
}

}  // namespace

// Lines and columns are 1-based, as fail_at computes them.
std::string Error::to_string() const {
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

struct Reader::Number {
    enum Kind { U, I, F } kind = U;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;

    // Text for error messages, such as "integer `5`" or "floating point `1.5`".
    std::string describe() const {
        switch (kind) {
        case U: return "integer `" + std::to_string(u) + "`";
        case I: return "integer `" + std::to_string(i) + "`";
        case F: break;
        }
        return float_description(f);
    }
};

// A top-level reader owns the shared state in own_ and points shared_ at it, so sub-readers and
// Content reach the same text and the same error slot. It is not held, so it counts depth.
Reader::Reader(std::string_view text) noexcept
    : own_{text.data(), text.size(), std::nullopt}, shared_(&own_), pos_(0), end_(text.size()) {}

// A held sub-reader over [pos, end) of another reader's text. own_ stays empty, every error it
// raises is placed at fixed_error_at, and enter() does not count depth for it.
Reader::Reader(Shared* shared, std::size_t pos, std::size_t end, std::size_t fixed_error_at) noexcept
    : own_{nullptr, 0, std::nullopt}, shared_(shared), pos_(pos), end_(end), held_(true), fixed_error_at_(fixed_error_at) {}

// Stops at end_, so a sub-reader never looks past its captured span.
void Reader::skip_ws() noexcept {
    while (pos_ < end_ && is_ws(shared_->base[pos_])) ++pos_;
}

// Only the first error is kept: once shared_->error is set, later failures leave it alone and just
// return false. A held reader moves every error to its fixed offset. The line comes from counting
// newlines before the offset. Example: for "{\n  x" at offset 4 the line is 2 and the column is 4
// - 2 + 1 = 3.
bool Reader::fail_at(std::size_t offset, std::string message) {
    if (shared_->error) return false;
    if (held_) offset = fixed_error_at_;
    // The offset is clamped so the newline count cannot read past the text.
    if (offset > shared_->size) offset = shared_->size;
    std::size_t line = 1;
    std::size_t line_start = 0;
    const char* base = shared_->base;
    for (std::size_t i = 0; i < offset; ++i) {
        if (base[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    shared_->error = Error{std::move(message), line, offset - line_start + 1};
    return false;
}

bool Reader::fail(std::string message) {
    return fail_here(std::move(message));
}

// Only the top-level reader counts nesting. Past kMaxDepth the value fails with "recursion limit
// exceeded". Each successful enter on a container is paired with leave once the container closes.
bool Reader::enter() {
    if (!held_ && ++depth_ > kMaxDepth) return fail_peek("recursion limit exceeded");
    return true;
}

// Matches a keyword byte by byte. "tru" at the end gives the EOF message and "trux" gives
// "expected ident". Bytes after the word are not checked here; the next separator check or
// finish() catches them.
bool Reader::parse_literal(std::string_view word) {
    for (char c : word) {
        if (at_end()) return fail_peek("EOF while parsing a value");
        if (cur() != c) return fail_peek("expected ident");
        ++pos_;
    }
    return true;
}

// Reads a number in strict JSON form: no leading '+', no leading zeros, and digits required after
// '.' and in the exponent. Plain integers are built in mag as they are scanned. Every other form
// is converted by fast_float from the original text, sign included.
bool Reader::parse_number(Number& out) {
    const std::size_t start = pos_;
    bool neg = false;
    if (cur() == '-') {
        neg = true;
        ++pos_;
        if (at_end()) return fail_peek("EOF while parsing a value");
    }
    std::uint64_t mag = 0;
    bool overflow = false;
    std::size_t int_digits = 0;  // significant digits before the point
    // A leading 0 must stand alone: "012" fails, while "0" and "0.5" pass.
    if (cur() == '0') {
        ++pos_;
        if (!at_end() && is_digit(cur())) return fail_peek("invalid number");
    } else if (is_digit(cur())) {
        while (!at_end() && is_digit(cur())) {
            const auto d = static_cast<unsigned>(cur() - '0');
            // The overflow test comes before the multiply. Example: with mag = 1844674407370955161
            // and digit 6, (UINT64_MAX - 6) / 10 = 1844674407370955160 < mag, so overflow is set
            // and the number becomes a float. The digit is still counted for the order of
            // magnitude.
            if (mag > (UINT64_MAX - d) / 10) overflow = true;
            else mag = mag * 10 + d;
            ++int_digits;
            ++pos_;
        }
    } else {
        return fail_peek("invalid number");
    }
    bool is_float = false;
    std::size_t frac_leading_zeros = 0;
    bool frac_nonzero = false;
    if (!at_end() && cur() == '.') {
        is_float = true;
        ++pos_;
        if (at_end()) return fail_peek("EOF while parsing a value");
        if (!is_digit(cur())) return fail_peek("invalid number");
        while (!at_end() && is_digit(cur())) {
            // Only the zeros before the first non-zero fraction digit are counted; they give the
            // order of magnitude when the integer part is 0. Example: 0.00012 has 3.
            if (!frac_nonzero) {
                if (cur() == '0') ++frac_leading_zeros;
                else frac_nonzero = true;
            }
            ++pos_;
        }
    }
    long long exp = 0;
    if (!at_end() && (cur() == 'e' || cur() == 'E')) {
        is_float = true;
        ++pos_;
        bool exp_neg = false;
        if (!at_end() && (cur() == '+' || cur() == '-')) {
            exp_neg = cur() == '-';
            ++pos_;
        }
        if (at_end()) return fail_peek("EOF while parsing a value");
        if (!is_digit(cur())) return fail_peek("invalid number");
        while (!at_end() && is_digit(cur())) {
            // Exponent digits stop adding up at 1e9, so a very long exponent cannot overflow exp
            // and still lies far outside any double's range.
            if (exp < 1'000'000'000) exp = exp * 10 + (cur() - '0');
            ++pos_;
        }
        if (exp_neg) exp = -exp;
    }
    if (!is_float && !overflow) {
        if (!neg) {
            out.kind = Number::U;
            out.u = mag;
            return true;
        }
        if (mag != 0 && mag <= (std::uint64_t{1} << 63)) {
            out.kind = Number::I;
            out.i = mag == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(mag);
            return true;
        }
        // -0 and integers below the 64-bit range read as floating point.
    }
    out.kind = Number::F;
    const char* first = shared_->base + start;
    const char* last = shared_->base + pos_;
    // fast_float rather than std::from_chars: libc++ has no floating-point from_chars before LLVM 20.
    double value = 0;
    // The conversion must end exactly at pos_, where the scan above stopped. Range errors are
    // handled below rather than refused here.
    const auto res = fast_float::from_chars(first, last, value);
    if (res.ptr != last || (res.ec != std::errc() && res.ec != std::errc::result_out_of_range)) {
        return fail_at(start, "invalid number");
    }
    // Older fast_float releases report neither overflow nor underflow (they give infinity or a
    // signed zero); newer ones report result_out_of_range. Decide between underflow (zero) and
    // overflow from the decimal order of magnitude either way, so the result does not depend on
    // the release.
    if (res.ec == std::errc::result_out_of_range || std::isinf(value)) {
        // This is the decimal order of the first significant digit. For 1.5e400 it is 1 - 1 + 400
        // = 400, so the read fails as out of range. For 0.001e-400, the 2 leading fraction zeros
        // give -2 - 1 - 400 = -403, so the value underflows to a zero that keeps its sign.
        const long long order = int_digits > 0 ? static_cast<long long>(int_digits) - 1 + exp
                                               : -static_cast<long long>(frac_leading_zeros) - 1 + exp;
        if (order >= 0) return fail_here("number out of range");
        value = neg ? -0.0 : 0.0;
    }
    out.f = value;
    return true;
}

// Reads a string from its opening quote. Without escapes, out is a view into the text and scratch
// is not touched. At the first backslash scratch is cleared, and from then on it gathers the
// decoded text, with run marking where the current plain stretch began. Raw bytes from 0x80 up
// must form well-formed UTF-8, and bytes below 0x20 must be escaped.
bool Reader::parse_string(std::string_view& out, std::string& scratch) {
    // At the opening quote.
    const char* base = shared_->base;
    ++pos_;
    const std::size_t start = pos_;
    std::size_t run = pos_;
    bool escaped = false;
    for (;;) {
        // Fast scan over plain ASCII. It stops at a quote, a backslash, a control byte or a
        // non-ASCII byte.
        while (pos_ < end_) {
            const auto c = static_cast<unsigned char>(base[pos_]);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
            ++pos_;
        }
        if (at_end()) return fail_peek("EOF while parsing a string");
        const auto c = static_cast<unsigned char>(base[pos_]);
        if (c == '"') {
            if (!escaped) {
                out = std::string_view(base + start, pos_ - start);
            } else {
                scratch.append(base + run, pos_ - run);
                out = scratch;
            }
            ++pos_;
            return true;
        }
        if (c < 0x20) return fail_peek("control character (\\u0000-\\u001F) found while parsing a string");
        // A valid multi-byte sequence is stepped over whole and stays in the current plain
        // stretch, so it is copied unchanged.
        if (c >= 0x80) {
            const auto* p = reinterpret_cast<const unsigned char*>(base + pos_);
            const std::size_t len = utf8_len(p, reinterpret_cast<const unsigned char*>(base + end_));
            if (len == 0) return fail_peek("invalid unicode code point");
            pos_ += len;
            continue;
        }
        // A backslash escape.
        if (!escaped) {
            escaped = true;
            scratch.clear();
        }
        // The plain stretch before the backslash is flushed into scratch before the escape is
        // decoded.
        scratch.append(base + run, pos_ - run);
        ++pos_;
        if (at_end()) return fail_peek("EOF while parsing a string");
        const char e = base[pos_++];
        switch (e) {
        case '"': scratch.push_back('"'); break;
        case '\\': scratch.push_back('\\'); break;
        case '/': scratch.push_back('/'); break;
        case 'b': scratch.push_back('\b'); break;
        case 'f': scratch.push_back('\f'); break;
        case 'n': scratch.push_back('\n'); break;
        case 'r': scratch.push_back('\r'); break;
        case 't': scratch.push_back('\t'); break;
        case 'u': {
            auto hex4 = [&](char32_t& v) {
                v = 0;
                for (int k = 0; k < 4; ++k) {
                    if (at_end()) return fail_peek("EOF while parsing a string");
                    const int d = hex_digit(cur());
                    if (d < 0) return fail_peek("invalid escape");
                    v = (v << 4) | static_cast<char32_t>(d);
                    ++pos_;
                }
                return true;
            };
            char32_t cp = 0;
            if (!hex4(cp)) return false;
            // A low surrogate (DC00 to DFFF) with no high surrogate before it is refused.
            if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (end_ - pos_ < 2 || base[pos_] != '\\' || base[pos_ + 1] != 'u') {
                    return fail_here("lone leading surrogate in hex escape");
                }
                pos_ += 2;
                char32_t lo = 0;
                if (!hex4(lo)) return false;
                if (lo < 0xDC00 || lo > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            }
            append_utf8(scratch, cp);
            break;
        }
        default:
            return fail_here("invalid escape");
        }
        // The next plain stretch starts right after the escape.
        run = pos_;
    }
}

// Consumes one value of any kind with full syntax checks but keeps nothing. Strings are decoded
// into a throwaway scratch, and containers count toward the depth limit through enter and leave.
bool Reader::skip_value() {
    skip_ws();
    if (at_end()) return fail_peek("EOF while parsing a value");
    switch (cur()) {
    case '{': {
        if (!enter()) return false;
        ++pos_;
        std::string scratch;
        std::string_view key;
        bool has = false;
        if (!obj_first(has, key, scratch)) return false;
        while (has) {
            // Each entry is a colon, a value, then a comma or the closing brace, in that order.
            if (!obj_colon() || !skip_value() || !obj_next(has, key, scratch)) return false;
        }
        leave();
        return true;
    }
    case '[': {
        if (!enter()) return false;
        ++pos_;
        bool has = false;
        if (!arr_first(has)) return false;
        while (has) {
            if (!skip_value() || !arr_next(has)) return false;
        }
        leave();
        return true;
    }
    case '"': {
        std::string scratch;
        std::string_view s;
        return parse_string(s, scratch);
    }
    case 't': return parse_literal("true");
    case 'f': return parse_literal("false");
    case 'n': return parse_literal("null");
    default:
        // Uses the same strict grammar as parse_number, so a value skipped here would also parse
        // as a number.
        if (cur() == '-' || is_digit(cur())) {
            // Skipped numbers are checked for form only, never converted.
            if (cur() == '-') ++pos_;
            if (at_end()) return fail_peek("EOF while parsing a value");
            if (cur() == '0') {
                ++pos_;
                if (!at_end() && is_digit(cur())) return fail_peek("invalid number");
            } else if (is_digit(cur())) {
                while (!at_end() && is_digit(cur())) ++pos_;
            } else {
                return fail_peek("invalid number");
            }
            if (!at_end() && cur() == '.') {
                ++pos_;
                if (at_end()) return fail_peek("EOF while parsing a value");
                if (!is_digit(cur())) return fail_peek("invalid number");
                while (!at_end() && is_digit(cur())) ++pos_;
            }
            if (!at_end() && (cur() == 'e' || cur() == 'E')) {
                ++pos_;
                if (!at_end() && (cur() == '+' || cur() == '-')) ++pos_;
                if (at_end()) return fail_peek("EOF while parsing a value");
                if (!is_digit(cur())) return fail_peek("invalid number");
                while (!at_end() && is_digit(cur())) ++pos_;
            }
            return true;
        }
        return fail_peek("expected value");
    }
}

bool Reader::skip() {
    return skip_value();
}

// Records the byte span of the next value, from its first non-space byte to just past its end, so
// a held sub-reader can read it later. The value is checked for syntax now.
bool Reader::capture(Span& out) {
    skip_ws();
    out.begin = pos_;
    if (!skip_value()) return false;
    out.end = pos_;
    return true;
}

// Reads a captured span through a held sub-reader. Its errors are placed at this reader's fixed
// offset when this reader is held itself, otherwise at the byte before the current position (0 at
// the start). The call fails if fn fails or if any error was recorded, even one that fn ignored.
bool Reader::read_held(const Span& span, FunctionRef<bool(Reader&)> fn) {
    Reader sub(shared_, span.begin, span.end, held_ ? fixed_error_at_ : (pos_ > 0 ? pos_ - 1 : 0));
    return fn(sub) && !failed();
}

// Called just after '{'. It finds either an immediate '}' (has = false) or the first key.
// key_start_ keeps the position of the key's opening quote, so read_tagged can keep the raw key
// span.
bool Reader::obj_first(bool& has, std::string_view& key, std::string& scratch) {
    skip_ws();
    if (at_end()) return fail_peek("EOF while parsing an object");
    if (cur() == '}') {
        ++pos_;
        has = false;
        return true;
    }
    if (cur() != '"') return fail_peek("key must be a string");
    has = true;
    key_start_ = pos_;
    return parse_string(key, scratch);
}

// Between entries, '}' closes the object and ',' must be followed by another key. Example:
// {"a":1,} fails with "trailing comma".
bool Reader::obj_next(bool& has, std::string_view& key, std::string& scratch) {
    skip_ws();
    if (at_end()) return fail_peek("EOF while parsing an object");
    if (cur() == '}') {
        ++pos_;
        has = false;
        return true;
    }
    if (cur() != ',') return fail_peek("expected `,` or `}`");
    ++pos_;
    skip_ws();
    if (at_end()) return fail_peek("EOF while parsing an object");
    if (cur() == '}') return fail_peek("trailing comma");
    if (cur() != '"') return fail_peek("key must be a string");
    has = true;
    key_start_ = pos_;
    return parse_string(key, scratch);
}

bool Reader::obj_colon() {
    skip_ws();
    if (at_end()) return fail_peek("EOF while parsing an object");
    if (cur() != ':') return fail_peek("expected `:`");
    ++pos_;
    return true;
}

// Only checks for an empty array. While has is true, the caller reads each element itself.
bool Reader::arr_first(bool& has) {
    skip_ws();
    if (at_end()) return fail_peek("EOF while parsing a list");
    if (cur() == ']') {
        ++pos_;
        has = false;
        return true;
    }
    has = true;
    return true;
}

bool Reader::arr_next(bool& has) {
    skip_ws();
    if (at_end()) return fail_peek("EOF while parsing a list");
    if (cur() == ']') {
        ++pos_;
        has = false;
        return true;
    }
    if (cur() != ',') return fail_peek("expected `,` or `]`");
    ++pos_;
    skip_ws();
    if (at_end()) return fail_peek("EOF while parsing a value");
    // A comma right before ']' is refused, as in [1,].
    if (cur() == ']') return fail_peek("trailing comma");
    has = true;
    return true;
}

// Consumes the next value just far enough to name it in an invalid-type message. Scalars are read
// whole: strings as "string" plus their quoted text, numbers through Number::describe. '[' and '{'
// are only named, and the position stays on the bracket.
bool Reader::describe_next(std::string& out) {
    skip_ws();
    if (at_end()) return fail_peek("EOF while parsing a value");
    switch (cur()) {
    case '"': {
        std::string scratch;
        std::string_view s;
        if (!parse_string(s, scratch)) return false;
        out = "string " + debug_quote(s);
        return true;
    }
    case 't':
        if (!parse_literal("true")) return false;
        out = "boolean `true`";
        return true;
    case 'f':
        if (!parse_literal("false")) return false;
        out = "boolean `false`";
        return true;
    case 'n':
        if (!parse_literal("null")) return false;
        out = "null";
        return true;
    case '[':
        out = "sequence";
        return true;
    case '{':
        out = "map";
        return true;
    default:
        if (cur() == '-' || is_digit(cur())) {
            Number n;
            if (!parse_number(n)) return false;
            out = n.describe();
            return true;
        }
        return fail_peek("expected value");
    }
}

// Builds "invalid type: X, expected Y". A container's position was left on its bracket, while
// describe_next has already consumed a scalar, so the two cases use different reporting calls.
bool Reader::fail_invalid_type(std::string_view expecting) {
    std::string found;
    skip_ws();
    const bool container = !at_end() && (cur() == '[' || cur() == '{');
    if (!describe_next(found)) return false;
    return container ? fail_peek(invalid_type(found, expecting)) : fail_here(invalid_type(found, expecting));
}

// Classifies the next value by its first byte only, without consuming or checking it. 't' and 'f'
// both give Bool, and End means only whitespace remains in this reader's range.
Token Reader::peek() {
    skip_ws();
    if (at_end()) return Token::End;
    switch (cur()) {
    case 'n': return Token::Null;
    case 't':
    case 'f': return Token::Bool;
    case '"': return Token::String;
    case '[': return Token::Array;
    case '{': return Token::Object;
    default: return (cur() == '-' || is_digit(cur())) ? Token::Number : Token::Other;
    }
}

// Consumes a literal null if one is there. Otherwise it returns false without recording an error,
// so callers can fall back to another reading. As with parse_literal, what follows the word is not
// checked here.
bool Reader::consume_null() {
    skip_ws();
    if (end_ - pos_ >= 4 && std::memcmp(shared_->base + pos_, "null", 4) == 0) {
        pos_ += 4;
        return true;
    }
    return false;
}

// The view may point into the input or into scratch, as parse_string decides. A value that is not
// a string gives an invalid-type error naming "a string".
bool Reader::read_string_view(std::string_view& out, std::string& scratch) {
    skip_ws();
    if (at_end()) return fail_peek("EOF while parsing a value");
    if (cur() != '"') return fail_invalid_type("a string");
    return parse_string(out, scratch);
}

// out serves as the scratch buffer itself. When an escape was decoded, the view already is out's
// text. Otherwise the raw view is copied into out.
bool Reader::read_string(std::string& out) {
    std::string_view view;
    if (!read_string_view(view, out)) return false;
    if (view.data() != out.data()) out.assign(view);
    return true;
}

bool Reader::read_bool(bool& out) {
    skip_ws();
    if (at_end()) return fail_peek("EOF while parsing a value");
    if (cur() == 't') {
        if (!parse_literal("true")) return false;
        out = true;
        return true;
    }
    if (cur() == 'f') {
        if (!parse_literal("false")) return false;
        out = false;
        return true;
    }
    return fail_invalid_type("a boolean");
}

// Accepts only non-negative integers up to max. Negative or larger integers give "invalid value",
// and any fraction or exponent gives "invalid type", even 1.0 or 1e2. Example: 300 with max 255
// gives "invalid value: integer `300`, expected" followed by type_name.
bool Reader::read_u64(std::uint64_t& out, std::uint64_t max, std::string_view type_name) {
    skip_ws();
    if (at_end()) return fail_peek("EOF while parsing a value");
    if (cur() != '-' && !is_digit(cur())) return fail_invalid_type(type_name);
    Number n;
    if (!parse_number(n)) return false;
    switch (n.kind) {
    case Number::U:
        if (n.u > max) break;
        out = n.u;
        return true;
    case Number::I:
        break;
    case Number::F:
        return fail_here(invalid_type(n.describe(), type_name));
    }
    return fail_here("invalid value: " + n.describe() + ", expected " + std::string(type_name));
}

bool Reader::read_i64(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view type_name) {
    skip_ws();
    if (at_end()) return fail_peek("EOF while parsing a value");
    if (cur() != '-' && !is_digit(cur())) return fail_invalid_type(type_name);
    Number n;
    if (!parse_number(n)) return false;
    switch (n.kind) {
    case Number::U:
        if (n.u > static_cast<std::uint64_t>(max)) break;
        out = static_cast<std::int64_t>(n.u);
        return true;
    case Number::I:
        if (n.i < min || n.i > max) break;
        out = n.i;
        return true;
    case Number::F:
        return fail_here(invalid_type(n.describe(), type_name));
    }
    return fail_here("invalid value: " + n.describe() + ", expected " + std::string(type_name));
}

// Any number is accepted, integers included, and the double is narrowed to float. A magnitude at
// or above kFloatOverflowEdge becomes a signed infinity explicitly, not through the narrowing
// conversion. Smaller values round normally, so 3.4028235e38 stays finite.
bool Reader::read_f32(float& out) {
    skip_ws();
    if (at_end()) return fail_peek("EOF while parsing a value");
    if (cur() != '-' && !is_digit(cur())) return fail_invalid_type("f32");
    Number n;
    if (!parse_number(n)) return false;
    double d = 0;
    switch (n.kind) {
    case Number::U: d = static_cast<double>(n.u); break;
    case Number::I: d = static_cast<double>(n.i); break;
    case Number::F: d = n.f; break;
    }
    if (std::fabs(d) >= kFloatOverflowEdge) {
        out = std::copysign(std::numeric_limits<float>::infinity(), static_cast<float>(d > 0 ? 1 : -1));
    } else {
        out = static_cast<float>(d);
    }
    return true;
}

// Reads '[' and then calls element once per element, with this reader positioned at it; the
// callback must consume exactly one value. A callback that returns true after an error was
// recorded still stops the loop through failed().
bool Reader::read_array(std::string_view expecting, FunctionRef<bool(Reader&)> element) {
    skip_ws();
    if (at_end()) return fail_peek("EOF while parsing a value");
    if (cur() != '[') return fail_invalid_type(expecting);
    if (!enter()) return false;
    ++pos_;
    bool has = false;
    if (!arr_first(has)) return false;
    while (has) {
        if (!element(*this) || failed() || !arr_next(has)) return false;
    }
    leave();
    return true;
}

// Works like read_array for objects. entry receives each key, which may live in scratch and is
// replaced by the next key, and must consume the value after the colon.
bool Reader::read_object(std::string_view expecting, FunctionRef<bool(std::string_view, Reader&)> entry) {
    skip_ws();
    if (at_end()) return fail_peek("EOF while parsing a value");
    if (cur() != '{') return fail_invalid_type(expecting);
    if (!enter()) return false;
    ++pos_;
    std::string scratch;
    std::string_view key;
    bool has = false;
    if (!obj_first(has, key, scratch)) return false;
    while (has) {
        if (!obj_colon() || !entry(key, *this) || failed() || !obj_next(has, key, scratch)) return false;
    }
    leave();
    return true;
}

// The stored read function fills f.dest. It counts as a success only if no error was recorded
// meanwhile.
bool Reader::read_field_value(const Field& f) {
    return f.read(*this, f.dest) && !failed();
}

// Closes a record given as an array once all its fields are read. A held reader counts any extra
// elements to report "invalid length N, expected M elements in sequence". A top-level reader stops
// at the first extra element with "trailing characters", or with "trailing comma" for [1,2,].
bool Reader::record_array_end(std::size_t field_count, std::size_t read_so_far) {
    if (held_) {
        std::size_t n = read_so_far;
        bool has = false;
        if (!arr_next(has)) return false;
        while (has) {
            ++n;
            if (!skip_value() || !arr_next(has)) return false;
        }
        if (n > field_count) {
            return fail_here("invalid length " + std::to_string(n) + ", expected " + elements_in_sequence(field_count));
        }
        return true;
    }
    skip_ws();
    if (at_end()) return fail_peek("EOF while parsing a list");
    if (cur() == ']') {
        ++pos_;
        return true;
    }
    if (cur() == ',') {
        ++pos_;
        skip_ws();
        if (!at_end() && cur() == ']') return fail_peek("trailing comma");
    }
    return fail_peek("trailing characters");
}

// Reads a record from an object, by field name, or from an array, by position. In object form
// unknown keys are skipped and a repeated known key fails. A Required field that never appeared
// fails after the closing brace, while fields of other presence that never appeared leave their
// destination untouched.
bool Reader::read_record(const Record& record, std::span<const Field> fields) {
    skip_ws();
    if (at_end()) return fail_peek("EOF while parsing a value");
    if (cur() == '{') {
        if (!enter()) return false;
        ++pos_;
        std::vector<bool> seen(fields.size());
        std::string scratch;
        std::string_view key;
        bool has = false;
        if (!obj_first(has, key, scratch)) return false;
        while (has) {
            const std::size_t idx = find_field(fields, key);
            if (idx < fields.size()) {
                if (seen[idx]) return fail_here("duplicate field `" + std::string(fields[idx].name) + "`");
                seen[idx] = true;
                if (!obj_colon() || !read_field_value(fields[idx])) return false;
            } else {
                if (!obj_colon() || !skip_value()) return false;
            }
            if (!obj_next(has, key, scratch)) return false;
        }
        leave();
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (!seen[i] && fields[i].presence == Presence::Required) {
                return fail_here("missing field `" + std::string(fields[i].name) + "`");
            }
        }
        return true;
    }
    if (cur() == '[') {
        if (!enter()) return false;
        ++pos_;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            bool has = false;
            // Elements fill the fields in order, and a short array is allowed only if every
            // missing field is Defaulted. Example: with fields {Required, Required, Defaulted},
            // [1,2] succeeds, while [1] fails with "invalid length 1, expected ...".
            if (!(i == 0 ? arr_first(has) : arr_next(has))) return false;
            if (!has) {
                for (std::size_t j = i; j < fields.size(); ++j) {
                    if (fields[j].presence != Presence::Defaulted) {
                        return fail_here("invalid length " + std::to_string(i) + ", expected " +
                                         array_expectation(record, fields.size()));
                    }
                }
                leave();
                return true;
            }
            if (!read_field_value(fields[i])) return false;
        }
        // A record with no fields accepts only []. A top-level reader refuses any element at once,
        // while a held one counts the elements for the length message.
        if (fields.empty()) {
            bool has = false;
            if (!arr_first(has)) return false;
            if (!has) {
                leave();
                return true;
            }
            if (!held_) return fail_peek("trailing characters");
            std::size_t n = 0;
            while (has) {
                ++n;
                if (!skip_value() || !arr_next(has)) return false;
            }
            return fail_here("invalid length " + std::to_string(n) + ", expected " + elements_in_sequence(0));
        }
        if (!record_array_end(fields.size(), fields.size())) return false;
        leave();
        return true;
    }
    return fail_invalid_type(record.expecting);
}

// Reads a variant without data, given either as a bare string "name" or as a one-entry object
// {"name": null}. index is set to the name's position in names.
bool Reader::read_unit_choice(std::span<const std::string_view> names, std::size_t& index) {
    skip_ws();
    if (at_end()) return fail_peek("EOF while parsing a value");
    // The name must equal an entry exactly. An unknown name fails with the list of names.
    auto match = [&](std::string_view name) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name) {
                index = i;
                return true;
            }
        }
        return fail_here(unknown_variant(name, names));
    };
    if (cur() == '"') {
        std::string scratch;
        std::string_view name;
        return parse_string(name, scratch) && match(name);
    }
    if (cur() != '{') {
        // For a value that is neither a string nor an object, a held reader reports an
        // invalid-type message and a top-level reader reports "expected value".
        if (held_) return fail_invalid_type("string or map");
        return fail_peek("expected value");
    }
    // Held content is read through read_object, so extra entries are counted rather than refused
    // midway. Example: {"a":null,"b":1} fails with the single-key message.
    if (held_) {
        // Held content: exactly one entry, the name, with a null value.
        std::size_t count = 0;
        std::string first_key;
        Span first_value;
        const bool ok = read_object("map", [&](std::string_view key, Reader& r) {
            if (count++ == 0) {
                first_key.assign(key);
                return r.capture(first_value);
            }
            return r.skip();
        });
        if (!ok) return false;
        if (count != 1) return fail_here("invalid value: map, expected map with a single key");
        if (!match(first_key)) return false;
        // The first value is checked for null through a held reader over its span, so a value that
        // is not null is reported at the fixed offset.
        Reader value(shared_, first_value.begin, first_value.end, fixed_error_at_);
        if (!value.consume_null()) return value.fail_invalid_type("unit");
        return true;
    }
    // The top-level form is parsed by hand: '{', one string key, ':', null, '}'. A second entry
    // meets the closing-brace check and fails with "expected value".
    if (!enter()) return false;
    ++pos_;
    skip_ws();
    if (at_end()) return fail_peek("EOF while parsing a value");
    if (cur() != '"') return fail_peek("expected value");
    std::string scratch;
    std::string_view name;
    if (!parse_string(name, scratch) || !match(name) || !obj_colon()) return false;
    if (!consume_null()) return fail_invalid_type("unit");
    skip_ws();
    if (at_end()) return fail_peek("EOF while parsing an object");
    if (cur() != '}') return fail_peek("expected value");
    ++pos_;
    leave();
    return true;
}

// Reads a variant chosen by a tag. In object form the tag is the value under tag_key, which may
// stand anywhere among the keys, and every other entry is captured as raw key and value spans into
// a Content. In array form the first element is the tag and the rest are captured in order.
// variant is called with the tag's index only after the whole container has been checked.
bool Reader::read_tagged(std::string_view tag_key, std::string_view expecting, std::span<const std::string_view> names,
                         FunctionRef<bool(std::size_t, Content&)> variant) {
    skip_ws();
    if (at_end()) return fail_peek("EOF while parsing a value");
    // The tag must be a string that names a variant; its position in names is the index passed to
    // variant.
    auto read_tag = [&](std::size_t& index) {
        skip_ws();
        if (at_end()) return fail_peek("EOF while parsing a value");
        if (cur() != '"') return fail_invalid_type("variant identifier");
        std::string scratch;
        std::string_view name;
        if (!parse_string(name, scratch)) return false;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name) {
                index = i;
                return true;
            }
        }
        return fail_here(unknown_variant(name, names));
    };
    const std::string missing_tag = "missing field `" + std::string(tag_key) + "`";
    if (cur() == '{') {
        if (!enter()) return false;
        ++pos_;
        // Content's error offset is set only after the container closes; until then it is 0.
        Content content(*this, 0, false);
        std::optional<std::size_t> tag;
        std::string scratch;
        std::string_view key;
        bool has = false;
        if (!obj_first(has, key, scratch)) return false;
        while (has) {
            if (key == tag_key) {
                // A second tag key fails, even if it names the same variant.
                if (tag) return fail_here("duplicate field `" + std::string(tag_key) + "`");
                std::size_t index = 0;
                if (!obj_colon() || !read_tag(index)) return false;
                tag = index;
            } else {
                Content::Entry entry{};
                // The key span leaves out the quotes: key_start_ is the opening quote and pos_ is
                // just past the closing one.
                entry.key = Span{key_start_ + 1, pos_ - 1};
                // If parse_string decoded an escape, the key lives in scratch rather than in the
                // text, so Content must decode it again when it reads the entries.
                entry.key_escaped = key.data() != shared_->base + key_start_ + 1;
                if (!obj_colon() || !capture(entry.value)) return false;
                content.entries_.push_back(entry);
            }
            if (!obj_next(has, key, scratch)) return false;
        }
        leave();
        if (!tag) return fail_here(missing_tag);
        // Errors raised through Content point at the closing brace of the tagged object.
        content.error_at_ = pos_ - 1;
        return variant(*tag, content) && !failed();
    }
    if (cur() == '[') {
        if (!enter()) return false;
        ++pos_;
        bool has = false;
        if (!arr_first(has)) return false;
        // An empty array has no tag, so [] fails with the missing-field message.
        if (!has) return fail_here(missing_tag);
        std::size_t index = 0;
        if (!read_tag(index)) return false;
        Content content(*this, 0, true);
        if (!arr_next(has)) return false;
        while (has) {
            Content::Entry entry{};
            if (!capture(entry.value)) return false;
            content.entries_.push_back(entry);
            if (!arr_next(has)) return false;
        }
        leave();
        content.error_at_ = pos_ - 1;
        return variant(index, content) && !failed();
    }
    return fail_invalid_type(expecting);
}

// Ends a top-level read. It fails if an error is already recorded, and otherwise requires that
// only whitespace remain, so "1 2" fails with "trailing characters".
bool Reader::finish() {
    if (failed()) return false;
    skip_ws();
    if (!at_end()) return fail_peek("trailing characters");
    return true;
}

// Every Content error goes through the owning reader and is placed at error_at_, the closing
// bracket of the tagged value.
bool Content::fail(std::string message) {
    return owner_.fail_at(error_at_, std::move(message));
}

// Reads the captured entries as a record, by the same rules as Reader::read_record, but from
// spans. Each field is read by a held sub-reader. Its errors land at the owner's fixed offset when
// the owner is held, and otherwise at this Content's closing bracket.
bool Content::read_record(const Record& record, std::span<const Field> fields) {
    const std::size_t fixed = owner_.held_ ? owner_.fixed_error_at_ : error_at_;
    auto read_field = [&](const Field& f, const Span& span) {
        Reader sub(owner_.shared_, span.begin, span.end, fixed);
        return f.read(sub, f.dest) && !owner_.failed();
    };
    // Array form: the entries after the tag fill the fields by position. Missing trailing fields
    // must be Defaulted, and extra entries fail with their count.
    if (array_) {
        const std::size_t n = entries_.size();
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i >= n) {
                if (fields[i].presence != Presence::Defaulted) {
                    return fail("invalid length " + std::to_string(n) + ", expected " + array_expectation(record, fields.size()));
                }
                continue;
            }
            if (!read_field(fields[i], entries_[i].value)) return false;
        }
        if (n > fields.size()) {
            return fail("invalid length " + std::to_string(n) + ", expected " + elements_in_sequence(fields.size()));
        }
        return true;
    }
    std::vector<bool> seen(fields.size());
    std::string scratch;
    for (const auto& entry : entries_) {
        std::string_view key(owner_.shared_->base + entry.key.begin, entry.key.end - entry.key.begin);
        // An escaped key is decoded by running parse_string over its span widened by one byte on
        // each side, so that both quotes are included.
        if (entry.key_escaped) {
            Reader kr(owner_.shared_, entry.key.begin - 1, entry.key.end + 1, fixed);
            std::string_view decoded;
            if (!kr.parse_string(decoded, scratch)) return false;
            key = decoded;
        }
        const std::size_t idx = find_field(fields, key);
        // Keys that name no field are ignored.
        if (idx == fields.size()) continue;
        if (seen[idx]) return fail("duplicate field `" + std::string(fields[idx].name) + "`");
        seen[idx] = true;
        if (!read_field(fields[idx], entry.value)) return false;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!seen[i] && fields[i].presence == Presence::Required) {
            return fail("missing field `" + std::string(fields[i].name) + "`");
        }
    }
    return true;
}

// A unit variant carries no data. In array form any element after the tag fails; example: ["v", 1]
// gives "invalid length 1, expected 0 elements in sequence". In object form extra keys are not
// checked.
bool Content::read_unit() {
    if (array_ && !entries_.empty()) {
        return fail("invalid length " + std::to_string(entries_.size()) + ", expected " + elements_in_sequence(0));
    }
    return true;
}

// Runs fn over a top-level reader for text and then requires the end of input. If either step
// fails, the recorded error is returned.
expected<void, Error> read_with(std::string_view text, FunctionRef<bool(Reader&)> fn) {
    Reader r(text);
    if (!fn(r) || !r.finish()) return unexpected(r.error());
    return {};
}

// ---- writer ---------------------------------------------------------------------------------

namespace {

template <class Buf>
void put_str(Buf& out, std::string_view s) {
    detail::append_text(out, s);
}

// Escapes well-formed UTF-8 `s` (no quotes).
template <class Buf>
void put_escaped_body(Buf& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        put_str(out, s.substr(run, i - run));
        run = i + 1;
        switch (c) {
        case '"': put_str(out, "\\\""); break;
        case '\\': put_str(out, "\\\\"); break;
        case '\b': put_str(out, "\\b"); break;
        case '\t': put_str(out, "\\t"); break;
        case '\n': put_str(out, "\\n"); break;
        case '\f': put_str(out, "\\f"); break;
        case '\r': put_str(out, "\\r"); break;
        default: {
            const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0F]};
            put_str(out, std::string_view(esc, 6));
        }
        }
    }
    put_str(out, s.substr(run));
}

template <class Buf>
void put_escaped(Buf& out, std::string_view s) {
    out.push_back('"');
    // The wire carries UTF-8 only: ill-formed bytes are replaced rather than passed on. The
    // replacement is written stretch by stretch, never through a copy of the text, since the
    // text may be a secret bound for a wiped buffer.
    while (!s.empty()) {
        // utf8_stretch gives the length of the valid prefix and of the bad bytes after it. Each
        // bad stretch becomes a single U+FFFD, the bytes EF BF BD.
        const Utf8Stretch st = utf8_stretch(s);
        put_escaped_body(out, s.substr(0, st.valid));
        if (st.bad != 0) put_str(out, "\xEF\xBF\xBD");
        s.remove_prefix(st.valid + st.bad);
    }
    out.push_back('"');
}

// Lays out a finite, non-zero float from its shortest digits.
std::size_t format_f32(float v, char* out) {
    // Starts from to_chars in scientific form, whose digits are the shortest that round-trip; for
    // 150.0f that is 1.5e+02. The sign is copied, and the digits are gathered without the point.
    char sci[32];
    const auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    std::string_view s(sci, static_cast<std::size_t>(res.ptr - sci));
    std::size_t o = 0;
    std::size_t i = 0;
    if (s[i] == '-') {
        out[o++] = '-';
        ++i;
    }
    char digits[16];
    std::size_t nd = 0;
    for (; i < s.size() && s[i] != 'e'; ++i) {
        if (s[i] != '.') digits[nd++] = s[i];
    }
    ++i;  // 'e'
    int exp = 0;
    // A '+' is stepped over before from_chars, because from_chars does not accept it.
    std::from_chars(s.data() + i + (s[i] == '+' ? 1 : 0), s.data() + s.size(), exp);
    // Exponents 0 to 12 are written positionally, padded with zeros and always keeping at least
    // one fraction digit. Example: 150.0f has digits 15 and exp 2, so int_len is 3 and the result
    // is "150.0"; 1.25f gives "1.25".
    if (exp >= 0 && exp <= 12) {
        const std::size_t int_len = static_cast<std::size_t>(exp) + 1;
        for (std::size_t k = 0; k < int_len; ++k) out[o++] = k < nd ? digits[k] : '0';
        out[o++] = '.';
        if (nd > int_len) {
            for (std::size_t k = int_len; k < nd; ++k) out[o++] = digits[k];
        } else {
            out[o++] = '0';
        }
    } else if (exp >= -6 && exp <= -1) {
        out[o++] = '0';
        out[o++] = '.';
        for (int k = 0; k < -exp - 1; ++k) out[o++] = '0';
        for (std::size_t k = 0; k < nd; ++k) out[o++] = digits[k];
    } else {
        out[o++] = digits[0];
        if (nd > 1) {
            out[o++] = '.';
            for (std::size_t k = 1; k < nd; ++k) out[o++] = digits[k];
        }
        out[o++] = 'e';
        out[o++] = exp < 0 ? '-' : '+';
        const auto r = std::to_chars(out + o, out + o + 8, exp < 0 ? -exp : exp);
        o = static_cast<std::size_t>(r.ptr - out);
    }
    return o;
}

// Non-finite floats are written as null. Zero keeps its sign as "0.0" or "-0.0", and every other
// value goes through format_f32.
template <class Buf>
void put_f32(Buf& out, float v) {
    if (!std::isfinite(v)) {
        put_str(out, "null");
    } else if (v == 0.0f) {
        put_str(out, std::signbit(v) ? "-0.0" : "0.0");
    } else {
        char buf[48];
        const std::size_t n = format_f32(v, buf);
        put_str(out, std::string_view(buf, n));
    }
}

}  // namespace

// comma_ is true just after a complete value, so the next value or key in the same container is
// preceded by a comma. Opening a container or writing a key clears it. Nesting is not checked:
// callers must pair begin and end calls and put a key before each object value.
template <class Buf>
void BasicWriter<Buf>::sep() {
    if (comma_) put(',');
}

template <class Buf>
void BasicWriter<Buf>::begin_object() {
    sep();
    put('{');
    comma_ = false;
}

template <class Buf>
void BasicWriter<Buf>::end_object() {
    put('}');
    comma_ = true;
}

template <class Buf>
void BasicWriter<Buf>::begin_array() {
    sep();
    put('[');
    comma_ = false;
}

template <class Buf>
void BasicWriter<Buf>::end_array() {
    put(']');
    comma_ = true;
}

template <class Buf>
void BasicWriter<Buf>::key(std::string_view k) {
    sep();
    put_escaped(out_, k);
    put(':');
    comma_ = false;
}

template <class Buf>
void BasicWriter<Buf>::string(std::string_view s) {
    sep();
    put_escaped(out_, s);
    comma_ = true;
}

template <class Buf>
void BasicWriter<Buf>::boolean(bool v) {
    sep();
    put(v ? std::string_view("true") : std::string_view("false"));
    comma_ = true;
}

// 24 bytes hold any 64-bit value with its sign.
template <class Buf>
void BasicWriter<Buf>::integer(std::int64_t v) {
    sep();
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    put(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
    comma_ = true;
}

template <class Buf>
void BasicWriter<Buf>::uinteger(std::uint64_t v) {
    sep();
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    put(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
    comma_ = true;
}

template <class Buf>
void BasicWriter<Buf>::f32(float v) {
    sep();
    put_f32(out_, v);
    comma_ = true;
}

template <class Buf>
void BasicWriter<Buf>::null() {
    sep();
    put(std::string_view("null"));
    comma_ = true;
}

// Inserts already formed JSON text unchanged and counts it as one value for comma placement; the
// text is not validated.
template <class Buf>
void BasicWriter<Buf>::raw(std::string_view json) {
    sep();
    put(json);
    comma_ = true;
}

// The member definitions live only in this file, so these three instantiations are the buffer
// types BasicWriter can be used with.
template class BasicWriter<std::string>;
template class BasicWriter<std::vector<std::uint8_t>>;
template class BasicWriter<SecretBytes>;

// The text of a float exactly as BasicWriter::f32 writes it.
std::string f32_text(float v) {
    std::string out;
    put_f32(out, v);
    return out;
}

// The quoted and escaped text of a string as BasicWriter::string writes it, with ill-formed UTF-8
// replaced.
std::string string_text(std::string_view s) {
    std::string out;
    put_escaped(out, s);
    return out;
}

}  // namespace ostrad::json
