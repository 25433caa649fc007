// The enrollment records on the wire: the request writer and the two reply readers.
//
// The readers follow the wire reader rules (white space around one value, 128 levels, unknown
// keys ignored, repeated and missing fields refused, messages ending in the position).
#include "enroll/flow.hpp"

#include "common/text.hpp"

#include <array>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

namespace ostrad::enroll {

namespace {

// ---- writer --------------------------------------------------------------------------------

void append_json_string(SecretBytes& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;  // start of the pending run of bytes that need no escape
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        const char* esc = nullptr;
        char uesc[6];
        switch (c) {
            case '"': esc = "\\\""; break;
            case '\\': esc = "\\\\"; break;
            case '\b': esc = "\\b"; break;
            case '\t': esc = "\\t"; break;
            case '\n': esc = "\\n"; break;
            case '\f': esc = "\\f"; break;
            case '\r': esc = "\\r"; break;
            default:
                if (c < 0x20) {
                    uesc[0] = '\\';
                    uesc[1] = 'u';
                    uesc[2] = '0';
                    uesc[3] = '0';
                    uesc[4] = kHex[c >> 4];
                    uesc[5] = kHex[c & 0xF];
                }
                break;
        }
        if (esc == nullptr && c >= 0x20) continue;
        out.append(s.data() + run, i - run);
        if (esc != nullptr) {
            out.append(std::string_view(esc));
        } else {
            out.append(uesc, sizeof uesc);
        }
        run = i + 1;
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

// ---- reader --------------------------------------------------------------------------------

struct JsonValue {
    enum class Type { Null, Bool, Number, String, Array, Object };
    Type type = Type::Null;
    bool boolean = false;
    std::string text;  // String: the decoded text; Number: the literal
    std::vector<JsonValue> items;
    std::vector<std::pair<std::string, JsonValue>> members;  // in input order, repeats kept
};

class Reader {
public:
    explicit Reader(std::string_view in) : in_(in) {}

    // One value with white space around it, or the error message with its position.
    expected<JsonValue, std::string> document() {
        skip_ws();
        JsonValue v;
        if (!value(v, 0)) return unexpected(std::move(error_));
        skip_ws();
        if (pos_ != in_.size()) {
            fail("trailing characters");
            return unexpected(std::move(error_));
        }
        return v;
    }

    // The position text for an error found after the whole value was read.
    std::string at_end(std::string message) {
        return std::move(message) + position(in_.size());
    }

private:
    std::string position(std::size_t at) const {
        std::size_t line = 1;
        std::size_t column = 0;
        for (std::size_t i = 0; i < at && i < in_.size(); ++i) {
            if (in_[i] == '\n') {
                ++line;
                column = 0;
            } else {
                ++column;
            }
        }
        return " at line " + std::to_string(line) + " column " + std::to_string(column);
    }

    bool fail(std::string message) {
        if (error_.empty()) error_ = std::move(message) + position(std::min(pos_ + 1, in_.size()));
        return false;
    }

    void skip_ws() {
        while (pos_ < in_.size() &&
               (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r'))
            ++pos_;
    }

    bool literal(std::string_view word) {
        if (in_.substr(pos_, word.size()) != word) return fail("expected ident");
        pos_ += word.size();
        return true;
    }

    bool value(JsonValue& v, int depth) {
        if (pos_ >= in_.size()) return fail("EOF while parsing a value");
        switch (in_[pos_]) {
            case 'n': v.type = JsonValue::Type::Null; return literal("null");
            case 't': v.type = JsonValue::Type::Bool; v.boolean = true; return literal("true");
            case 'f': v.type = JsonValue::Type::Bool; v.boolean = false; return literal("false");
            case '"': v.type = JsonValue::Type::String; return string(v.text);
            case '[': return array(v, depth + 1);
            case '{': return object(v, depth + 1);
            default:
                if (in_[pos_] == '-' || (in_[pos_] >= '0' && in_[pos_] <= '9')) return number(v);
                return fail("expected value");
        }
    }

    bool number(JsonValue& v) {
        const std::size_t start = pos_;
        auto digit = [this] { return pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9'; };
        if (in_[pos_] == '-') ++pos_;
        if (!digit()) return fail("invalid number");
        if (in_[pos_] == '0') {
            ++pos_;
            if (digit()) return fail("invalid number");
        } else {
            while (digit()) ++pos_;
        }
        if (pos_ < in_.size() && in_[pos_] == '.') {
            ++pos_;
            if (!digit()) return fail("invalid number");
            while (digit()) ++pos_;
        }
        if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
            if (!digit()) return fail("invalid number");
            while (digit()) ++pos_;
        }
        v.type = JsonValue::Type::Number;
        v.text.assign(in_.substr(start, pos_ - start));
        return true;
    }

    static void put_utf8(std::string& out, char32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    bool hex4(char32_t& out) {
        out = 0;
        for (int i = 0; i < 4; ++i) {
            if (pos_ >= in_.size()) return fail("EOF while parsing a string");
            const char c = in_[pos_++];
            out <<= 4;
            if (c >= '0' && c <= '9') out |= static_cast<char32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') out |= static_cast<char32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') out |= static_cast<char32_t>(c - 'A' + 10);
            else return fail("invalid escape");
        }
        return true;
    }

    bool string(std::string& out) {
        ++pos_;  // the opening quote
        const std::size_t start = pos_;
        for (;;) {
            if (pos_ >= in_.size()) return fail("EOF while parsing a string");
            const auto c = static_cast<unsigned char>(in_[pos_]);
            if (c == '"') {
                ++pos_;
                break;
            }
            if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
            if (c != '\\') {
                out += static_cast<char>(c);
                ++pos_;
                continue;
            }
            ++pos_;
            if (pos_ >= in_.size()) return fail("EOF while parsing a string");
            const char e = in_[pos_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    char32_t cp;
                    if (!hex4(cp)) return false;
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (in_.substr(pos_, 2) != "\\u") return fail("unexpected end of hex escape");
                        pos_ += 2;
                        char32_t low;
                        if (!hex4(low)) return false;
                        if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    put_utf8(out, cp);
                    break;
                }
                default: return fail("invalid escape");
            }
        }
        // The raw bytes between the quotes must be UTF-8; escapes always decode to UTF-8.
        if (!is_valid_utf8(in_.substr(start, pos_ - 1 - start))) return fail("invalid unicode code point");
        return true;
    }

    bool array(JsonValue& v, int depth) {
        if (depth > 128) return fail("recursion limit exceeded");
        v.type = JsonValue::Type::Array;
        ++pos_;
        skip_ws();
        if (pos_ < in_.size() && in_[pos_] == ']') {
            ++pos_;
            return true;
        }
        for (;;) {
            skip_ws();
            v.items.emplace_back();
            if (!value(v.items.back(), depth)) return false;
            skip_ws();
            if (pos_ >= in_.size()) return fail("EOF while parsing a list");
            if (in_[pos_] == ',') {
                ++pos_;
                skip_ws();
                if (pos_ < in_.size() && in_[pos_] == ']') return fail("trailing comma");
                continue;
            }
            if (in_[pos_] == ']') {
                ++pos_;
                return true;
            }
            return fail("expected `,` or `]`");
        }
    }

    bool object(JsonValue& v, int depth) {
        if (depth > 128) return fail("recursion limit exceeded");
        v.type = JsonValue::Type::Object;
        ++pos_;
        skip_ws();
        if (pos_ < in_.size() && in_[pos_] == '}') {
            ++pos_;
            return true;
        }
        for (;;) {
            skip_ws();
            if (pos_ >= in_.size()) return fail("EOF while parsing an object");
            if (in_[pos_] != '"') return fail("key must be a string");
            std::string key;
            if (!string(key)) return false;
            skip_ws();
            if (pos_ >= in_.size()) return fail("EOF while parsing an object");
            if (in_[pos_] != ':') return fail("expected `:`");
            ++pos_;
            skip_ws();
            JsonValue member;
            if (!value(member, depth)) return false;
            v.members.emplace_back(std::move(key), std::move(member));
            skip_ws();
            if (pos_ >= in_.size()) return fail("EOF while parsing an object");
            if (in_[pos_] == ',') {
                ++pos_;
                skip_ws();
                if (pos_ < in_.size() && in_[pos_] == '}') return fail("trailing comma");
                continue;
            }
            if (in_[pos_] == '}') {
                ++pos_;
                return true;
            }
            return fail("expected `,` or `}`");
        }
    }

    std::string_view in_;
    std::size_t pos_ = 0;
    std::string error_;
};

std::string describe(const JsonValue& v) {
    switch (v.type) {
        case JsonValue::Type::Null: return "null";
        case JsonValue::Type::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
        case JsonValue::Type::Number:
            return (v.text.find_first_of(".eE") != std::string::npos ? "floating point `"
                                                                       : "integer `") +
                   v.text + "`";
        case JsonValue::Type::String: return "string " + debug_quote(v.text);
        case JsonValue::Type::Array: return "sequence";
        case JsonValue::Type::Object: return "map";
    }
    return "value";
}

std::string invalid_type(const JsonValue& v, std::string_view expected) {
    return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

// The members of `obj` named by `names`, each found at most once; the error names the repeat.
template <std::size_t N>
expected<std::array<const JsonValue*, N>, std::string> pick_fields(
    const JsonValue& obj, const std::array<std::string_view, N>& names) {
    std::array<const JsonValue*, N> found{};
    for (const auto& [key, value] : obj.members) {
        for (std::size_t i = 0; i < N; ++i) {
            if (key != names[i]) continue;
            if (found[i] != nullptr) return unexpected("duplicate field `" + key + "`");
            found[i] = &value;
        }
    }
    return found;
}

expected<EnrollStatusResponse, std::string> linked_from(const JsonValue& obj) {
    static constexpr std::array<std::string_view, 3> kFields = {"daemon_id", "org_id", "cert_pem"};
    auto picked = pick_fields(obj, kFields);
    if (!picked) return unexpected(std::move(picked).error());
    const auto& f = *picked;
    for (std::size_t i = 0; i < f.size(); ++i) {
        if (f[i] == nullptr) return unexpected("missing field `" + std::string(kFields[i]) + "`");
    }
    if (f[0]->type != JsonValue::Type::String) return unexpected(invalid_type(*f[0], "a formatted UUID string"));
    auto uuid = wsproto::Uuid::parse(f[0]->text);
    if (!uuid) return unexpected("UUID parsing failed: " + uuid.error());
    if (f[1]->type != JsonValue::Type::String) return unexpected(invalid_type(*f[1], "a string"));
    auto org = wsproto::OrgId::make(f[1]->text);
    if (!org) return unexpected(org.error().to_string());
    if (f[2]->type != JsonValue::Type::String) return unexpected(invalid_type(*f[2], "a string"));
    return EnrollStatusResponse{EnrollStatusResponse::Linked{
        wsproto::DaemonId(*uuid), std::move(org).value(), f[2]->text}};
}

}  // namespace

SecretBytes encode_enroll_request(const EnrollRequest& r) {
    SecretBytes out;
    // One allocation for the usual request: the fixed keys, the key and fingerprint, and the
    // token with room for escapes.
    out.resize(256 + r.pubkey_b64.size() + r.fingerprint.size() + r.facts.kernel.size() +
               r.daemon_version.size() + 2 * r.token.size());
    out.clear();
    out.append(std::string_view("{\"token\":"));
    append_json_string(out, r.token.view());
    out.append(std::string_view(",\"pubkey_b64\":"));
    append_json_string(out, r.pubkey_b64);
    out.append(std::string_view(",\"fingerprint\":"));
    append_json_string(out, r.fingerprint);
    out.append(std::string_view(",\"facts\":{\"arch\":"));
    append_json_string(out, arch_wire_name(r.facts.arch));
    out.append(std::string_view(",\"kernel\":"));
    append_json_string(out, r.facts.kernel);
    out.append(std::string_view(",\"has_kvm\":"));
    out.append(std::string_view(r.facts.has_kvm ? "true" : "false"));
    out.append(std::string_view(",\"has_userns\":"));
    out.append(std::string_view(r.facts.has_userns ? "true" : "false"));
    out.append(std::string_view(",\"mode\":"));
    append_json_string(out, isolation_mode_word(r.facts.mode));
    out.append(std::string_view("},\"daemon_version\":"));
    append_json_string(out, r.daemon_version);
    out.push_back('}');
    return out;
}

expected<EnrollStatusResponse, std::string> decode_enroll_status(std::string_view body) {
    Reader reader(body);
    auto doc = reader.document();
    if (!doc) return unexpected(std::move(doc).error());
    const JsonValue& v = *doc;
    if (v.type != JsonValue::Type::Object) {
        return unexpected(reader.at_end(invalid_type(v, "internally tagged enum EnrollStatusResponse")));
    }
    const JsonValue* tag = nullptr;
    for (const auto& [key, value] : v.members) {
        if (key != "status") continue;
        if (tag != nullptr) return unexpected(reader.at_end("duplicate field `status`"));
        tag = &value;
    }
    if (tag == nullptr) return unexpected(reader.at_end("missing field `status`"));
    if (tag->type != JsonValue::Type::String) {
        return unexpected(reader.at_end(invalid_type(*tag, "variant identifier")));
    }
    if (tag->text == "pending") return EnrollStatusResponse{EnrollStatusResponse::Pending{}};
    if (tag->text == "linked") {
        auto linked = linked_from(v);
        if (!linked) return unexpected(reader.at_end(std::move(linked).error()));
        return std::move(linked).value();
    }
    return unexpected(reader.at_end("unknown variant `" + tag->text +
                                    "`, expected `pending` or `linked`"));
}

std::optional<ErrorBody> decode_error_body(std::string_view body) {
    Reader reader(body);
    auto doc = reader.document();
    if (!doc) return std::nullopt;
    const JsonValue& v = *doc;
    const JsonValue* code = nullptr;
    const JsonValue* message = nullptr;
    if (v.type == JsonValue::Type::Object) {
        static constexpr std::array<std::string_view, 2> kFields = {"code", "message"};
        auto picked = pick_fields(v, kFields);
        if (!picked) return std::nullopt;
        code = (*picked)[0];
        message = (*picked)[1];
    } else if (v.type == JsonValue::Type::Array) {
        if (v.items.empty() || v.items.size() > 2) return std::nullopt;
        code = &v.items[0];
        if (v.items.size() == 2) message = &v.items[1];
    } else {
        return std::nullopt;
    }
    if (code == nullptr || code->type != JsonValue::Type::String) return std::nullopt;
    if (message != nullptr && message->type != JsonValue::Type::String) return std::nullopt;
    return ErrorBody{code->text, message != nullptr ? message->text : std::string()};
}

}  // namespace ostrad::enroll
