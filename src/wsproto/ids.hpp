// The identifiers that enrollment and the relay assign to a host: `DaemonId` (a UUID) and `OrgId`
// (a non-blank text), plus the generic `Uuid` that workspace ids use too.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "common/json.hpp"

namespace ostrad::wsproto {

// A UUID: 16 bytes, compared byte for byte. It travels as 36 lower-case hyphenated characters.
class Uuid {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    constexpr Uuid() noexcept = default;  // the nil UUID
    constexpr explicit Uuid(const Bytes& bytes) noexcept : bytes_(bytes) {}

    // Parses any of the four accepted forms, hex digits in either case:
    //   32 bare digits, the hyphenated 8-4-4-4-12 form (36 characters), that form between braces
    //   (38), or "urn:uuid:" followed by the hyphenated form (45).
    // On failure the result is the parser's reason (shown after "UUID parsing failed: ").
    static expected<Uuid, std::string> parse(std::string_view text);

    // A random version-4 UUID from the operating system's random source. Aborts the process only
    // if the random source itself fails, which leaves nothing sensible to do.
    static Uuid new_v4();

    const Bytes& bytes() const noexcept { return bytes_; }
    bool is_nil() const noexcept;

    // The 36-character lower-case hyphenated form.
    std::string to_string() const;
    // Writes the 36-character form into `out` (no terminator).
    void write_to(char (&out)[36]) const noexcept;

    friend constexpr bool operator==(const Uuid&, const Uuid&) = default;
    // Byte order. Written out: libc++ before 17 gives std::array no operator<=>, so a defaulted
    // one would be deleted there.
    friend constexpr std::strong_ordering operator<=>(const Uuid& a, const Uuid& b) noexcept {
        for (std::size_t i = 0; i < a.bytes_.size(); ++i) {
            if (a.bytes_[i] != b.bytes_[i]) return a.bytes_[i] <=> b.bytes_[i];
        }
        return std::strong_ordering::equal;
    }

private:
    Bytes bytes_{};
};

// The daemon's identity as the control plane assigned it.
class DaemonId {
public:
    constexpr DaemonId() noexcept = default;
    constexpr explicit DaemonId(const Uuid& uuid) noexcept : uuid_(uuid) {}

    const Uuid& uuid() const noexcept { return uuid_; }
    // The 36-character form (its wire form and the display form).
    std::string to_string() const { return uuid_.to_string(); }
    // Log form: DaemonId(xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx).
    std::string debug_form() const;
    // Multi-line log form: "DaemonId(\n    <uuid>,\n)".
    std::string debug_form_alt() const;

    friend constexpr auto operator<=>(const DaemonId&, const DaemonId&) = default;

private:
    Uuid uuid_;
};

// The error of `OrgId::make`; one variant.
class IdError {
public:
    enum class Kind { InvalidIdentifier };

    static IdError invalid_identifier(std::string message) { return IdError(std::move(message)); }

    Kind kind() const noexcept { return Kind::InvalidIdentifier; }
    const std::string& message() const noexcept { return message_; }
    // "invalid identifier: {message}"
    std::string to_string() const;
    // InvalidIdentifier("{message}")
    std::string debug_form() const;

private:
    explicit IdError(std::string message) : message_(std::move(message)) {}
    std::string message_;
};

// The organisation that owns the host. Never empty once surrounding Unicode white space is
// ignored; the text itself is kept exactly as given.
class OrgId {
public:
    // The only way to build an OrgId (the wire's `OrgId::new`): refuses an empty or blank text
    // with InvalidIdentifier "empty org id".
    static expected<OrgId, IdError> make(std::string text);

    const std::string& as_str() const noexcept { return text_; }
    // Log form: OrgId("text") with quotes, backslashes and control characters escaped.
    std::string debug_form() const;

    friend bool operator==(const OrgId&, const OrgId&) = default;
    friend auto operator<=>(const OrgId&, const OrgId&) = default;

private:
    explicit OrgId(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// Log form of an optional OrgId: None, or Some(OrgId("text")).
std::string debug_form(const std::optional<OrgId>& org);

// ---- wire JSON hooks (found by ADL from json::field / json::read) ---------------------------

// A UUID in any of the four forms; "UUID parsing failed: {reason}" for other texts, and the
// invalid-type message with "a formatted UUID string" for other values.
bool read_value(json::Reader& r, Uuid& out);
bool read_value(json::Reader& r, DaemonId& out);
// An OrgId has no empty state, so it is read into an optional. `read_org_id` is the required
// form (null refused; use it with json::field_with<read_org_id>(name, Presence::Required, opt));
// the read_value overload serves optional fields (missing or null: absent). Both pass the text
// through OrgId::make, failing with "invalid identifier: empty org id".
bool read_org_id(json::Reader& r, std::optional<OrgId>& out);
bool read_value(json::Reader& r, std::optional<OrgId>& out);

template <class B>
void write_value(json::BasicWriter<B>& w, const Uuid& u) {
    char buf[36];
    u.write_to(buf);
    w.string(std::string_view(buf, sizeof buf));
}
template <class B>
void write_value(json::BasicWriter<B>& w, const DaemonId& id) {
    write_value(w, id.uuid());
}
template <class B>
void write_value(json::BasicWriter<B>& w, const OrgId& org) {
    w.string(org.as_str());
}

}  // namespace ostrad::wsproto

template <>
struct std::hash<ostrad::wsproto::Uuid> {
    std::size_t operator()(const ostrad::wsproto::Uuid& u) const noexcept;
};
