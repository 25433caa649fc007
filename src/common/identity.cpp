#include "common/identity.hpp"

#include "common/platform.hpp"
#include "common/text.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrad {

// ---------------------------------------------------------------------------------------------
// IdentityError

IdentityError IdentityError::key_generation() { return {Kind::KeyGeneration, {}}; }
IdentityError IdentityError::io(OsError err) {
    IdentityError e{Kind::Io, std::move(err.text)};
    e.os_code_ = err.code;
    return e;
}
IdentityError IdentityError::encoding(std::string message) { return {Kind::Encoding, std::move(message)}; }
IdentityError IdentityError::permissions_too_open(std::uint32_t mode_bits) {
    IdentityError e{Kind::PermissionsTooOpen, {}};
    e.mode_bits_ = mode_bits;
    return e;
}
IdentityError IdentityError::signature_verification() { return {Kind::SignatureVerification, {}}; }

std::string IdentityError::to_string() const {
    switch (kind_) {
        case Kind::KeyGeneration: return "key generation failed";
        case Kind::Io: return "io error: " + text_;
        case Kind::Encoding: return "key encode/decode error: " + text_;
        case Kind::PermissionsTooOpen: {
            char octal[16];
            std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(mode_bits_));
            return std::string("key file permissions too open (want 0600): ") + octal;
        }
        case Kind::SignatureVerification: return "signature verification failed";
    }
    return text_;
}

DaemonError generate_identity_context(const IdentityError& err) {
    return DaemonError::other("generate identity: " + err.to_string());
}
DaemonError load_identity_context(const IdentityError& err) {
    return DaemonError::other("load identity: " + err.to_string());
}
DaemonError save_identity_context(const IdentityError& err) {
    return DaemonError::other("save identity: " + err.to_string());
}

namespace {

constexpr std::string_view kPemLabel = "PRIVATE KEY";
constexpr std::string_view kPemBegin = "-----BEGIN PRIVATE KEY-----";
constexpr std::string_view kPemEnd = "-----END PRIVATE KEY-----";
constexpr std::size_t kPemLineLen = 64;
constexpr std::uint32_t kTooOpenBits = 0177;

// The fixed parts of the version-2 document: header up to the seed, then the public key's header.
constexpr std::uint8_t kDerHead[] = {0x30, 0x51, 0x02, 0x01, 0x01, 0x30, 0x05, 0x06, 0x03, 0x2B,
                                     0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr std::uint8_t kDerPublicHead[] = {0x81, 0x21, 0x00};
constexpr std::uint8_t kEd25519Oid[] = {0x2B, 0x65, 0x70};
constexpr std::size_t kDerLen = sizeof kDerHead + 32 + sizeof kDerPublicHead + 32;
static_assert(kDerLen == 83);

std::string asn1_error(std::string_view what) { return "PKCS#8 ASN.1 error: " + std::string(what); }

struct PkeyFree {
    void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// An OpenSSL failure on a well-formed 32-byte seed means the library itself is broken (or out of
// memory); there is no sensible way to carry on signing.
[[noreturn]] void crypto_failure(const char* what) {
    std::fprintf(stderr, "ostrad: fatal: OpenSSL %s failed\n", what);
    std::abort();
}

PkeyPtr private_key_of(std::span<const std::uint8_t> seed) {
    PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    if (!key) crypto_failure("Ed25519 private key import");
    return key;
}

PublicKey derive_public(std::span<const std::uint8_t> seed) {
    PkeyPtr key = private_key_of(seed);
    PublicKey pub{};
    std::size_t len = pub.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size())
        crypto_failure("Ed25519 public key derivation");
    return pub;
}

// --- base64 (standard alphabet, padded, canonical) -------------------------------------------

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64_value(unsigned char c) noexcept {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

void base64_encode(std::span<const std::uint8_t> in, SecretBytes& out) {
    std::size_t i = 0;
    std::uint8_t quad[4];
    for (; i + 3 <= in.size(); i += 3) {
        std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
        quad[0] = kB64[(v >> 18) & 63];
        quad[1] = kB64[(v >> 12) & 63];
        quad[2] = kB64[(v >> 6) & 63];
        quad[3] = kB64[v & 63];
        out.append(quad, 4);
        secure_wipe(&v, sizeof v);
    }
    const std::size_t rest = in.size() - i;
    if (rest != 0) {
        std::uint32_t v = std::uint32_t{in[i]} << 16;
        if (rest == 2) v |= std::uint32_t{in[i + 1]} << 8;
        quad[0] = kB64[(v >> 18) & 63];
        quad[1] = kB64[(v >> 12) & 63];
        quad[2] = rest == 2 ? kB64[(v >> 6) & 63] : '=';
        quad[3] = '=';
        out.append(quad, 4);
        secure_wipe(&v, sizeof v);
    }
    secure_wipe(quad, sizeof quad);
}

// Decodes `in` (no white space) into `out`; false on anything that is not canonical base64.
bool base64_decode(std::string_view in, SecretBytes& out) {
    if (in.empty() || in.size() % 4 != 0) return false;
    out.clear();
    for (std::size_t i = 0; i < in.size(); i += 4) {
        const bool last = i + 4 == in.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const unsigned char c = static_cast<unsigned char>(in[i + k]);
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad != 0) return false;  // data after padding
            v[k] = b64_value(c);
            if (v[k] < 0) return false;
        }
        std::uint32_t word = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) |
                                   (std::uint32_t(v[2]) << 6) | std::uint32_t(v[3]);
        std::uint8_t bytes[3] = {std::uint8_t(word >> 16), std::uint8_t(word >> 8), std::uint8_t(word)};
        // Canonical form: the bits below the last encoded byte are zero.
        if ((pad == 1 && (word & 0xFF) != 0) || (pad == 2 && (word & 0xFFFF) != 0)) {
            secure_wipe(bytes, sizeof bytes);
            return false;
        }
        out.append(bytes, 3 - static_cast<std::size_t>(pad));
        secure_wipe(bytes, sizeof bytes);
        secure_wipe(v, sizeof v);
        secure_wipe(&word, sizeof word);
    }
    return true;
}

// --- PEM (RFC 7468, strict: 64-character lines, LF or CRLF line ends) ------------------------

// Takes one line (without its LF or CRLF) off the front of `rest`; nullopt when nothing is left.
std::optional<std::string_view> next_line(std::string_view& rest, bool& had_newline) {
    if (rest.empty()) return std::nullopt;
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    had_newline = nl != std::string_view::npos;
    rest.remove_prefix(had_newline ? nl + 1 : rest.size());
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

expected<void, std::string> pem_decode(std::string_view text, SecretBytes& der) {
    std::string_view rest = text;
    bool nl = false;
    auto first = next_line(rest, nl);
    if (!first || !first->starts_with("-----BEGIN ") || !first->ends_with("-----") || !nl)
        return unexpected(asn1_error("PEM error: missing or malformed BEGIN boundary"));
    const std::string_view label = first->substr(11, first->size() - 16);
    if (label != kPemLabel)
        return unexpected(asn1_error("PEM error: unexpected type label (expected \"PRIVATE KEY\")"));

    SecretBytes body;
    bool saw_short_line = false;
    for (;;) {
        auto line = next_line(rest, nl);
        if (!line) return unexpected(asn1_error("PEM error: missing END boundary"));
        if (line->starts_with("-----END ")) {
            if (*line != kPemEnd)
                return unexpected(asn1_error("PEM error: END boundary does not match the BEGIN label"));
            break;
        }
        if (!nl) return unexpected(asn1_error("PEM error: missing END boundary"));
        if (saw_short_line || line->empty() || line->size() > kPemLineLen)
            return unexpected(asn1_error("PEM error: base64 lines must be 64 characters"));
        if (line->size() < kPemLineLen) saw_short_line = true;
        body.append(*line);
    }
    // Only line ends may follow the END boundary.
    if (rest.find_first_not_of("\r\n") != std::string_view::npos)
        return unexpected(asn1_error("PEM error: unexpected data after the END boundary"));
    if (body.empty()) return unexpected(asn1_error("PEM error: empty base64 body"));
    if (!base64_decode(body.view(), der))
        return unexpected(asn1_error("PEM error: invalid base64 encoding"));
    return {};
}

// --- DER (definite minimal lengths, one-byte tags) -------------------------------------------

class DerReader {
public:
    explicit DerReader(std::span<const std::uint8_t> data, std::size_t base = 0) : data_(data), base_(base) {}

    bool at_end() const noexcept { return pos_ == data_.size(); }
    std::size_t offset() const noexcept { return base_ + pos_; }
    std::optional<std::uint8_t> peek_tag() const noexcept {
        if (at_end()) return std::nullopt;
        return data_[pos_];
    }

    // Reads one element with the given tag; its content and the absolute offset of that content.
    expected<std::pair<std::span<const std::uint8_t>, std::size_t>, std::string> read(std::uint8_t tag,
                                                                                       std::string_view what) {
        const std::size_t start = offset();
        if (at_end())
            return unexpected(asn1_error("DER message is incomplete: expected " + std::string(what) +
                                         at(start)));
        if (data_[pos_] != tag)
            return unexpected(asn1_error("unexpected DER tag: expected " + std::string(what) + at(start)));
        std::size_t p = pos_ + 1;
        if (p >= data_.size()) return unexpected(asn1_error("DER message is incomplete" + at(start)));
        const std::uint8_t first = data_[p++];
        std::size_t len = 0;
        if (first < 0x80) {
            len = first;
        } else {
            const std::size_t n = first & 0x7F;
            if (n == 0) return unexpected(asn1_error("indefinite length is not DER" + at(start)));
            if (n > 4) return unexpected(asn1_error("DER length too large" + at(start)));
            if (data_.size() - p < n) return unexpected(asn1_error("DER message is incomplete" + at(start)));
            if (data_[p] == 0) return unexpected(asn1_error("DER length is not minimal" + at(start)));
            for (std::size_t i = 0; i < n; ++i) len = (len << 8) | data_[p++];
            if (len < 0x80) return unexpected(asn1_error("DER length is not minimal" + at(start)));
        }
        if (data_.size() - p < len) return unexpected(asn1_error("DER message is incomplete" + at(start)));
        const std::size_t content_at = base_ + p;
        auto content = data_.subspan(p, len);
        pos_ = p + len;
        return std::pair{content, content_at};
    }

    static std::string at(std::size_t off) { return " at DER byte " + std::to_string(off); }

private:
    std::span<const std::uint8_t> data_;
    std::size_t base_;
    std::size_t pos_ = 0;
};

constexpr std::uint8_t kTagInteger = 0x02, kTagOctetString = 0x04,
                       kTagOid = 0x06, kTagSequence = 0x30, kTagAttributes = 0xA0, kTagPublicKey = 0x81;

#define OSTRAD_TRY_DER(var, expr)                        \
    auto var##_r = (expr);                               \
    if (!var##_r) return unexpected(std::move(var##_r).error()); \
    auto var = *var##_r

// Decodes a OneAsymmetricKey (version 1 or 2) holding an Ed25519 key; the seed goes to `seed` and
// the public key, when present, to `public_key`.
expected<void, std::string> decode_one_asymmetric_key(std::span<const std::uint8_t> der, SecretBytes& seed,
                                                      std::optional<PublicKey>& public_key) {
    DerReader top(der);
    OSTRAD_TRY_DER(outer, top.read(kTagSequence, "SEQUENCE (OneAsymmetricKey)"));
    if (!top.at_end()) return unexpected(asn1_error("trailing data after the key" + DerReader::at(top.offset())));

    DerReader r(outer.first, outer.second);
    OSTRAD_TRY_DER(version, r.read(kTagInteger, "INTEGER (version)"));
    if (version.first.size() != 1 || version.first[0] > 1)
        return unexpected(asn1_error("unsupported PKCS#8 version" + DerReader::at(version.second)));
    const bool v2 = version.first[0] == 1;

    OSTRAD_TRY_DER(alg, r.read(kTagSequence, "SEQUENCE (privateKeyAlgorithm)"));
    DerReader ar(alg.first, alg.second);
    OSTRAD_TRY_DER(oid, ar.read(kTagOid, "OBJECT IDENTIFIER (algorithm)"));
    if (!std::equal(oid.first.begin(), oid.first.end(), std::begin(kEd25519Oid), std::end(kEd25519Oid)))
        return unexpected(asn1_error("unsupported algorithm (expected Ed25519)" + DerReader::at(oid.second)));
    if (!ar.at_end()) return unexpected(std::string("PKCS#8 algorithm parameters malformed"));

    OSTRAD_TRY_DER(priv, r.read(kTagOctetString, "OCTET STRING (privateKey)"));
    {
        DerReader pr(priv.first, priv.second);
        auto inner = pr.read(kTagOctetString, "OCTET STRING (CurvePrivateKey)");
        if (!inner || !pr.at_end() || inner->first.size() != ED25519_SEED_LEN)
            return unexpected(std::string("PKCS#8 cryptographic key data malformed"));
        seed.assign(inner->first.data(), inner->first.size());
    }

    if (r.peek_tag() == kTagAttributes) {
        OSTRAD_TRY_DER(attrs, r.read(kTagAttributes, "[0] (attributes)"));
        (void)attrs;
    }
    if (r.peek_tag() == kTagPublicKey) {
        const std::size_t at = r.offset();
        if (!v2) return unexpected(asn1_error("public key in a version 1 document" + DerReader::at(at)));
        OSTRAD_TRY_DER(pub, r.read(kTagPublicKey, "[1] (publicKey)"));
        if (pub.first.empty() || pub.first[0] != 0)
            return unexpected(std::string("public key error: BIT STRING has unused bits"));
        if (pub.first.size() - 1 != ED25519_PUBLIC_KEY_LEN)
            return unexpected(std::string("public key error: Ed25519 public key must be 32 bytes"));
        PublicKey pk{};
        std::copy(pub.first.begin() + 1, pub.first.end(), pk.begin());
        public_key = pk;
    }
    if (!r.at_end()) return unexpected(asn1_error("unexpected data in the key" + DerReader::at(r.offset())));
    return {};
}

#undef OSTRAD_TRY_DER

// --- files ------------------------------------------------------------------------------------

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

IdentityError io_last() { return IdentityError::io(OsError::last()); }

expected<void, IdentityError> write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(io_last());
        }
        if (n == 0) return unexpected(IdentityError::io(OsError::custom("failed to write whole buffer")));
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

// Writes the key file's bytes through a descriptor the caller opened (and whose mode it checked):
// mode exactly 0600 (also correcting an existing file and undoing the umask), then the text in
// place of whatever was there.
expected<void, IdentityError> write_key_file(int fd, std::span<const std::uint8_t> bytes) {
    while (::fchmod(fd, 0600) != 0) {
        if (errno != EINTR) return unexpected(io_last());
    }
    while (::ftruncate(fd, 0) != 0) {
        if (errno != EINTR) return unexpected(io_last());
    }
    return write_all(fd, bytes);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Identity

Identity Identity::from_seed(std::span<const std::uint8_t, ED25519_SEED_LEN> seed) {
    Identity id;
    id.seed_.assign(seed.data(), seed.size());
    id.public_key_ = derive_public(id.seed_.bytes());
    return id;
}

expected<Identity, IdentityError> Identity::generate() {
    SecretBytes seed(ED25519_SEED_LEN);
    if (platform::random_bytes(seed.data(), seed.size()) != 0) return unexpected(IdentityError::key_generation());
    Identity id;
    id.seed_ = std::move(seed);
    id.public_key_ = derive_public(id.seed_.bytes());
    return id;
}

SecretBytes Identity::to_pkcs8_der() const {
    SecretBytes der;
    der.append(kDerHead, sizeof kDerHead);
    der.append(seed_.data(), seed_.size());
    der.append(kDerPublicHead, sizeof kDerPublicHead);
    der.append(public_key_.data(), public_key_.size());
    return der;
}

SecretBytes Identity::to_pem() const {
    const SecretBytes der = to_pkcs8_der();
    SecretBytes b64;
    base64_encode(der.bytes(), b64);
    SecretBytes pem;
    pem.append(kPemBegin);
    pem.push_back('\n');
    for (std::size_t i = 0; i < b64.size(); i += kPemLineLen) {
        pem.append(b64.data() + i, std::min(kPemLineLen, b64.size() - i));
        pem.push_back('\n');
    }
    pem.append(kPemEnd);
    pem.push_back('\n');
    return pem;
}

expected<Identity, IdentityError> Identity::from_pem(std::string_view pem) {
    SecretBytes der;
    if (auto r = pem_decode(pem, der); !r) return unexpected(IdentityError::encoding(std::move(r).error()));
    SecretBytes seed;
    std::optional<PublicKey> stored;
    if (auto r = decode_one_asymmetric_key(der.bytes(), seed, stored); !r)
        return unexpected(IdentityError::encoding(std::move(r).error()));
    Identity id;
    id.seed_ = std::move(seed);
    id.public_key_ = derive_public(id.seed_.bytes());
    if (stored && *stored != id.public_key_)
        return unexpected(IdentityError::encoding("public key error: public key does not match the private key"));
    return id;
}

expected<Identity, IdentityError> Identity::load(const std::filesystem::path& path) {
    // O_NONBLOCK keeps a FIFO planted at the path from hanging the open; it changes nothing for a
    // regular file.
    auto c_path = path_c_str(path);
    if (!c_path) return unexpected(IdentityError::io(std::move(c_path).error()));
    Fd fd(::open(*c_path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) return unexpected(io_last());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return unexpected(io_last());
    const auto bits = static_cast<std::uint32_t>(st.st_mode) & 0777u;
    if ((bits & kTooOpenBits) != 0) return unexpected(IdentityError::permissions_too_open(bits));

    SecretBytes text;
    text.resize(st.st_size > 0 && st.st_size < (1 << 20) ? static_cast<std::size_t>(st.st_size) + 1 : 4096);
    std::size_t used = 0;
    for (;;) {
        if (used == text.size()) text.resize(text.size() * 2);
        const ssize_t n = ::read(fd.get(), text.data() + used, text.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(io_last());
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    text.resize(used);
    if (!is_valid_utf8(text.view()))
        return unexpected(IdentityError::io(OsError::custom("stream did not contain valid UTF-8")));
    return from_pem(text.view());
}

expected<void, IdentityError> Identity::save(const std::filesystem::path& path) const {
    // Checked before the parent is created: the parent holds the same bytes.
    auto c_path = path_c_str(path);
    if (!c_path) return unexpected(IdentityError::io(std::move(c_path).error()));
    const std::filesystem::path parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return unexpected(IdentityError::io(OsError::from_errno(ec.value())));
    }
    const SecretBytes pem = to_pem();

    // Opened without truncation: the mode of an existing file is checked on this very descriptor
    // before a byte of it changes. A file created here has at most 0600, so it always passes.
    Fd fd(::open(*c_path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600));
    if (fd.get() < 0) return unexpected(io_last());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return unexpected(io_last());
    const auto bits = static_cast<std::uint32_t>(st.st_mode) & 0777u;
    if ((bits & kTooOpenBits) != 0) return unexpected(IdentityError::permissions_too_open(bits));
    return write_key_file(fd.get(), pem.bytes());
}

Signature Identity::sign(std::span<const std::uint8_t> message) const {
    PkeyPtr key = private_key_of(seed_.bytes());
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx) crypto_failure("digest context allocation");
    Signature sig{};
    std::size_t len = sig.size();
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != sig.size())
        crypto_failure("Ed25519 signing");
    return sig;
}

bool Identity::verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t> signature) {
    if (public_key.size() != ED25519_PUBLIC_KEY_LEN || signature.size() != ED25519_SIGNATURE_LEN) return false;
    PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
    if (!key) return false;
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx) return false;
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

std::string key_fingerprint(const PublicKey& public_key) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(public_key.data(), public_key.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len != 32)
        crypto_failure("SHA-256");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (unsigned int i = 0; i < len; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 0x0F]);
    }
    return out;
}

std::string key_fingerprint(const Identity& identity) { return key_fingerprint(identity.public_key()); }

}  // namespace ostrad
