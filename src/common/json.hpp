// The strict wire JSON reader and writer: one for every record the daemon exchanges with the relay
// and the control plane (control messages, frame headers, data-stream records, handshake
// messages, enrollment records, the update manifest).
//
// Reading rules, in short:
//   - exactly one value, with space / tab / line feed / carriage return around it; anything else
//     after it is "trailing characters", nothing at all "EOF while parsing a value";
//   - at most 128 nested arrays and objects ("recursion limit exceeded");
//   - a record is an object (any key order, exact key match, unknown keys skipped but checked,
//     "duplicate field `k`", "missing field `k`" for the first missing required field in
//     declaration order, optional fields absent when missing or null) or an array of its fields
//     in declaration order ("invalid length N, expected <array expectation>" when short);
//   - every message ends with " at line L column C" (see `Error::to_string`).
//
// Reading a record takes a table of fields and the record's expectation text:
//
//     struct OpenStream { wsproto::Uuid workspace; std::string channel; };
//
//     bool read_value(json::Reader& r, OpenStream& out) {            // found by ADL
//         return r.read_record({"struct OpenStream"}, {
//             json::field("workspace", out.workspace),               // required
//             json::field("channel", out.channel),
//         });
//     }
//
//     expected<OpenStream, json::Error> got = json::read<OpenStream>(payload_text);
//     if (!got) log(got.error().to_string());   // "missing field `channel` at line 1 column 52"
//
// `json::field` on a std::optional<T> makes the field optional (missing or null: absent; in the
// array form its element must still be there); `json::field_or_default` lets the field also be
// left out at the end of the array form, keeping the destination's initial value. The array
// expectation defaults to "<expectation> with N elements" ("1 element"); pass a second text to
// `Record` when it differs. Nested records, lists (std::vector<T>) and optionals compose: any T
// with a `read_value(json::Reader&, T&)` reachable by ADL can be a field.
//
// Records of a tagged choice ("op" inside the object, the tag possibly last) are read with
// `Reader::read_tagged`, which holds the other entries as spans of the input (never copies of
// trees) until the tag is known and then reads the variant's record from them.
//
// Writing: `BasicWriter` appends compact JSON to a std::string or a byte vector:
//
//     std::string out;
//     json::Writer w(out);
//     w.begin_object();
//     w.field("ok", true);
//     w.field("version", std::string_view("0.1.0"));
//     w.field("reason", optional_reason);     // left out when absent
//     w.end_object();                          // {"ok":true,"version":"0.1.0"}
//
// Strings are escaped as the wire wants (\" \\ \b \t \n \f \r, \u00xx for other controls, the
// rest as is) and always come out as valid UTF-8 (ill-formed bytes become U+FFFD); 32-bit floats
// use the shortest round-trip digits laid out as 0.1, 100.0, 1e+13, 1.5e-7; a float that is not
// finite is the only null the writer produces.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/expected.hpp"

namespace ostrad::json {

inline constexpr std::size_t kMaxDepth = 128;

// A read error: the reader's message and the 1-based line and column where it stopped.
struct Error {
    std::string message;
    std::size_t line = 1;
    std::size_t column = 1;

    // "<message> at line L column C": the form every caller shows.
    std::string to_string() const;
};

// A non-owning reference to a callable, so that callbacks cost no allocation.
template <class Sig>
class FunctionRef;
template <class R, class... A>
class FunctionRef<R(A...)> {
public:
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, A...>)
    FunctionRef(F&& f) noexcept  // NOLINT: implicit by design
        : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* o, A... a) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...); }) {}
    R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

private:
    void* obj_;
    R (*call_)(void*, A...);
};

class Reader;
class Content;

// How a record field may be missing.
enum class Presence : std::uint8_t {
    Required,   // missing: "missing field `name`"; in an array its element must be there
    Optional,   // missing or null: absent; in an array its element must be there
    Defaulted,  // missing: keeps its initial value; may also be left out at the end of an array
};

// One entry of a record's field table: the key, its presence and where the value goes.
struct Field {
    std::string_view name;
    Presence presence;
    void* dest;
    bool (*read)(Reader&, void*);
};

// The texts a record's errors name: "invalid type: X, expected <expecting>" and
// "invalid length N, expected <array_expecting>". An empty array text means
// "<expecting> with N elements" ("with 1 element" for one field).
struct Record {
    std::string_view expecting;
    std::string_view array_expecting = {};
};

// A span [begin, end) of the input held for later reading.
struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
};

enum class Token : std::uint8_t { Null, Bool, Number, String, Array, Object, End, Other };

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Reads values from one JSON text. Every reading function returns false once an error is set;
// the first error wins and is kept in `error()`. Not copyable: nested readers share the error.
class Reader {
public:
    explicit Reader(std::string_view text) noexcept;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // --- scalars -------------------------------------------------------------------------
    bool read_string(std::string& out);
    // The string without copying when it has no escapes (then `out` points into the input);
    // otherwise decoded into `scratch`.
    bool read_string_view(std::string_view& out, std::string& scratch);
    bool read_bool(bool& out);
    bool read_u64(std::uint64_t& out, std::uint64_t max, std::string_view type_name);
    bool read_i64(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view type_name);
    // Any JSON number, to the nearest 32-bit value (beyond the float range: infinity); refuses null.
    bool read_f32(float& out);
    // True (and consumed) when the next value is null; false otherwise, with nothing consumed.
    bool consume_null();
    // What the next value is, without consuming it (white space is skipped).
    Token peek();

    // --- composite values ----------------------------------------------------------------
    // A JSON array, `element` called once per element (it must consume the element).
    bool read_array(std::string_view expecting, FunctionRef<bool(Reader&)> element);
    // A JSON object, `entry` called once per key with the reader positioned at its value (it
    // must consume the value: read it or `skip()` it).
    bool read_object(std::string_view expecting, FunctionRef<bool(std::string_view key, Reader&)> entry);
    // A record from an object or an array, following the field table.
    bool read_record(const Record& record, std::initializer_list<Field> fields) {
        return read_record(record, std::span<const Field>(fields.begin(), fields.size()));
    }
    bool read_record(const Record& record, std::span<const Field> fields);
    // A plain-string choice: one of `names`, or an object whose one key is a name and whose
    // value is null. Sets `index` to the position of the name.
    bool read_unit_choice(std::span<const std::string_view> names, std::size_t& index);
    // A choice tagged by `tag_key` inside the object (anywhere in it), or an array whose first
    // element is the tag. The other entries (or elements) are held as spans of the input; once
    // the object or array ends, `variant` gets the tag's index and the held content. Errors
    // found in the held content are placed just after the object or array.
    bool read_tagged(std::string_view tag_key, std::string_view expecting, std::span<const std::string_view> names,
                     FunctionRef<bool(std::size_t index, Content& content)> variant);

    // Skips one value, checking that it is well-formed.
    bool skip();
    // Skips one value and returns where it lies in the input.
    bool capture(Span& out);
    // Reads a captured value later, as held content: errors are placed where this reader
    // stands now.
    bool read_held(const Span& span, FunctionRef<bool(Reader&)> fn);

    // --- errors --------------------------------------------------------------------------
    // Sets `message` as the error, placed after the last character read.
    bool fail(std::string message);
    // Sets "invalid type: <the next value>, expected <expecting>" (consumes the value when it
    // is a scalar).
    bool fail_invalid_type(std::string_view expecting);
    bool failed() const noexcept { return shared_->error.has_value(); }
    const Error& error() const noexcept { return *shared_->error; }

    // --- whole-document helpers ----------------------------------------------------------
    // After the top value: only white space may follow ("trailing characters").
    bool finish();
    // True when this reader reads held content (errors placed at a fixed point; a record array
    // with too many elements is "invalid length N, expected K elements in sequence").
    bool holding() const noexcept { return held_; }

private:
    friend class Content;
    struct Shared {
        const char* base;
        std::size_t size;
        std::optional<Error> error;
    };
    Reader(Shared* shared, std::size_t pos, std::size_t end, std::size_t fixed_error_at) noexcept;

    void skip_ws() noexcept;
    bool at_end() const noexcept { return pos_ >= end_; }
    char cur() const noexcept { return shared_->base[pos_]; }
    bool fail_at(std::size_t offset, std::string message);
    bool fail_peek(std::string message) { return fail_at(pos_, std::move(message)); }
    bool fail_here(std::string message) { return fail_at(pos_ > 0 ? pos_ - 1 : 0, std::move(message)); }
    bool enter();
    void leave() noexcept { --depth_; }

    struct Number;
    bool parse_number(Number& out);
    bool parse_string(std::string_view& out, std::string& scratch);
    bool parse_literal(std::string_view word);
    bool describe_next(std::string& out);
    bool skip_value();

    bool obj_first(bool& has, std::string_view& key, std::string& scratch);
    bool obj_next(bool& has, std::string_view& key, std::string& scratch);
    bool obj_colon();
    bool arr_first(bool& has);
    bool arr_next(bool& has);
    bool record_array_end(std::size_t field_count, std::size_t read_so_far);
    bool read_field_value(const Field& f);

    Shared own_;
    Shared* shared_;
    std::size_t pos_;
    std::size_t end_;
    std::size_t depth_ = 0;
    bool held_ = false;
    std::size_t fixed_error_at_ = 0;
    std::size_t key_start_ = 0;  // offset of the opening quote of the last key read
};

// The content of a tagged choice after its tag: the object's other entries, or the array's
// other elements, each a span of the input.
class Content {
public:
    // Reads the variant's record from the held entries or elements.
    bool read_record(const Record& record, std::initializer_list<Field> fields) {
        return read_record(record, std::span<const Field>(fields.begin(), fields.size()));
    }
    bool read_record(const Record& record, std::span<const Field> fields);
    // A variant without fields: an object's other keys are ignored; an array must hold no more.
    bool read_unit();
    // True when the choice came as an array (tag first, then the fields).
    bool is_array() const noexcept { return array_; }

private:
    friend class Reader;
    struct Entry {
        Span key;        // the key's characters between the quotes, undecoded
        bool key_escaped;
        Span value;
    };
    Content(Reader& owner, std::size_t error_at, bool array) : owner_(owner), error_at_(error_at), array_(array) {}
    bool fail(std::string message);

    Reader& owner_;
    std::size_t error_at_;
    bool array_;
    std::vector<Entry> entries_;  // for an array: only `value` is used
};

// ---- value readers (the ADL hook `read_value(Reader&, T&)`) --------------------------------

template <class T>
constexpr std::string_view int_type_name() {
    if constexpr (std::is_signed_v<T>) {
        if constexpr (sizeof(T) == 1) return "i8";
        else if constexpr (sizeof(T) == 2) return "i16";
        else if constexpr (sizeof(T) == 4) return "i32";
        else return "i64";
    } else {
        if constexpr (sizeof(T) == 1) return "u8";
        else if constexpr (sizeof(T) == 2) return "u16";
        else if constexpr (sizeof(T) == 4) return "u32";
        else return "u64";
    }
}

inline bool read_value(Reader& r, std::string& out) { return r.read_string(out); }
inline bool read_value(Reader& r, bool& out) { return r.read_bool(out); }
inline bool read_value(Reader& r, float& out) { return r.read_f32(out); }

template <std::integral I>
    requires(!std::is_same_v<I, bool> && !std::is_same_v<I, char>)
bool read_value(Reader& r, I& out) {
    if constexpr (std::is_signed_v<I>) {
        std::int64_t v = 0;
        if (!r.read_i64(v, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), int_type_name<I>())) return false;
        out = static_cast<I>(v);
    } else {
        std::uint64_t v = 0;
        if (!r.read_u64(v, std::numeric_limits<I>::max(), int_type_name<I>())) return false;
        out = static_cast<I>(v);
    }
    return true;
}

template <class T>
bool read_value(Reader& r, std::optional<T>& out) {
    if (r.consume_null()) {
        out.reset();
        return true;
    }
    T value{};
    if (!read_value(r, value)) return false;
    out = std::move(value);
    return true;
}

template <class T>
bool read_value(Reader& r, std::vector<T>& out) {
    out.clear();
    return r.read_array("a sequence", [&out](Reader& er) {
        T value{};
        if (!read_value(er, value)) return false;
        out.push_back(std::move(value));
        return true;
    });
}

namespace detail {
template <class T>
bool read_into(Reader& r, void* dest) {
    return read_value(r, *static_cast<T*>(dest));
}
}  // namespace detail

// A record field whose value is read by `read_value(Reader&, T&)`; optional when T is a
// std::optional, required otherwise.
template <class T>
Field field(std::string_view name, T& dest) {
    return Field{name, is_optional<T>::value ? Presence::Optional : Presence::Required, &dest, &detail::read_into<T>};
}

// A field that may be missing (keeping `dest`'s initial value) and may be left out at the end
// of the array form.
template <class T>
Field field_or_default(std::string_view name, T& dest) {
    return Field{name, Presence::Defaulted, &dest, &detail::read_into<T>};
}

// A field read by a function of one's own, `bool Fn(Reader&, T&)`: for types that a reader
// cannot default-construct (read into a std::optional<T>) or that need a check of their own.
template <auto Fn, class T>
Field field_with(std::string_view name, Presence presence, T& dest) {
    return Field{name, presence, &dest, [](Reader& r, void* d) -> bool { return Fn(r, *static_cast<T*>(d)); }};
}

// Reads one whole document: the value, then only white space.
template <class T>
expected<T, Error> read(std::string_view text) {
    Reader r(text);
    T value{};
    if (!read_value(r, value) || !r.finish()) return unexpected(r.error());
    return value;
}

// The same with a reading function of one's own.
expected<void, Error> read_with(std::string_view text, FunctionRef<bool(Reader&)> fn);

inline std::string_view as_text(std::span<const std::uint8_t> bytes) noexcept {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// ---- writer ---------------------------------------------------------------------------------

// Appends compact JSON to `Buf` (std::string or std::vector<std::uint8_t>). Commas are placed
// automatically; the caller writes keys and values in order.
template <class Buf>
class BasicWriter {
public:
    explicit BasicWriter(Buf& out) noexcept : out_(out) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view k);
    void string(std::string_view s);
    void boolean(bool v);
    void integer(std::int64_t v);
    void uinteger(std::uint64_t v);
    void f32(float v);
    void null();
    // A value that is already compact JSON, written as it is.
    void raw(std::string_view json);

    template <class T>
    void field(std::string_view k, const T& v) {
        if constexpr (is_optional<T>::value) {
            if (!v) return;
            key(k);
            write_value(*this, *v);
        } else {
            key(k);
            write_value(*this, v);
        }
    }

    Buf& buffer() noexcept { return out_; }

private:
    void sep();
    void put(char c) { out_.push_back(static_cast<typename Buf::value_type>(c)); }
    void put(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }

    Buf& out_;
    bool comma_ = false;
};

using Writer = BasicWriter<std::string>;
using ByteWriter = BasicWriter<std::vector<std::uint8_t>>;

extern template class BasicWriter<std::string>;
extern template class BasicWriter<std::vector<std::uint8_t>>;

// ---- value writers (the ADL hook `write_value(BasicWriter<B>&, const T&)`) -----------------

template <class B>
void write_value(BasicWriter<B>& w, std::string_view v) { w.string(v); }
template <class B>
void write_value(BasicWriter<B>& w, const std::string& v) { w.string(v); }
template <class B>
void write_value(BasicWriter<B>& w, const char* v) { w.string(v); }
template <class B>
void write_value(BasicWriter<B>& w, bool v) { w.boolean(v); }
template <class B>
void write_value(BasicWriter<B>& w, float v) { w.f32(v); }
template <class B, std::integral I>
    requires(!std::is_same_v<I, bool> && !std::is_same_v<I, char>)
void write_value(BasicWriter<B>& w, I v) {
    if constexpr (std::is_signed_v<I>) w.integer(v);
    else w.uinteger(v);
}
template <class B, class T>
void write_value(BasicWriter<B>& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) write_value(w, e);
    w.end_array();
}

// The wire text of a 32-bit float (shortest round-trip digits; "null" when not finite).
std::string f32_text(float v);

// The escaped, quoted wire form of a text (invalid UTF-8 replaced by U+FFFD).
std::string string_text(std::string_view s);

}  // namespace ostrad::json
