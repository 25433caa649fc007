/*
 * Parses and validates container image references of the form registry/repository:tag@sha256:hex,
 * where the registry, tag and digest are optional. It also renders references back to text,
 * formats image errors and looks up a cached root filesystem for a reference. parse_image_ref
 * drives the parsing: it splits off and decodes the digest first, then decides whether the first
 * path component is a registry, splits the tag at the last ':' and runs check_repository,
 * check_registry and validate_tag on the parts. A digest wins over a tag, and a reference with
 * neither gets the tag "latest".
 */
#include "sandbox/image.hpp"

#include <optional>
#include <system_error>

#include "common/text.hpp"

namespace ostrad::sandbox {

namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

// Gives the value 0-15 of one hex digit in either case, or -1 for any other byte.
int hex_value(unsigned char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Lowercase ASCII letters and digits; repository segments allow only these plus '.', '_' and '-'.
bool is_lower_alnum(unsigned char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool is_alnum(unsigned char c) noexcept {
    return is_lower_alnum(c) || (c >= 'A' && c <= 'Z');
}

ImageError bad_ref(std::string text) { return ImageError::invalid_reference(std::move(text)); }
ImageError bad_digest(std::string text) { return ImageError::invalid_digest(std::move(text)); }

// Checks the part after "@" and decodes its 32 bytes.
expected<ImageDigest, ImageError> parse_digest(std::string_view g) {
    // The algorithm name ends at the first ':', so everything after it must be the whole 64-digit
    // hex.
    auto colon = g.find(':');
    if (colon == std::string_view::npos) {
        return unexpected(bad_digest("missing algo separator: " + std::string(g)));
    }
    std::string_view algo = g.substr(0, colon);
    std::string_view hex = g.substr(colon + 1);
    if (algo != "sha256") {
        return unexpected(
            bad_digest("unsupported digest algorithm " + debug_quote(algo) + " (only sha256)"));
    }
    // 64 hex digits encode the 32 bytes of a SHA-256 digest; the length is checked before any
    // character is.
    if (hex.size() != 64) {
        return unexpected(
            bad_digest("expected 64 hex chars, got " + std::to_string(hex.size())));
    }
    // Uppercase is refused in a pass of its own before decoding, so a digest with an uppercase
    // letter anywhere reports that error even when a non-hex byte comes earlier.
    for (unsigned char c : hex) {
        if (c >= 'A' && c <= 'Z') return unexpected(bad_digest("digest hex must be lowercase"));
    }
    ImageDigest d;
    for (std::size_t i = 0; i < hex.size(); ++i) {
        int v = hex_value(static_cast<unsigned char>(hex[i]));
        if (v < 0) {
            // The offending byte is shown as the character of the same number, as the hex
            // decoder of the reference format reports it.
            return unexpected(bad_digest(
                "non-hex digest: Invalid character " +
                debug_quote_char(static_cast<char32_t>(static_cast<unsigned char>(hex[i]))) +
                " at position " + std::to_string(i)));
        }
        // Two digits fill one byte: the even digit sets the high nibble, overwriting whatever the
        // byte held, and the odd one ORs in the low nibble; e.g. "a5" gives 0xa0, then 0xa5.
        auto& byte = d.sha256[i / 2];
        byte = static_cast<std::uint8_t>(i % 2 == 0 ? v << 4 : byte | v);
    }
    return d;
}

expected<void, ImageError> check_repository(std::string_view p) {
    // Its only caller passes a non-empty repository, so front and back exist here.
    if (p.front() == '/' || p.back() == '/') {
        return unexpected(bad_ref("repository has leading/trailing '/': " + std::string(p)));
    }
    std::size_t start = 0;
    // Walks the '/'-separated segments; e.g. "library/ubuntu" checks "library", then "ubuntu", and
    // returns after the segment with no '/' after it. A doubled '/' yields an empty segment and
    // fails.
    for (;;) {
        auto slash = p.find('/', start);
        std::string_view seg =
            p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (seg.empty()) {
            return unexpected(bad_ref("empty path segment in repository: " + std::string(p)));
        }
        for (unsigned char c : seg) {
            if (!is_lower_alnum(c) && c != '.' && c != '_' && c != '-') {
                return unexpected(
                    bad_ref("illegal character in repository segment " + debug_quote(seg)));
            }
        }
        if (slash == std::string_view::npos) return {};
        start = slash + 1;
    }
}

expected<void, ImageError> check_registry(std::string_view registry) {
    // A registry is a host with an optional ":port"; the host ends at the first ':'.
    auto colon = registry.find(':');
    std::string_view host = registry.substr(0, colon);
    if (host.empty()) return unexpected(bad_ref("empty registry host"));
    for (unsigned char c : host) {
        if (!is_alnum(c) && c != '.' && c != '-') {
            return unexpected(bad_ref("illegal character in registry host " + debug_quote(host)));
        }
    }
    if (colon != std::string_view::npos) {
        std::string_view port = registry.substr(colon + 1);
        // The port must be one or more ASCII digits, so "localhost:" fails; its numeric range is
        // not checked.
        bool ok = !port.empty();
        for (unsigned char c : port) ok = ok && c >= '0' && c <= '9';
        if (!ok) return unexpected(bad_ref("illegal registry port " + debug_quote(port)));
    }
    return {};
}

}  // namespace

// Two lowercase hex digits per byte, high nibble first, so the 32 bytes give the 64 characters
// reserved.
std::string ImageDigest::hex() const {
    std::string out;
    out.reserve(64);
    for (std::uint8_t b : sha256) {
        out.push_back(kHexDigits[b >> 4]);
        out.push_back(kHexDigits[b & 0x0f]);
    }
    return out;
}

// Rebuilds the text: "registry/" when there is a registry, the repository, then ":tag" or
// "@sha256:" with the digest's lowercase hex; e.g. registry "localhost:5000", repository "app" and
// tag "v1" give "localhost:5000/app:v1".
std::string ImageRef::to_string() const {
    std::string out;
    if (!registry.empty()) {
        out += registry;
        out += '/';
    }
    out += repository;
    if (const auto* tag = std::get_if<ImageTag>(&reference)) {
        out += ':';
        out += tag->name;
    } else {
        out += "@sha256:";
        out += std::get<ImageDigest>(reference).hex();
    }
    return out;
}

// The expected value is kept as the text and the actual one as the second text, which to_string
// shows as "expected X, got Y".
ImageError ImageError::digest_mismatch(std::string expected, std::string actual) {
    return ImageError(Kind::DigestMismatch, std::move(expected), std::move(actual));
}

// Keeps the declared size both as a number and, in decimal, as the text that to_string puts into
// its message.
ImageError ImageError::blob_too_large(std::uint64_t declared) {
    ImageError e(Kind::BlobTooLarge, std::to_string(declared));
    e.size_ = declared;
    return e;
}

ImageError ImageError::io(OsError err) {
    ImageError e(Kind::Io, std::move(err.text));
    e.os_code_ = err.code;
    return e;
}

std::string ImageError::to_string() const {
    switch (kind_) {
        case Kind::InvalidReference: return "invalid image reference: " + text_;
        case Kind::InvalidDigest: return "invalid digest: " + text_;
        case Kind::MalformedManifest: return "malformed manifest: " + text_;
        case Kind::DigestMismatch: return "digest mismatch: expected " + text_ + ", got " + second_;
        case Kind::BlobTooLarge: return "blob exceeds declared size " + text_ + " bytes";
        case Kind::UnsafeTarPath: return "unsafe tar entry path: " + text_;
        case Kind::Registry: return "registry error: " + text_;
        case Kind::Io: return "io error: " + text_;
        case Kind::PullUnavailable:
            return "image acquisition needs a Linux host with the registry-pull feature: " + text_;
    }
    // A value outside the enumerators renders as empty.
    return {};
}

std::string fmt_image_error(const ImageError& err) { return err.to_string(); }

// A tag is 1 to 128 letters, digits, '.', '_' and '-', starting with anything but '.' or '-'; the
// length check comes first, so an empty tag never reaches front().
expected<void, ImageError> validate_tag(std::string_view tag) {
    if (tag.empty() || tag.size() > 128) {
        return unexpected(bad_ref("tag length out of range: " + debug_quote(tag)));
    }
    if (tag.front() == '.' || tag.front() == '-') {
        return unexpected(bad_ref("tag must not start with '.' or '-': " + debug_quote(tag)));
    }
    for (unsigned char c : tag) {
        if (!is_alnum(c) && c != '.' && c != '_' && c != '-') {
            return unexpected(bad_ref("illegal character in tag " + debug_quote(tag)));
        }
    }
    return {};
}

expected<ImageRef, ImageError> parse_image_ref(std::string_view s) {
    if (s.empty()) return unexpected(bad_ref("empty reference"));

    // The digest is checked before anything in front of the "@" is looked at.
    std::string_view name = s;
    std::optional<ImageDigest> digest;
    // The text after the first '@' must be a digest; any later '@' lands in the digest's text and
    // fails its checks.
    if (auto at = s.find('@'); at != std::string_view::npos) {
        name = s.substr(0, at);
        auto d = parse_digest(s.substr(at + 1));
        if (!d) return unexpected(std::move(d).error());
        digest = *d;
    }
    // A digest with nothing in front of its '@' is refused here.
    if (name.empty()) return unexpected(bad_ref("missing repository before @digest"));

    // A first component is a registry only when it looks like a host: "localhost", or a name
    // with a "." or a ":" (port).
    std::string_view registry;
    std::string_view rest = name;
    // E.g. "localhost:5000/app:v1" has the registry "localhost:5000" and the rest "app:v1", while
    // "library/ubuntu" has no registry, since "library" has no '.' or ':' and is not "localhost".
    if (auto slash = name.find('/'); slash != std::string_view::npos) {
        std::string_view first = name.substr(0, slash);
        if (!first.empty() && (first == "localhost" || first.find('.') != std::string_view::npos ||
                               first.find(':') != std::string_view::npos)) {
            registry = first;
            rest = name.substr(slash + 1);
        }
    }

    std::string_view repository = rest;
    std::optional<std::string_view> tag;
    // The tag starts after the last ':' of the rest, so a registry's port has already been split
    // off; e.g. "app:v1" gives repository "app" and tag "v1".
    if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
        if (colon == 0) return unexpected(bad_ref("empty repository"));
        std::string_view before = rest.substr(0, colon);
        auto last_slash = rest.rfind('/');
        // A ':' inside the path with a '/' after it, as in "a/b:c/d", is refused; where the part
        // before the ':' has no '/', as in "ab:c/d", this check passes with the tag "c/d".
        if (before.find('/') != std::string_view::npos && last_slash != std::string_view::npos &&
            last_slash > colon) {
            return unexpected(bad_ref("unexpected ':' in repository path: " + std::string(rest)));
        }
        repository = before;
        tag = rest.substr(colon + 1);
    } else if (rest.empty()) {
        return unexpected(bad_ref("empty repository"));
    }

    // The repository is checked before the registry and the tag, so its error is the one reported
    // when several parts are bad.
    if (auto r = check_repository(repository); !r) return unexpected(std::move(r).error());
    if (!registry.empty()) {
        if (auto r = check_registry(registry); !r) return unexpected(std::move(r).error());
    }

    ImageRef ref;
    ref.registry = std::string(registry);
    ref.repository = std::string(repository);
    if (digest) {
        ref.reference = *digest;  // a tag next to a digest is dropped unchecked
    } else if (tag) {
        if (auto r = validate_tag(*tag); !r) return unexpected(std::move(r).error());
        ref.reference = ImageTag{std::string(*tag)};
    } else {
        // Neither a digest nor a tag: the tag defaults to "latest".
        ref.reference = ImageTag{"latest"};
    }
    return ref;
}

expected<std::string, SandboxError> resolve_image(const ImageRef& ref,
                                                  const std::filesystem::path& data_dir,
                                                  std::uint8_t tier) {
    const auto* digest = std::get_if<ImageDigest>(&ref.reference);
    // Only a digest reference, and only for a tier other than 2, can be found locally; a tag
    // reference always ends in Unsupported.
    if (digest && tier != 2) {
        // Built from the decoded bytes, so the path can only ever be 64 hex digits deep in the
        // cache, whatever the request's text held.
        std::filesystem::path candidate = data_dir / "images" / "rootfs" / digest->hex();
        // Errors of the directory check go into ec, so a cache path that cannot be inspected
        // counts as absent and falls through to Unsupported.
        std::error_code ec;
        if (std::filesystem::is_directory(candidate, ec)) return utf8_lossy(candidate.native());
    }
    return unexpected(SandboxError::unsupported(
        "registry pull for " + ref.repository +
        " needs a Linux host with the `registry-pull` feature (behavior-tested on Lima, PLAN §8.3)"));
}

}  // namespace ostrad::sandbox
