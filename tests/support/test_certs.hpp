// Throw-away certificates for TLS servers in tests and benchmarks: a test CA, made afresh on every
// call, and a server certificate it signed for localhost and 127.0.0.1. A client trusts the CA
// (tls::add_test_root_ca_pem) and verifies the server as it would any other.
//
//   auto certs = ostrad::test::make_test_certificates();
//   ostrad::tls::add_test_root_ca_pem(certs.ca_pem);
//   ostrad::test::use_server_certificate(server_ctx, certs);   // an SSL_CTX of the server role
#pragma once

#include <openssl/types.h>

#include <string>

namespace ostrad::test {

struct TestCertificates {
    std::string ca_pem;           // the CA's certificate: what a client trusts
    std::string server_cert_pem;  // CN localhost; names DNS:localhost and IP:127.0.0.1
    std::string server_key_pem;   // its P-256 private key (PKCS#8)
};

// Throws std::runtime_error when OpenSSL refuses a step.
TestCertificates make_test_certificates();

// Makes `ctx` present the server certificate with its key. Throws std::runtime_error when OpenSSL
// refuses either.
void use_server_certificate(SSL_CTX* ctx, const TestCertificates& certs);

// A loopback TLS pair's contexts in one step: a fresh test CA trusted by every client context,
// `client` set up as the daemon's relay link (tls::configure_client_context), `server` presenting
// the CA's certificate with OpenSSL's default server settings. Throws std::runtime_error when a
// step fails.
void configure_test_tls(SSL_CTX* client, SSL_CTX* server);

}  // namespace ostrad::test
