// Image references: the container-style text an open request may name ("registry:port/repo:tag" or
// "repo@sha256:<hex>"), its parsed form, and how a parsed reference becomes a sandbox's image label.
//
// There is no registry client: the process backend only parses a reference and uses its text form
// as the label; other tiers take an unpacked image from the read-only cache
// `data_dir`/images/rootfs/<hex digest>.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "common/errors.hpp"
#include "common/expected.hpp"
#include "sandbox/error.hpp"

namespace ostrad::sandbox {

struct ImageTag {
    std::string name;
    friend bool operator==(const ImageTag&, const ImageTag&) = default;
};

struct ImageDigest {
    std::array<std::uint8_t, 32> sha256{};
    // The 64 lower-case hex digits.
    std::string hex() const;
    friend bool operator==(const ImageDigest&, const ImageDigest&) = default;
};

struct ImageRef {
    std::string registry;    // host with optional ":port", as written; empty when none
    std::string repository;  // one or more segments joined by "/"
    std::variant<ImageTag, ImageDigest> reference;

    // The text form: "[registry/]repository:tag" or "[registry/]repository@sha256:<hex>".
    std::string to_string() const;
    friend bool operator==(const ImageRef&, const ImageRef&) = default;
};

class ImageError {
public:
    enum class Kind : std::uint8_t {
        InvalidReference,
        InvalidDigest,
        MalformedManifest,
        DigestMismatch,
        BlobTooLarge,
        UnsafeTarPath,
        Registry,
        Io,
        PullUnavailable,
    };

    static ImageError invalid_reference(std::string text) { return {Kind::InvalidReference, std::move(text)}; }
    static ImageError invalid_digest(std::string text) { return {Kind::InvalidDigest, std::move(text)}; }
    static ImageError malformed_manifest(std::string text) { return {Kind::MalformedManifest, std::move(text)}; }
    static ImageError digest_mismatch(std::string expected, std::string actual);
    static ImageError blob_too_large(std::uint64_t declared);
    static ImageError unsafe_tar_path(std::string text) { return {Kind::UnsafeTarPath, std::move(text)}; }
    static ImageError registry(std::string text) { return {Kind::Registry, std::move(text)}; }
    static ImageError io(OsError err);
    static ImageError pull_unavailable(std::string text) { return {Kind::PullUnavailable, std::move(text)}; }

    Kind kind() const noexcept { return kind_; }
    // The payload text (for DigestMismatch the expected digest; for BlobTooLarge the size; for Io
    // the OS error's text).
    const std::string& text() const noexcept { return text_; }
    // The one-line form, e.g. "invalid image reference: empty reference".
    std::string to_string() const;

private:
    ImageError(Kind kind, std::string text, std::string second = {})
        : kind_(kind), text_(std::move(text)), second_(std::move(second)) {}

    Kind kind_;
    std::string text_;
    std::string second_;  // DigestMismatch: the actual digest
    std::uint64_t size_ = 0;
    int os_code_ = 0;
};

// The one-line form of an ImageError.
std::string fmt_image_error(const ImageError& err);

// Checks and takes apart a reference text exactly as received (no trimming). Fails with
// InvalidReference or InvalidDigest.
expected<ImageRef, ImageError> parse_image_ref(std::string_view text);

// A tag: 1 to 128 bytes of [A-Za-z0-9._-], not starting with '.' or '-'.
expected<void, ImageError> validate_tag(std::string_view tag);

// The image label of a sandbox on a backend of `tier`: the cached rootfs directory of a digest
// reference (tiers other than 2), else Unsupported with the registry-pull text.
expected<std::string, SandboxError> resolve_image(const ImageRef& ref,
                                                  const std::filesystem::path& data_dir,
                                                  std::uint8_t tier);

}  // namespace ostrad::sandbox
