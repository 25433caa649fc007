// The records of a data stream: the `OpenStream` that its first frame carries and the
// `HealthResponse` sent back on the "health" channel.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/expected.hpp"
#include "common/json.hpp"
#include "wsproto/ids.hpp"

namespace ostrad::wsproto {

struct OpenStream {
    Uuid workspace;
    std::string channel;  // exactly as sent: no trimming, no change of case

    friend bool operator==(const OpenStream&, const OpenStream&) = default;
};

struct HealthResponse {
    bool ok = false;
    std::string version;
    std::uint64_t uptime_secs = 0;

    friend bool operator==(const HealthResponse&, const HealthResponse&) = default;
};

// Reads the payload of a data stream's open frame straight from its text.
expected<OpenStream, json::Error> decode_open_stream(std::span<const std::uint8_t> payload);

// The compact JSON of a health reply: {"ok":..,"version":"..","uptime_secs":..}.
std::vector<std::uint8_t> encode_health_response(const HealthResponse& response);

bool read_value(json::Reader& r, OpenStream& out);

}  // namespace ostrad::wsproto
