// The daemon's Ed25519 identity and its key file.
//
// The key file is a PKCS#8 OneAsymmetricKey of version 2 (the seed and the public key) in PEM
// under the label "PRIVATE KEY", mode 0600. We read and write that document ourselves: OpenSSL
// 3.0 refuses version 2. Every buffer that holds the seed, the DER or the PEM text is wiped
// before it is released. An Identity has no printable form on purpose.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/errors.hpp"
#include "common/expected.hpp"
#include "common/secret.hpp"

namespace ostrad {

inline constexpr std::size_t ED25519_SEED_LEN = 32;
inline constexpr std::size_t ED25519_PUBLIC_KEY_LEN = 32;
inline constexpr std::size_t ED25519_SIGNATURE_LEN = 64;

using PublicKey = std::array<std::uint8_t, ED25519_PUBLIC_KEY_LEN>;
using Signature = std::array<std::uint8_t, ED25519_SIGNATURE_LEN>;

class IdentityError {
public:
    enum class Kind { KeyGeneration, Io, Encoding, PermissionsTooOpen, SignatureVerification };

    static IdentityError key_generation();
    static IdentityError io(OsError err);
    static IdentityError encoding(std::string message);
    static IdentityError permissions_too_open(std::uint32_t mode_bits);
    static IdentityError signature_verification();

    Kind kind() const noexcept { return kind_; }
    // Io: the OS error's text; Encoding: the decoder's or encoder's message.
    const std::string& detail() const noexcept { return text_; }
    int os_code() const noexcept { return os_code_; }
    // PermissionsTooOpen: the file's mode & 0777.
    std::uint32_t mode_bits() const noexcept { return mode_bits_; }

    std::string to_string() const;

private:
    IdentityError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
    int os_code_ = 0;
    std::uint32_t mode_bits_ = 0;
};

class Identity {
public:
    // A fresh key from the operating system's random source.
    static expected<Identity, IdentityError> generate();
    // Reads a key file: refused when its mode has any bit of 0177 (checked on the opened file).
    static expected<Identity, IdentityError> load(const std::filesystem::path& path);
    // The key pair of a known seed (test vectors, fixed dev keys).
    static Identity from_seed(std::span<const std::uint8_t, ED25519_SEED_LEN> seed);

    // Writes the key file (creating missing parent directories) with mode 0600; an existing file
    // whose mode has any bit of 0177 is refused and left untouched.
    expected<void, IdentityError> save(const std::filesystem::path& path) const;

    // Pure Ed25519 (RFC 8032), deterministic.
    Signature sign(std::span<const std::uint8_t> message) const;
    Signature sign(std::string_view message) const {
        return sign(std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
    }

    const PublicKey& public_key() const noexcept { return public_key_; }

    // True when `signature` is a valid Ed25519 signature of `message` under `public_key`. Any
    // malformed input (wrong lengths, a public key that is not a curve point) gives false.
    static bool verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                       std::span<const std::uint8_t> signature);

    // The 83-byte version-2 DER document and its PEM text (exposed for tests; wiped buffers).
    SecretBytes to_pkcs8_der() const;
    SecretBytes to_pem() const;
    // Decodes a PEM key document (version 1 or 2) without touching any file.
    static expected<Identity, IdentityError> from_pem(std::string_view pem);

private:
    Identity() = default;

    SecretBytes seed_;
    PublicKey public_key_{};
};

// SHA-256 of the 32 public-key bytes as 64 lower-case hex digits.
std::string key_fingerprint(const Identity& identity);
std::string key_fingerprint(const PublicKey& public_key);

// Wrappers that turn an IdentityError into DaemonError::Other for the commands.
DaemonError generate_identity_context(const IdentityError& err);  // "generate identity: {}"
DaemonError load_identity_context(const IdentityError& err);      // "load identity: {}"
DaemonError save_identity_context(const IdentityError& err);      // "save identity: {}"

}  // namespace ostrad
