// Frame decoder: never reads past its input, and every decoded frame re-encodes and decodes to
// the same frame.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "wsproto/frame.hpp"

using namespace ostrad::wsproto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto frame = decode_frame(std::span(data, size));
    if (!frame) {
        (void)frame.error().to_string();
        (void)frame.error().debug_form();
        return 0;
    }
    const auto bytes = encode_frame(*frame);
    auto again = decode_frame(bytes);
    if (!again || !(*again == *frame)) std::abort();
    if (encode_frame(*again) != bytes) std::abort();
    return 0;
}
