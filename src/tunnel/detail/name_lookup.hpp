// The relay host's name lookup, in a form the caller can abandon.
//
// Asio 1.81 cannot cancel a resolver's lookup: a caller that gives up still waits for the lookup
// to finish, and tearing the io_context down joins the resolver's thread, so a stalled name server
// holds a shutdown for as long as its own timeout. Here each lookup runs on a detached thread of
// its own (run_blocking) and the wait for it is cancellable at once; a lookup that never returns
// keeps only its thread, which the process's exit ends.
#pragma once

#include "common/expected.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <string>
#include <vector>

namespace ostrad::tunnel {

using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;

// A blocking lookup of a host name and a port for TCP. It runs on a thread of its own and may
// block as long as it likes (or forever); it must own what it uses.
using NameLookup = std::function<expected<Endpoints, boost::system::error_code>(const std::string& host,
                                                                               const std::string& port)>;

// getaddrinfo for TCP, any address family, in the order the system gives; a failure as Asio's
// resolver reports it (host_not_found "Host not found (authoritative)", ...).
expected<Endpoints, boost::system::error_code> system_name_lookup(const std::string& host, const std::string& port);

// The addresses of `host` at `port`. A host that is an IPv4 or IPv6 address (without brackets) and
// a decimal port are taken as they are, without a lookup; anything else goes through the lookup
// (system_name_lookup unless a test replaced it). A cancelled wait ends at once with
// operation_aborted, leaving the lookup to finish, or never finish, on its own.
boost::asio::awaitable<expected<Endpoints, boost::system::error_code>> resolve_endpoints(std::string host,
                                                                                      std::string port);

// Tests only: the lookup resolve_endpoints uses from now on (an empty one: the system's again).
void set_name_lookup_for_test(NameLookup lookup);

}  // namespace ostrad::tunnel
