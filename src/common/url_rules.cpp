/*
 * Decides whether a URL host can reach only this machine: a case-insensitive match on localhost,
 * or a parsed IPv4 or IPv6 loopback address.
 */
#include "common/url_rules.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

namespace ostrad {

bool is_loopback_host(std::string_view host) {
    constexpr std::string_view kLocalhost = "localhost";
    if (host.size() == kLocalhost.size()) {
        bool same = true;
        for (std::size_t i = 0; i < host.size(); ++i) {
            char c = host[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            same = same && c == kLocalhost[i];
        }
        if (same) return true;
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty() || host.size() > 64 || host.find('\0') != std::string_view::npos) return false;
    const std::string text(host);
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
    }
    return false;
}

}  // namespace ostrad
