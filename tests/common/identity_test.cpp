#include "common/identity.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <sys/stat.h>

#include <vector>

namespace ostrad {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::vector<std::uint8_t> unhex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

Identity identity_of(std::string_view seed_hex) {
    const auto seed = unhex(seed_hex);
    return Identity::from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
}

// PEM text around arbitrary DER, wrapped at 64 characters (OpenSSL's encoder as a neutral party).
std::string pem_of(std::span<const std::uint8_t> der, std::string_view label = "PRIVATE KEY") {
    std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), der.data(), static_cast<int>(der.size()));
    b64.resize(static_cast<std::size_t>(n));
    std::string out = "-----BEGIN " + std::string(label) + "-----\n";
    for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
    out += "-----END " + std::string(label) + "-----\n";
    return out;
}

constexpr std::string_view kSeed1 = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

// RFC 8032 section 7.1, tests 1 to 3.
TEST(Identity, Rfc8032Vectors) {
    struct Vector { std::string_view seed, pub, msg, sig; };
    const Vector vectors[] = {
        {kSeed1, "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
        {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    };
    for (const auto& v : vectors) {
        const Identity id = identity_of(v.seed);
        const auto msg = unhex(v.msg);
        EXPECT_EQ(hex(id.public_key()), v.pub);
        const Signature sig = id.sign(msg);
        EXPECT_EQ(hex(sig), v.sig);
        EXPECT_TRUE(Identity::verify(id.public_key(), msg, sig));
        auto bad = sig;
        bad[10] ^= 1;
        EXPECT_FALSE(Identity::verify(id.public_key(), msg, bad));
        EXPECT_FALSE(Identity::verify(id.public_key(), unhex("00"), sig));
        EXPECT_FALSE(Identity::verify(std::span(id.public_key()).first(31), msg, sig));
    }
}

TEST(Identity, FingerprintIsSha256OfThePublicKey) {
    EXPECT_EQ(key_fingerprint(PublicKey{}), "66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925");
    // RFC 8032 test 1's public key.
    const Identity id = identity_of(kSeed1);
    EXPECT_EQ(key_fingerprint(id), key_fingerprint(id.public_key()));
    EXPECT_EQ(key_fingerprint(id).size(), 64u);
}

TEST(Identity, GenerateGivesDistinctWorkingKeys) {
    auto a = Identity::generate();
    auto b = Identity::generate();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->public_key(), b->public_key());
    EXPECT_TRUE(Identity::verify(a->public_key(), std::span<const std::uint8_t>(), a->sign("")));
}

TEST(Identity, SavedFileIsTheExactVersion2Document) {
    TempDir dir;
    const auto path = dir / "nested" / "deeper" / "identity.pem";
    const Identity id = identity_of(kSeed1);
    ASSERT_TRUE(id.save(path));

    const std::string text = read_file(path);
    ASSERT_EQ(text.size(), 168u);
    EXPECT_TRUE(text.starts_with("-----BEGIN PRIVATE KEY-----\n"));
    EXPECT_TRUE(text.ends_with("\n-----END PRIVATE KEY-----\n"));
    EXPECT_EQ(text.substr(28 + 64, 1), "\n");
    EXPECT_EQ(text.substr(28 + 65 + 48, 1), "\n");

    const std::string expected_der =
        "3051020101300506032b657004220420" + std::string(kSeed1) + "812100" +
        "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
    EXPECT_EQ(hex(id.to_pkcs8_der().bytes()), expected_der);
    EXPECT_EQ(text, pem_of(unhex(expected_der)));

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto back = Identity::load(path);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back->public_key(), id.public_key());
    EXPECT_EQ(back->sign("challenge"), id.sign("challenge"));  // same seed
}

TEST(Identity, LoadChecksTheModeBeforeReading) {
    struct Case { mode_t mode; const char* error; };
    const Case cases[] = {
        {0600, nullptr},
        {0400, nullptr},
        {0640, "key file permissions too open (want 0600): 640"},
        {0604, "key file permissions too open (want 0600): 604"},
        {0700, "key file permissions too open (want 0600): 700"},
        {0644, "key file permissions too open (want 0600): 644"},
    };
    TempDir dir;
    const auto path = dir / "identity.pem";
    ASSERT_TRUE(identity_of(kSeed1).save(path));
    for (const auto& c : cases) {
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        auto r = Identity::load(path);
        if (c.error == nullptr) {
            EXPECT_TRUE(r) << std::oct << c.mode;
        } else {
            ASSERT_FALSE(r) << std::oct << c.mode;
            EXPECT_EQ(r.error().kind(), IdentityError::Kind::PermissionsTooOpen);
            EXPECT_EQ(r.error().to_string(), c.error);
            EXPECT_EQ(load_identity_context(r.error()).to_string(), std::string("load identity: ") + c.error);
        }
    }
}

TEST(Identity, SaveRespectsTheExistingFile) {
    TempDir dir;
    const Identity id = identity_of(kSeed1);

    // Too open: refused, the file keeps its bytes and its mode.
    const auto open_path = dir / "open.pem";
    write_file(open_path, "not a key\n");
    ASSERT_EQ(::chmod(open_path.c_str(), 0644), 0);
    auto refused = id.save(open_path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "key file permissions too open (want 0600): 644");
    EXPECT_EQ(read_file(open_path), "not a key\n");

    // 0600 with longer old content: rewritten in place, nothing of the old text left, mode 0600.
    const auto path = dir / "identity.pem";
    write_file(path, std::string(400, 'x'));
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    ASSERT_TRUE(id.save(path));
    EXPECT_EQ(read_file(path), id.to_pem().view());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A restrictive 0400 passes the check and is set back to 0600.
    ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
    ASSERT_TRUE(id.save(path));
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A fresh file is 0600 whatever the umask lets through.
    const mode_t old = ::umask(0);
    const auto fresh = dir / "fresh.pem";
    auto saved = id.save(fresh);
    ::umask(old);
    ASSERT_TRUE(saved);
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Identity, LoadIoErrors) {
    TempDir dir;
    auto missing = Identity::load(dir / "missing.pem");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), IdentityError::Kind::Io);
    EXPECT_EQ(missing.error().to_string(), "io error: No such file or directory (os error 2)");

    const auto latin1 = dir / "latin1.pem";
    write_file(latin1, "-----BEGIN PRIVATE KEY-----\n\xe9\n");
    ASSERT_EQ(::chmod(latin1.c_str(), 0600), 0);
    auto bad = Identity::load(latin1);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), IdentityError::Kind::Io);
}

TEST(Identity, ReadsOpenSslsVersion1Document) {
    const auto seed = unhex(kSeed1);
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    ASSERT_NE(key, nullptr);
    BIO* bio = BIO_new(BIO_s_mem());
    ASSERT_EQ(PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr), 1);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    const std::string pem(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    EVP_PKEY_free(key);

    auto id = Identity::from_pem(pem);
    ASSERT_TRUE(id) << id.error().to_string();
    EXPECT_EQ(id->public_key(), identity_of(kSeed1).public_key());
    // CRLF line ends are read too.
    std::string crlf;
    for (char c : pem) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_TRUE(Identity::from_pem(crlf));
}

TEST(Identity, RejectsMalformedDocuments) {
    const std::string head = "300506032b6570";                  // algorithm Ed25519
    const std::string priv = "04220420" + std::string(kSeed1);  // privateKey
    const std::string pub = "812100d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
    const std::string other_pub = "8121003d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
    const auto seq = [](const std::string& body) {
        char len[8];
        std::snprintf(len, sizeof len, "%02x", static_cast<unsigned>(body.size() / 2));
        return "30" + std::string(len) + body;
    };
    struct Case { std::string name; std::string pem; std::string error; };
    const std::vector<Case> cases = {
        {"version 2 without public key is fine", pem_of(unhex(seq("020101" + head + priv))), ""},
        {"wrong public key", pem_of(unhex(seq("020101" + head + priv + other_pub))),
         "key encode/decode error: public key error: public key does not match the private key"},
        {"short public key", pem_of(unhex(seq("020101" + head + priv + "812000" + pub.substr(6, 62)))),
         "key encode/decode error: public key error: Ed25519 public key must be 32 bytes"},
        {"NULL parameters", pem_of(unhex(seq("020100" "300706032b65700500" + priv))),
         "key encode/decode error: PKCS#8 algorithm parameters malformed"},
        {"31-byte seed", pem_of(unhex(seq("020100" + head + "0421041f" + std::string(kSeed1).substr(2)))),
         "key encode/decode error: PKCS#8 cryptographic key data malformed"},
        {"bare seed", pem_of(unhex(seq("020100" + head + "0420" + std::string(kSeed1)))),
         "key encode/decode error: PKCS#8 cryptographic key data malformed"},
        {"EC label", pem_of(unhex(seq("020100" + head + priv)), "EC PRIVATE KEY"),
         "key encode/decode error: PKCS#8 ASN.1 error: PEM error: unexpected type label (expected \"PRIVATE KEY\")"},
        {"certificate label", pem_of(unhex(seq("020100" + head + priv)), "CERTIFICATE"),
         "key encode/decode error: PKCS#8 ASN.1 error: PEM error: unexpected type label (expected \"PRIVATE KEY\")"},
        {"X25519 OID", pem_of(unhex(seq("020100" "300506032b656e" + priv))),
         "key encode/decode error: PKCS#8 ASN.1 error: unsupported algorithm (expected Ed25519) at DER byte 9"},
        {"version 3", pem_of(unhex(seq("020102" + head + priv))),
         "key encode/decode error: PKCS#8 ASN.1 error: unsupported PKCS#8 version at DER byte 4"},
        {"public key in version 1", pem_of(unhex(seq("020100" + head + priv + pub))),
         "key encode/decode error: PKCS#8 ASN.1 error: public key in a version 1 document at DER byte 48"},
        {"trailing byte", pem_of(unhex(seq("020100" + head + priv) + "00")),
         "key encode/decode error: PKCS#8 ASN.1 error: trailing data after the key at DER byte 48"},
        {"non-minimal length", pem_of(unhex("30812e020100" + head + priv)),
         "key encode/decode error: PKCS#8 ASN.1 error: DER length is not minimal at DER byte 0"},
        {"truncated", pem_of(unhex(seq("020100" + head + priv).substr(0, 80))),
         "key encode/decode error: PKCS#8 ASN.1 error: DER message is incomplete at DER byte 0"},
        {"bad base64", "-----BEGIN PRIVATE KEY-----\nMC4CAQAw*QYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n-----END PRIVATE KEY-----\n",
         "key encode/decode error: PKCS#8 ASN.1 error: PEM error: invalid base64 encoding"},
        {"long line", "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9gAAAA\n-----END PRIVATE KEY-----\n",
         "key encode/decode error: PKCS#8 ASN.1 error: PEM error: base64 lines must be 64 characters"},
        {"no end", "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n",
         "key encode/decode error: PKCS#8 ASN.1 error: PEM error: missing END boundary"},
        {"empty", "", "key encode/decode error: PKCS#8 ASN.1 error: PEM error: missing or malformed BEGIN boundary"},
        {"text after end", pem_of(unhex(seq("020100" + head + priv))) + "junk\n",
         "key encode/decode error: PKCS#8 ASN.1 error: PEM error: unexpected data after the END boundary"},
    };
    for (const auto& c : cases) {
        auto r = Identity::from_pem(c.pem);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.name << ": " << r.error().to_string();
            continue;
        }
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind(), IdentityError::Kind::Encoding) << c.name;
        EXPECT_EQ(r.error().to_string(), c.error) << c.name;
    }
}

TEST(IdentityError, DisplaysAndWrappers) {
    EXPECT_EQ(IdentityError::key_generation().to_string(), "key generation failed");
    EXPECT_EQ(IdentityError::signature_verification().to_string(), "signature verification failed");
    EXPECT_EQ(generate_identity_context(IdentityError::key_generation()).to_string(),
              "generate identity: key generation failed");
    EXPECT_EQ(save_identity_context(IdentityError::io(OsError::from_errno(13))).to_string(),
              "save identity: io error: Permission denied (os error 13)");
    EXPECT_EQ(save_identity_context(IdentityError::io(OsError::from_errno(13))).kind(), DaemonError::Kind::Other);
}

}  // namespace
}  // namespace ostrad
