// Data-stream records: the OpenStream reader never crashes and what it reads writes back and
// reads again to the same record; a health reply built from the input reads back field for field.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "common/json.hpp"
#include "common/text.hpp"
#include "wsproto/stream_records.hpp"

using namespace ostrad;
using namespace ostrad::wsproto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto open = decode_open_stream(std::span(data, size));
    if (open) {
        std::vector<std::uint8_t> out;
        json::ByteWriter w(out);
        w.begin_object();
        w.field("workspace", open->workspace);
        w.field("channel", open->channel);
        w.end_object();
        auto again = decode_open_stream(out);
        if (!again || !(*again == *open)) std::abort();
    }

    // The same bytes as a health reply's values: ok, uptime, then the version text.
    if (size >= 9) {
        HealthResponse h;
        h.ok = (data[0] & 1) != 0;
        std::memcpy(&h.uptime_secs, data + 1, 8);
        h.version.assign(reinterpret_cast<const char*>(data + 9), size - 9);
        const auto bytes = encode_health_response(h);
        HealthResponse back;
        auto read = json::read_with(json::as_text(bytes), [&](json::Reader& r) {
            return r.read_record({"struct HealthResponse"}, {
                json::field("ok", back.ok),
                json::field("version", back.version),
                json::field("uptime_secs", back.uptime_secs),
            });
        });
        if (!read || back.ok != h.ok || back.uptime_secs != h.uptime_secs) std::abort();
        // The writer replaces bytes that are not UTF-8 with U+FFFD.
        if (back.version != (is_valid_utf8(h.version) ? h.version : utf8_lossy(h.version))) std::abort();
    }
    return 0;
}
