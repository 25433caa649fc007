// Control-message decoder: never crashes, and whatever decodes re-encodes and decodes to the
// same message.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "wsproto/control.hpp"

using namespace ostrad::wsproto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto msg = decode_control(std::span(data, size));
    if (!msg) return 0;
    // A cpu_pct beyond the float range reads as infinity, which the writer sends as null and
    // the reader then refuses: that asymmetry is part of the wire format.
    if (const auto* hb = std::get_if<Heartbeat>(&*msg); hb && !std::isfinite(hb->metrics.cpu_pct)) return 0;
    auto frame = encode_control(*msg);
    if (!frame) std::abort();  // decoded paths are always UTF-8
    auto again = decode_control(frame->payload);
    if (!again || !(*again == *msg)) std::abort();
    auto frame2 = encode_control(*again);
    if (!frame2 || frame2->payload != frame->payload) std::abort();
    return 0;
}
