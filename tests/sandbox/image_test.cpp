/*
 * Checks image reference parsing, the exact error texts, and how a reference is resolved against
 * an on-disk image cache. parse_image_ref splits input into registry, repository and a reference
 * that is either a tag or a decoded sha256 digest, and to_string gives its normalized text.
 * Refusals carry a kind plus a one-line message from fmt_image_error or to_string. resolve_image
 * takes a parsed reference, a cache root and a tier, and returns either a cached rootfs path or an
 * Unsupported error that asks for a registry pull.
 */
#include "sandbox/image.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace ostrad::sandbox {
namespace {

// 64 lowercase hex characters, the only digest length accepted. Its repeating pattern makes the
// decoded bytes predictable: each 8-byte run is 01 23 45 67 89 ab cd ef, so byte 0 is 0x01 and
// bytes 7 and 31 are both 0xef.
const std::string kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// registry and repository are checked apart from text_form, which is the to_string output: a bare
// name gains ":latest", and a digest replaces any tag.
struct GoodCase {
    std::string input;
    std::string registry;
    std::string repository;
    std::string text_form;
};

TEST(ParseImageRef, AcceptsAndNormalises) {
    const GoodCase cases[] = {
        {"alpine", "", "alpine", "alpine:latest"},
        {"alpine:3.19", "", "alpine", "alpine:3.19"},
        {"library/alpine", "", "library/alpine", "library/alpine:latest"},
        {"localhost/app", "localhost", "app", "localhost/app:latest"},
        {"localhost:5000/app:v1", "localhost:5000", "app", "localhost:5000/app:v1"},
        {"registry.example:5000/team/app:1.2_rc-3", "registry.example:5000", "team/app",
         "registry.example:5000/team/app:1.2_rc-3"},
        {"ghcr.io/a/b/c", "ghcr.io", "a/b/c", "ghcr.io/a/b/c:latest"},
        // A first component without "." or ":" is part of the repository.
        {"myhost/app", "", "myhost/app", "myhost/app:latest"},
        // A single component with "." is the repository, not a registry.
        {"my.app", "", "my.app", "my.app:latest"},
        {"my.app:tag", "", "my.app", "my.app:tag"},
        {"app@sha256:" + kHex, "", "app", "app@sha256:" + kHex},
        // A tag next to a digest is dropped unchecked, even an invalid one.
        {"app:v1@sha256:" + kHex, "", "app", "app@sha256:" + kHex},
        {"app:-bad!@sha256:" + kHex, "", "app", "app@sha256:" + kHex},
        {"r.io/app:v1@sha256:" + kHex, "r.io", "app", "r.io/app@sha256:" + kHex},
        {"app:" + std::string(128, 'a'), "", "app", "app:" + std::string(128, 'a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto r = parse_image_ref(c.input);
        // ASSERT stops this input at the first refusal, and SCOPED_TRACE names the input, so the
        // error text shown belongs to it.
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->registry, c.registry);
        EXPECT_EQ(r->repository, c.repository);
        EXPECT_EQ(r->to_string(), c.text_form);
    }
}

TEST(ParseImageRef, DecodesDigestBytes) {
    auto r = parse_image_ref("app@sha256:" + kHex);
    ASSERT_TRUE(r);
    // std::get throws if reference holds an ImageTag, so this line also checks that a digest input
    // yields the ImageDigest alternative.
    const auto& d = std::get<ImageDigest>(r->reference);
    EXPECT_EQ(d.sha256[0], 0x01);
    EXPECT_EQ(d.sha256[7], 0xef);
    EXPECT_EQ(d.sha256[31], 0xef);
    auto t = parse_image_ref("app");
    ASSERT_TRUE(t);
    // The default tag is stored in the parsed value itself, not only added by to_string.
    EXPECT_EQ(std::get<ImageTag>(t->reference).name, "latest");
}

// kind and message are checked separately, so a right text under a wrong kind still fails.
struct BadCase {
    std::string input;
    ImageError::Kind kind;
    std::string message;  // the one-line form
};

TEST(ParseImageRef, RefusesWithExactTexts) {
    using K = ImageError::Kind;
    // upper swaps the 'a' at index 10 for 'A'; nonhex puts 'g' at index 5, which the expected
    // message reports as position 5.
    std::string upper = kHex;
    upper[10] = 'A';
    std::string nonhex = kHex;
    nonhex[5] = 'g';
    // "a/b:c/d" and "r.io/app:v/1" have the same shape but fail differently: the first has no
    // registry component, so its ':' is refused inside the repository path, while in the second
    // the text after ':' is read as a tag.
    const BadCase cases[] = {
        {"", K::InvalidReference, "invalid image reference: empty reference"},
        {"@sha256:" + kHex, K::InvalidReference,
         "invalid image reference: missing repository before @digest"},
        {"app@" + kHex, K::InvalidDigest, "invalid digest: missing algo separator: " + kHex},
        {"app@sha512:" + kHex, K::InvalidDigest,
         "invalid digest: unsupported digest algorithm \"sha512\" (only sha256)"},
        {"app@sha256:" + kHex.substr(1), K::InvalidDigest,
         "invalid digest: expected 64 hex chars, got 63"},
        {"app@sha256:" + upper, K::InvalidDigest, "invalid digest: digest hex must be lowercase"},
        {"app@sha256:" + nonhex, K::InvalidDigest,
         "invalid digest: non-hex digest: Invalid character 'g' at position 5"},
        // The digest is checked before the name: a bad name with a bad digest reports the digest.
        {"@sha256:x", K::InvalidDigest, "invalid digest: expected 64 hex chars, got 1"},
        {":tag", K::InvalidReference, "invalid image reference: empty repository"},
        {"localhost/", K::InvalidReference, "invalid image reference: empty repository"},
        {"localhost/:tag", K::InvalidReference, "invalid image reference: empty repository"},
        {"a/b:c/d", K::InvalidReference,
         "invalid image reference: unexpected ':' in repository path: a/b:c/d"},
        {"r.io/app:v/1", K::InvalidReference,
         "invalid image reference: illegal character in tag \"v/1\""},
        {"a:b/c", K::InvalidReference, "invalid image reference: illegal registry port \"b\""},
        {"/app", K::InvalidReference,
         "invalid image reference: repository has leading/trailing '/': /app"},
        {"app/", K::InvalidReference,
         "invalid image reference: repository has leading/trailing '/': app/"},
        {"a//b", K::InvalidReference, "invalid image reference: empty path segment in repository: a//b"},
        {"team/App", K::InvalidReference,
         "invalid image reference: illegal character in repository segment \"App\""},
        {" x", K::InvalidReference,
         "invalid image reference: illegal character in repository segment \" x\""},
        {":5000/app", K::InvalidReference, "invalid image reference: empty registry host"},
        {"bad_host.io/app", K::InvalidReference,
         "invalid image reference: illegal character in registry host \"bad_host.io\""},
        {"localhost:50a0/app", K::InvalidReference,
         "invalid image reference: illegal registry port \"50a0\""},
        {"localhost:/app", K::InvalidReference, "invalid image reference: illegal registry port \"\""},
        {"app:", K::InvalidReference, "invalid image reference: tag length out of range: \"\""},
        {"app:" + std::string(129, 'a'), K::InvalidReference,
         "invalid image reference: tag length out of range: \"" + std::string(129, 'a') + "\""},
        {"app:-x", K::InvalidReference,
         "invalid image reference: tag must not start with '.' or '-': \"-x\""},
        {"app:.x", K::InvalidReference,
         "invalid image reference: tag must not start with '.' or '-': \".x\""},
        {"app:v$1", K::InvalidReference, "invalid image reference: illegal character in tag \"v$1\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto r = parse_image_ref(c.input);
        // The streamed text is only built when the assertion fails, that is when r holds a value,
        // so dereferencing r here is sound.
        ASSERT_FALSE(r) << r->to_string();
        EXPECT_EQ(r.error().kind(), c.kind);
        EXPECT_EQ(fmt_image_error(r.error()), c.message);
    }
}

TEST(ImageError, OneLineForms) {
    EXPECT_EQ(ImageError::malformed_manifest("m").to_string(), "malformed manifest: m");
    EXPECT_EQ(ImageError::digest_mismatch("a", "b").to_string(), "digest mismatch: expected a, got b");
    EXPECT_EQ(ImageError::blob_too_large(42).to_string(), "blob exceeds declared size 42 bytes");
    EXPECT_EQ(ImageError::unsafe_tar_path("../x").to_string(), "unsafe tar entry path: ../x");
    EXPECT_EQ(ImageError::registry("r").to_string(), "registry error: r");
    // errno 2 yields the strerror text followed by "(os error 2)", the same format that
    // SandboxError::io uses.
    EXPECT_EQ(ImageError::io(OsError::from_errno(2)).to_string(),
              "io error: No such file or directory (os error 2)");
    EXPECT_EQ(ImageError::pull_unavailable("p").to_string(),
              "image acquisition needs a Linux host with the registry-pull feature: p");
}

// dir_ is initialized from temp_, so temp_ must stay declared first; members are constructed in
// declaration order.
class ResolveImage : public ::testing::Test {
protected:
    ostrad::testing::TempDir temp_;
    std::filesystem::path dir_ = temp_.path();
};

TEST_F(ResolveImage, DigestInCacheResolvesOnTiersBelowTwo) {
    // The cache layout is <root>/images/rootfs/<64-hex digest>; the lookup key is only the
    // digest's hex.
    auto rootfs = dir_ / "images" / "rootfs" / kHex;
    std::filesystem::create_directories(rootfs);
    // The registry and the v1 tag next to the digest play no part in the lookup, because the tag
    // is dropped during parsing.
    auto ref = parse_image_ref("r.io/team/app:v1@sha256:" + kHex);
    ASSERT_TRUE(ref);
    for (std::uint8_t tier : {0, 1}) {
        auto label = resolve_image(*ref, dir_, tier);
        ASSERT_TRUE(label) << label.error().to_string();
        // The label is the rootfs directory's path as a string, the same for tier 0 and tier 1.
        EXPECT_EQ(*label, rootfs.string());
    }
    // A symbolic link to a directory counts as the directory.
    std::string other(64, 'b');
    // A link named with 64 'b's points at the real directory, so a digest resolves through the
    // link.
    std::filesystem::create_directory_symlink(rootfs, dir_ / "images" / "rootfs" / other);
    auto linked = parse_image_ref("app@sha256:" + other);
    ASSERT_TRUE(linked);
    EXPECT_TRUE(resolve_image(*linked, dir_, 1));
}

TEST_F(ResolveImage, EverythingElseNeedsARegistryPull) {
    // The text names the repository only, not the registry, tag or digest, which is why one string
    // fits all five refs below: each has repository team/app.
    const std::string pull =
        "operation not supported on this platform/backend: registry pull for team/app needs a "
        "Linux host with the `registry-pull` feature (behavior-tested on Lima, PLAN §8.3)";
    std::filesystem::create_directories(dir_ / "images" / "rootfs" / kHex);
    // Tier 2 never uses the cache; a tag always fails; a digest not in the cache fails; a regular
    // file where the directory should be does not count.
    auto by_digest = parse_image_ref("r.io/team/app@sha256:" + kHex);
    auto by_tag = parse_image_ref("r.io/team/app:v1");
    std::string missing(64, 'c');
    auto absent = parse_image_ref("team/app@sha256:" + missing);
    std::string file(64, 'd');
    { std::FILE* f = std::fopen((dir_ / "images" / "rootfs" / file).c_str(), "w"); std::fclose(f); }
    auto not_dir = parse_image_ref("team/app@sha256:" + file);
    ASSERT_TRUE(by_digest && by_tag && absent && not_dir);

    // Pointers into the expected values avoid copying the refs; the tier is cast because
    // resolve_image takes a uint8_t.
    for (auto [ref, tier] : {std::pair{&*by_digest, 2}, {&*by_tag, 1}, {&*by_tag, 0},
                             {&*absent, 1}, {&*not_dir, 1}}) {
        auto r = resolve_image(*ref, dir_, static_cast<std::uint8_t>(tier));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), SandboxError::Kind::Unsupported);
        EXPECT_EQ(r.error().to_string(), pull);
    }
}

}  // namespace
}  // namespace ostrad::sandbox
