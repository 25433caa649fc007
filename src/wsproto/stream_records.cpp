/*
 * Gives JSON codecs for two stream payloads. An open request is read as a record with "workspace"
 * and "channel". A health response is written as an object with ok, version and uptime_secs.
 */
#include "wsproto/stream_records.hpp"

namespace ostrad::wsproto {

bool read_value(json::Reader& r, OpenStream& out) {
    return r.read_record({"struct OpenStream"}, {
        json::field("workspace", out.workspace),
        json::field("channel", out.channel),
    });
}

expected<OpenStream, json::Error> decode_open_stream(std::span<const std::uint8_t> payload) {
    return json::read<OpenStream>(json::as_text(payload));
}

std::vector<std::uint8_t> encode_health_response(const HealthResponse& response) {
    std::vector<std::uint8_t> out;
    // The reserve only sets starting capacity; longer output still grows the vector.
    out.reserve(128);
    json::ByteWriter w(out);
    w.begin_object();
    w.field("ok", response.ok);
    w.field("version", response.version);
    w.field("uptime_secs", response.uptime_secs);
    w.end_object();
    return out;
}

}  // namespace ostrad::wsproto
