/*
 * Resolves a host and port to TCP endpoints. A numeric address with a numeric port is answered at
 * once; anything else goes through getaddrinfo, or through a lookup installed by
 * set_name_lookup_for_test, which runs via run_blocking so the awaiting coroutine does not block.
 * The lookup in use is read under one mutex, so a test may replace it while lookups run.
 * getaddrinfo's failures come back as Asio resolver error codes, and a cancelled lookup comes back
 * as operation_aborted rather than as an exception.
 */
#include "tunnel/detail/name_lookup.hpp"

#include "common/cancellation.hpp"
#include "common/run_blocking.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>

namespace ostrad::tunnel {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// getaddrinfo's failures as the error codes Asio's resolver gives them, so that the texts stay
// the resolver's ("Host not found (authoritative)", ...).
error_code lookup_error(int rc, int saved_errno) {
    // For EAI_SYSTEM the real cause is in errno; the caller passes it in straight after
    // getaddrinfo returns, before anything else can overwrite it.
    if (rc == EAI_SYSTEM) return error_code(saved_errno, boost::system::system_category());
    if (rc == EAI_AGAIN) return asio::error::host_not_found_try_again;
    if (rc == EAI_BADFLAGS) return asio::error::invalid_argument;
    if (rc == EAI_FAIL) return asio::error::no_recovery;
    if (rc == EAI_FAMILY) return asio::error::address_family_not_supported;
    if (rc == EAI_MEMORY) return asio::error::no_memory;
    if (rc == EAI_NONAME) return asio::error::host_not_found;
#ifdef EAI_ADDRFAMILY
    if (rc == EAI_ADDRFAMILY) return asio::error::host_not_found;
#endif
#ifdef EAI_NODATA
    if (rc == EAI_NODATA) return asio::error::host_not_found;
#endif
    if (rc == EAI_SERVICE) return asio::error::service_not_found;
    if (rc == EAI_SOCKTYPE) return asio::error::socket_type_not_supported;
    // Codes not named above keep their own value in Asio's addrinfo category.
    return error_code(rc, asio::error::get_addrinfo_category());
}

// The mutex and the replacement lookup are function-local statics, so they are built on first use,
// whatever the order of static initialization.
std::mutex& lookup_mutex() {
    static std::mutex m;
    return m;
}

NameLookup& replaced_lookup() {
    static NameLookup lookup;
    return lookup;
}

// Copies the function out under the lock, so the caller runs its own copy even if a test swaps the
// lookup during the call. An empty replacement means the system lookup.
NameLookup current_lookup() {
    std::lock_guard lock(lookup_mutex());
    if (replaced_lookup()) return replaced_lookup();
    return &system_name_lookup;
}

}  // namespace

expected<Endpoints, error_code> system_name_lookup(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    if (rc != 0) return unexpected(lookup_error(rc, errno));
    // From here on, the list is freed on every return path.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, &::freeaddrinfo);
    Endpoints out;
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
        // Only IPv4 and IPv6 entries become endpoints; entries of other families are skipped.
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
        asio::ip::tcp::endpoint endpoint;
        // An address longer than the endpoint's storage is skipped, so the memcpy below stays
        // within the endpoint.
        if (a->ai_addrlen > endpoint.capacity()) continue;
        std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
        endpoint.resize(a->ai_addrlen);
        out.push_back(endpoint);
    }
    // A successful lookup that yields no usable entry is reported as host_not_found.
    if (out.empty()) return unexpected(error_code(asio::error::host_not_found));
    return out;
}

asio::awaitable<expected<Endpoints, error_code>> resolve_endpoints(std::string host, std::string port) {
    error_code not_literal;
    const auto address = asio::ip::make_address(host, not_literal);
    unsigned short number = 0;
    const auto [end, parsed] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (!not_literal && parsed == std::errc{} && end == port.data() + port.size()) {
        co_return Endpoints{asio::ip::tcp::endpoint(address, number)};
    }
    // The lookup is chosen now, and host and port are moved into the lambda, so the blocking work
    // owns everything it uses.
    auto lookup = [run = current_lookup(), host = std::move(host), port = std::move(port)] { return run(host, port); };
    try {
        auto looking = run_blocking(std::move(lookup));
        co_return co_await std::move(looking);
    } catch (const boost::system::system_error& e) {
        // Errors other than cancellation propagate; a cancellation falls through to the
        // operation_aborted result below.
        if (!is_cancellation(e.code())) throw;
    }
    co_return unexpected(error_code(asio::error::operation_aborted));
}

// Passing an empty lookup brings back the system lookup, because current_lookup falls back
// whenever the replacement is empty.
void set_name_lookup_for_test(NameLookup lookup) {
    std::lock_guard lock(lookup_mutex());
    replaced_lookup() = std::move(lookup);
}

}  // namespace ostrad::tunnel
