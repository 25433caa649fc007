#include "common/tls.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <string>

namespace {

struct CtxFree { void operator()(SSL_CTX* c) const { SSL_CTX_free(c); } };
struct SslFree { void operator()(SSL* s) const { SSL_free(s); } };

std::unique_ptr<SSL_CTX, CtxFree> client_ctx() {
    std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    auto r = ostrad::tls::configure_client_context(ctx.get());
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return ctx;
}

TEST(TlsClientContext, VersionsSuitesAndVerification) {
    auto ctx = client_ctx();
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx.get()), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx.get()), TLS1_3_VERSION);
    EXPECT_EQ(SSL_CTX_get_verify_mode(ctx.get()), SSL_VERIFY_PEER);

    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
    std::string names;
    STACK_OF(SSL_CIPHER)* ciphers = SSL_get1_supported_ciphers(ssl.get());
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
        if (!names.empty()) names += ' ';
        names += SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i));
    }
    sk_SSL_CIPHER_free(ciphers);
    EXPECT_EQ(names,
              "TLS_AES_256_GCM_SHA384 TLS_AES_128_GCM_SHA256 TLS_CHACHA20_POLY1305_SHA256 "
              "ECDHE-ECDSA-AES256-GCM-SHA384 ECDHE-ECDSA-AES128-GCM-SHA256 "
              "ECDHE-ECDSA-CHACHA20-POLY1305 ECDHE-RSA-AES256-GCM-SHA384 "
              "ECDHE-RSA-AES128-GCM-SHA256 ECDHE-RSA-CHACHA20-POLY1305");
}

TEST(TlsClientContext, BuiltInRootsAreLoaded) {
    auto ctx = client_ctx();
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(store);
    EXPECT_GT(sk_X509_OBJECT_num(objs), 100);
}

TEST(TlsPeerHost, NamesGetSniAddressesDoNot) {
    auto ctx = client_ctx();
    struct Case { const char* host; const char* sni; };
    const Case cases[] = {
        {"relay.example.test", "relay.example.test"},
        {"127.0.0.1", nullptr},
        {"::1", nullptr},
        {"[::1]", nullptr},
    };
    for (const auto& c : cases) {
        std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
        ASSERT_TRUE(ostrad::tls::set_peer_host(ssl.get(), c.host).has_value()) << c.host;
        const char* sni = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
        if (c.sni == nullptr) {
            EXPECT_EQ(sni, nullptr) << c.host;
        } else {
            ASSERT_NE(sni, nullptr) << c.host;
            EXPECT_STREQ(sni, c.sni);
        }
    }
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
    EXPECT_FALSE(ostrad::tls::set_peer_host(ssl.get(), "").has_value());
}

}  // namespace
