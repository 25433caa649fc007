// The lower-case hexadecimal SHA-256 of a text, as an update manifest publishes it.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include <openssl/evp.h>

namespace ostrad::test {

inline std::string sha256_hex(std::string_view s) {
    unsigned char d[32];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), nullptr);
    std::string out;
    char buf[3];
    for (unsigned char b : d) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        out += buf;
    }
    return out;
}

}  // namespace ostrad::test
