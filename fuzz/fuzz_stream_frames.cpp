// Stream-frame scanner over arbitrary bytes, as the data-stream proxy runs it over what the relay
// sends: it never reads past its input, walks the frames one after another, and every frame it
// finds, rebuilt from frame_prefix and its payload, scans again to the same frame.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "tunnel/frames.hpp"

using namespace ostrad::tunnel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> rest(data, size);
    for (;;) {
        auto scan = parse_frame(rest);
        if (!scan) {
            (void)scan.error().to_string();
            return 0;
        }
        if (!scan->frame) {
            if (scan->size <= rest.size()) std::abort();  // asks for more than it has
            return 0;
        }
        const auto& frame = *scan->frame;
        if (scan->size > rest.size() || scan->size < 8) std::abort();
        if (frame.payload.data() < rest.data() ||
            frame.payload.data() + frame.payload.size() > rest.data() + scan->size)
            std::abort();

        auto prefix = frame_prefix(frame.header, frame.payload.size());
        if (!prefix) std::abort();
        std::vector<std::uint8_t> again(prefix->view().begin(), prefix->view().end());
        again.insert(again.end(), frame.payload.begin(), frame.payload.end());
        auto rescan = parse_frame(again);
        if (!rescan || !rescan->frame || rescan->size != again.size()) std::abort();
        if (!(rescan->frame->header == frame.header) ||
            !std::equal(frame.payload.begin(), frame.payload.end(), rescan->frame->payload.begin(),
                        rescan->frame->payload.end()))
            std::abort();
        rest = rest.subspan(scan->size);
    }
}
