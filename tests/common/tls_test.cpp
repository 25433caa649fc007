/*
 * Checks the TLS client setup against OpenSSL itself. A context from configure_client_context must
 * allow only TLS 1.2 to 1.3, verify the peer, offer a fixed cipher list in a fixed order and load
 * more than 100 root objects. Key exchange groups are checked twice: as the strings
 * key_exchange_groups returns for each client and library answer, and on the wire, where
 * offered_groups runs a client and a server over an in-memory BIO pair and reads the ClientHello's
 * supported_groups extension. set_peer_host must set SNI for names only.
 */
#include "common/tls.hpp"

#include "common/byte_order.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Deleters let unique_ptr free the OpenSSL objects on every way out of a test, failed ASSERTs
// included.
struct CtxFree { void operator()(SSL_CTX* c) const { SSL_CTX_free(c); } };
struct SslFree { void operator()(SSL* s) const { SSL_free(s); } };

// A failed configuration is a non-fatal failure that shows the error text; the context is still
// returned, so the caller's checks run on it anyway.
std::unique_ptr<SSL_CTX, CtxFree> client_ctx(ostrad::tls::Client client = ostrad::tls::Client::Relay) {
    std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    auto r = ostrad::tls::configure_client_context(ctx.get(), client);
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
    // A get1 call hands back a new stack that the caller must free, as done below; the cipher
    // pointers inside it are not freed.
    STACK_OF(SSL_CIPHER)* ciphers = SSL_get1_supported_ciphers(ssl.get());
    // Names are joined by single spaces in the library's order, so the expected string checks the
    // preference order as well as the set.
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

// The relay link offers the hybrid first where the library has it; the HTTP client of enroll
// and update never does. The library's answer is injected, so both answers are covered whatever
// this machine's OpenSSL has.
TEST(TlsClientContext, KeyExchangeGroupsPerClient) {
    using ostrad::tls::Client;
    struct Case {
        Client client;
        bool hybrid;
        std::string_view groups;
    };
    // `hybrid` stands in for the library's answer; only Relay with true puts the extra group in
    // front.
    const Case cases[] = {
        {Client::Relay, true, "X25519MLKEM768:X25519:P-256:P-384"},
        {Client::Relay, false, "X25519:P-256:P-384"},
        {Client::Http, true, "X25519:P-256:P-384"},
        {Client::Http, false, "X25519:P-256:P-384"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ostrad::tls::key_exchange_groups(c.client, c.hybrid), c.groups)
            << (c.client == Client::Relay ? "relay" : "http") << " hybrid=" << c.hybrid;
    }
}

// The supported_groups extension of the ClientHello that a context of `client` sends, read by a
// server over a memory BIO pair (the server stops at the hello; no certificate is involved).
std::vector<unsigned> offered_groups(ostrad::tls::Client client) {
    auto cctx = client_ctx(client);
    std::unique_ptr<SSL_CTX, CtxFree> sctx(SSL_CTX_new(TLS_server_method()));
    std::vector<unsigned> ids;
    // The server's hello callback copies the offered groups into `ids` through `arg`, then fails
    // the handshake on purpose, so the exchange stops at the hello and no server certificate is
    // needed.
    SSL_CTX_set_client_hello_cb(
        sctx.get(),
        [](SSL* s, int* alert, void* arg) -> int {
            auto* out = static_cast<std::vector<unsigned>*>(arg);
            const unsigned char* p = nullptr;
            std::size_t len = 0;
            if (SSL_client_hello_get0_ext(s, TLSEXT_TYPE_supported_groups, &p, &len) == 1) {
                // The extension body starts with a two-byte list length, so reading starts at
                // offset 2; each group is two big-endian bytes. For len 8, i takes 2, 4, 6 and
                // gives three ids; `i + 1 < len` keeps both bytes of the last entry in range.
                for (std::size_t i = 2; i + 1 < len; i += 2) out->push_back(ostrad::load_be<std::uint16_t>(p + i));
            }
            *alert = SSL_AD_HANDSHAKE_FAILURE;
            return SSL_CLIENT_HELLO_ERROR;
        },
        &ids);
    std::unique_ptr<SSL, SslFree> c(SSL_new(cctx.get()));
    std::unique_ptr<SSL, SslFree> s(SSL_new(sctx.get()));
    BIO* cbio = nullptr;
    BIO* sbio = nullptr;
    BIO_new_bio_pair(&cbio, 0, &sbio, 0);
    // Each SSL takes ownership of its end of the pair, so freeing the SSL objects frees the BIOs
    // too.
    SSL_set_bio(c.get(), cbio, cbio);
    SSL_set_bio(s.get(), sbio, sbio);
    SSL_set_connect_state(c.get());
    SSL_set_accept_state(s.get());
    // The client cannot finish without a reply; its hello waits in the pair's buffer.
    SSL_do_handshake(c.get());  // writes the ClientHello
    SSL_do_handshake(s.get());  // reads it
    // Drops the errors from the deliberately failed handshakes so they are not left in this
    // thread's OpenSSL error queue for later tests.
    ERR_clear_error();
    return ids;
}

TEST(TlsClientContext, ContextsOfferTheirClientsGroups) {
    using ostrad::tls::Client;
    const std::vector<unsigned> classical = {0x001d, 0x0017, 0x0018};  // X25519, P-256, P-384
    EXPECT_EQ(offered_groups(Client::Http), classical);
    std::vector<unsigned> relay = classical;
    // The relay list follows what hybrid_group_available reports on this machine, so the test
    // holds with or without the hybrid group.
    if (ostrad::tls::hybrid_group_available()) relay.insert(relay.begin(), 0x11ec);  // X25519MLKEM768
    EXPECT_EQ(offered_groups(Client::Relay), relay);
}

TEST(TlsClientContext, BuiltInRootsAreLoaded) {
    auto ctx = client_ctx();
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(store);
    // The store's own stack is read here and not freed.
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
        // A fresh SSL per case keeps an earlier case's SNI from showing up in a later one.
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
    // An empty host is rejected outright.
    EXPECT_FALSE(ostrad::tls::set_peer_host(ssl.get(), "").has_value());
}

}  // namespace
