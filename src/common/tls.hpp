// The TLS client settings that every outbound TLS connection of the daemon uses: the relay link
// and the HTTP client. One place decides the protocol versions, cipher suites, key-exchange
// groups and trusted roots, so the two clients can never drift apart.
#pragma once

#include "common/expected.hpp"

#include <openssl/types.h>

#include <string>
#include <string_view>

namespace ostrad::tls {

// The two TLS clients of the daemon. They differ only in their key-exchange groups.
enum class Client {
    Relay,  // the relay link: the hybrid X25519MLKEM768 first, where the library has it
    Http,   // enrollment and self-update: the classical groups only
};

// The key-exchange groups that `client` offers, in order of preference, as an OpenSSL group list:
// "X25519MLKEM768:X25519:P-256:P-384" for the relay when `hybrid_available`, otherwise
// "X25519:P-256:P-384".
std::string_view key_exchange_groups(Client client, bool hybrid_available) noexcept;

// Applies the client settings to `ctx`: TLS 1.2 and 1.3 only; the suites TLS_AES_256_GCM_SHA384,
// TLS_AES_128_GCM_SHA256, TLS_CHACHA20_POLY1305_SHA256 for 1.3 and the six ECDHE AEAD suites
// (ECDSA before RSA; AES-256-GCM, AES-128-GCM, ChaCha20-Poly1305) for 1.2; the groups of
// `key_exchange_groups(client, hybrid_group_available())`; peer verification on, against the
// built-in roots plus any test roots. The error text names the setting that the library refused.
expected<void, std::string> configure_client_context(SSL_CTX* ctx, Client client);

// Test-only: trusts the PEM certificate(s) in `pem` as additional roots, for every context
// configured before or after the call, for the rest of the process. Aborts on input that holds
// no certificate (a test set-up error).
void add_test_root_ca_pem(std::string_view pem);

// Makes `ssl` verify the server against `host`: a name is checked against the certificate's DNS
// names and sent as SNI; an IPv4 or IPv6 literal (brackets allowed) is checked against its IP
// addresses and not sent as SNI. Call before the handshake.
expected<void, std::string> set_peer_host(SSL* ssl, std::string_view host);

// True when the built-in TLS library offers the X25519MLKEM768 hybrid group.
bool hybrid_group_available();

}  // namespace ostrad::tls
