// Rules on URLs that more than one component applies.
#pragma once

#include <string_view>

namespace ostrad {

// True for a host that can only reach this machine: "localhost" (any letter case), an IPv4
// address in 127.0.0.0/8, or the IPv6 loopback ::1 (with or without brackets). Plain ws:// and
// http:// are allowed only to such hosts.
bool is_loopback_host(std::string_view host);

}  // namespace ostrad
