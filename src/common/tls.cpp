#include "common/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace ostrad::tls {
namespace detail {
extern const std::string_view kBuiltinRootsPem;  // generated at build time
}

namespace {

constexpr const char* kTls13Suites =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kGroupsWithHybrid = "X25519MLKEM768:X25519:P-256:P-384";
constexpr const char* kClassicalGroups = "X25519:P-256:P-384";

// The text of the most recent OpenSSL error, and the queue cleared.
std::string take_openssl_error(std::string_view what) {
    std::string text(what);
    unsigned long code = ERR_get_error();
    if (code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text += ": ";
        text += buf;
    }
    ERR_clear_error();
    return text;
}

// Adds every certificate of a PEM text to `store`; returns how many were added.
int add_pem_to_store(X509_STORE* store, std::string_view pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return 0;
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        // OpenSSL fills a certificate's cache of its extensions on first use, and handshakes on
        // several threads share the store's certificates: filled here, before any handshake sees
        // them, they are only ever read.
        X509_check_purpose(cert, -1, 0);
        // A certificate already present is not an error (OpenSSL 3 ignores duplicates).
        if (X509_STORE_add_cert(store, cert) == 1) ++added;
        X509_free(cert);
    }
    BIO_free(bio);
    ERR_clear_error();  // the loop ends on the "no start line" error at the end of the input
    return added;
}

// The root store shared by every client context: built once from the embedded bundle, on first
// use, and kept for the process. Contexts hold a reference, so test roots added later reach
// contexts configured earlier as well.
X509_STORE* shared_root_store() {
    static X509_STORE* const store = [] {
        X509_STORE* s = X509_STORE_new();
        if (s == nullptr || add_pem_to_store(s, detail::kBuiltinRootsPem) == 0) {
            std::fputs("ostrad: built-in root certificates cannot be loaded\n", stderr);
            std::abort();
        }
        return s;
    }();
    return store;
}

}  // namespace

bool hybrid_group_available() {
    static const bool available = [] {
        SSL_CTX* probe = SSL_CTX_new(TLS_client_method());
        if (probe == nullptr) return false;
        bool ok = SSL_CTX_set1_groups_list(probe, kGroupsWithHybrid) == 1;
        SSL_CTX_free(probe);
        ERR_clear_error();
        return ok;
    }();
    return available;
}

std::string_view key_exchange_groups(Client client, bool hybrid_available) noexcept {
    return client == Client::Relay && hybrid_available ? kGroupsWithHybrid : kClassicalGroups;
}

expected<void, std::string> configure_client_context(SSL_CTX* ctx, Client client) {
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
        return unexpected(take_openssl_error("set TLS protocol versions"));
    }
    if (SSL_CTX_set_ciphersuites(ctx, kTls13Suites) != 1) {
        return unexpected(take_openssl_error("set TLS 1.3 cipher suites"));
    }
    if (SSL_CTX_set_cipher_list(ctx, kTls12Suites) != 1) {
        return unexpected(take_openssl_error("set TLS 1.2 cipher suites"));
    }
    const std::string groups(key_exchange_groups(client, hybrid_group_available()));
    if (SSL_CTX_set1_groups_list(ctx, groups.c_str()) != 1) {
        return unexpected(take_openssl_error("set key-exchange groups"));
    }
    // No compression (CRIME) and no renegotiation: neither is needed by a client that only talks
    // to the relay and the control plane.
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set1_cert_store(ctx, shared_root_store());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return {};
}

void add_test_root_ca_pem(std::string_view pem) {
    if (add_pem_to_store(shared_root_store(), pem) == 0) {
        std::fputs("ostrad: add_test_root_ca_pem: no certificate in the input\n", stderr);
        std::abort();
    }
}

expected<void, std::string> set_peer_host(SSL* ssl, std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    if (host.empty()) return unexpected(std::string("empty host name"));
    std::string text(host);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);

    unsigned char addr[16];
    if (inet_pton(AF_INET, text.c_str(), addr) == 1 || inet_pton(AF_INET6, text.c_str(), addr) == 1) {
        // An address is checked against the certificate's IP addresses; SNI carries names only.
        if (X509_VERIFY_PARAM_set1_ip_asc(param, text.c_str()) != 1) {
            return unexpected(take_openssl_error("set expected peer address"));
        }
        return {};
    }
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, text.c_str(), text.size()) != 1) {
        return unexpected(take_openssl_error("set expected peer host name"));
    }
    if (SSL_set_tlsext_host_name(ssl, text.c_str()) != 1) {
        return unexpected(take_openssl_error("set server name indication"));
    }
    return {};
}

}  // namespace ostrad::tls
