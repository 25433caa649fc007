/*
 * Builds a throw-away two-level PKI with OpenSSL and hands it out as PEM text: a P-256 CA key with
 * a self-signed CA certificate, then a server key with a certificate that CA signed.
 * use_server_certificate parses that PEM back into OpenSSL objects to load a server SSL_CTX.
 * configure_test_tls runs the whole sequence: it makes fresh certificates, registers the CA as a
 * test root, sets up the client context for the relay role, then loads the server certificate.
 * Every OpenSSL object is held by a unique_ptr with a matching free function, so a throw from fail
 * releases whatever was built up to that point.
 */
#include "support/test_certs.hpp"

#include "common/tls.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace ostrad::test {

namespace {

// Each OpenSSL refusal becomes a runtime_error naming the call that failed, with a prefix that
// points test output at this helper.
[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("test certificates: ") + what); }

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

Key new_key() {
    Key k(EVP_EC_gen("P-256"));
    if (!k) fail("EVP_EC_gen");
    return k;
}

// X509V3_set_ctx records the issuer so that "keyid:always" can copy the issuer's subject key
// identifier. X509_add_ext stores its own copy, so the local extension is freed afterwards.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) fail("X509V3_EXT_conf_nid");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A CA certificate (self-signed when `issuer` is null) or a server certificate signed by `issuer`.
Cert new_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial, bool ca) {
    Cert owned(X509_new());
    X509* c = owned.get();
    if (c == nullptr) fail("X509_new");
    // Versions are zero-based, so 2 means X.509 v3, the version that carries extensions.
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
    // The validity window runs from one hour ago to seven days ahead, so a verifier whose clock is
    // slightly behind still accepts the certificate.
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 7 * 24 * 3600);
    X509_set_pubkey(c, key);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
    // For a self-signed CA the certificate is its own issuer in the extension context.
    X509* iss = issuer ? issuer : c;
    if (ca) {
        add_ext(c, iss, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(c, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
        // The server certificate's authorityKeyIdentifier with "keyid:always" needs this
        // identifier on the issuer, or that extension cannot be built.
        add_ext(c, iss, NID_subject_key_identifier, "hash");
    } else {
        add_ext(c, iss, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(c, iss, NID_key_usage, "critical,digitalSignature");
        add_ext(c, iss, NID_ext_key_usage, "serverAuth");
        add_ext(c, iss, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
        add_ext(c, iss, NID_authority_key_identifier, "keyid:always");
    }
    // Signs with the issuer's key when one is given, otherwise with the certificate's own key.
    // X509_sign returns 0 on failure.
    if (X509_sign(c, issuer_key ? issuer_key : key, EVP_sha256()) == 0) fail("X509_sign");
    return owned;
}

std::string bio_text(BIO* b) {
    char* data = nullptr;
    // data points into the memory BIO's own buffer, so the string copies it before the Bio is
    // freed.
    long n = BIO_get_mem_data(b, &data);
    return std::string(data, static_cast<std::size_t>(n));
}

std::string cert_pem(X509* c) {
    Bio b(BIO_new(BIO_s_mem()));
    if (!b || PEM_write_bio_X509(b.get(), c) != 1) fail("PEM_write_bio_X509");
    return bio_text(b.get());
}

std::string key_pem(EVP_PKEY* k) {
    Bio b(BIO_new(BIO_s_mem()));
    if (!b || PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        fail("PEM_write_bio_PrivateKey");
    return bio_text(b.get());
}

Bio read_bio(const std::string& pem) {
    Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!b) fail("BIO_new_mem_buf");
    return b;
}

}  // namespace

TestCertificates make_test_certificates() {
    Key ca_key = new_key();
    Cert ca = new_cert(ca_key.get(), "ostrad test CA", nullptr, nullptr, 1, true);
    Key server_key = new_key();
    Cert server = new_cert(server_key.get(), "localhost", ca.get(), ca_key.get(), 2, false);
    return {cert_pem(ca.get()), cert_pem(server.get()), key_pem(server_key.get())};
}

// The certificate is set before the key, so SSL_CTX_use_PrivateKey can check that the key matches
// it. The context takes its own references, so the local copies can be freed on return.
void use_server_certificate(SSL_CTX* ctx, const TestCertificates& certs) {
    Bio cert_bio = read_bio(certs.server_cert_pem);
    Cert cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
    Bio key_bio = read_bio(certs.server_key_pem);
    Key key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    if (!cert || !key || SSL_CTX_use_certificate(ctx, cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1)
        fail("server certificate set-up");
}

void configure_test_tls(SSL_CTX* client, SSL_CTX* server) {
    const TestCertificates certs = make_test_certificates();
    tls::add_test_root_ca_pem(certs.ca_pem);
    if (auto ok = tls::configure_client_context(client, tls::Client::Relay); !ok)
        throw std::runtime_error("TLS client context: " + ok.error());
    use_server_certificate(server, certs);
}

}  // namespace ostrad::test
