// The WebSocket frame reader, fed the way the adapter feeds it: reads of the connection land in
// space() in pieces of random size while the caller parses what came before, with random read
// sizes of its own.
//
// Mode 0: a random byte stream framed by a random legal peer (random message and fragment sizes,
// empty fragments first, between and last, pings, pongs, empty and text messages at random
// places, client or server side, optionally a close frame at the end): the bytes handed out must
// be the stream, the pings reported must be the pings sent, and nothing may be an error.
// Mode 1: arbitrary bytes: the reader never hands out more than asked, never reads beyond what
// was committed (AddressSanitizer), and ends in data, a wait for more, a close or an error.
#include "tunnel/detail/ws_frames.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace ostrad::tunnel;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void put_frame(std::string& wire, bool fin, std::uint8_t op, const std::string& payload, bool masked,
               FuzzedDataProvider& fdp) {
    std::uint8_t head[kWsMaxHeader];
    std::uint8_t key[4] = {};
    if (masked) {
        for (auto& k : key) k = fdp.ConsumeIntegral<std::uint8_t>();
    }
    std::size_t len = put_ws_header(head, op, payload.size(), masked ? key : nullptr);
    if (!fin) head[0] &= 0x7f;
    wire.append(reinterpret_cast<const char*>(head), len);
    std::string body = payload;
    if (masked) {
        ws_mask_copy(reinterpret_cast<std::uint8_t*>(body.data()), reinterpret_cast<const std::uint8_t*>(body.data()),
                     body.size(), key, 0);
    }
    wire += body;
}

std::string control_payload(FuzzedDataProvider& fdp) {
    return fdp.ConsumeBytesAsString(fdp.ConsumeIntegralInRange<std::size_t>(0, kWsMaxControlPayload));
}

// A legal peer's wire bytes for `stream`, and what the reader must report.
struct Framed {
    std::string wire;
    std::vector<std::string> pings;
    bool closes = false;
};

Framed frame_stream(const std::string& stream, bool masked, FuzzedDataProvider& fdp) {
    Framed out;
    std::size_t at = 0;
    auto controls = [&] {
        while (fdp.ConsumeProbability<float>() > 0.8f) {  // (an exhausted input gives 0)
            const bool ping = fdp.ConsumeBool();
            const std::string p = control_payload(fdp);
            put_frame(out.wire, true, ping ? ws_opcode::kPing : ws_opcode::kPong, p, masked, fdp);
            if (ping) out.pings.push_back(p);
        }
    };
    for (;;) {
        if (at == stream.size() && !(fdp.ConsumeProbability<float>() > 0.9f)) break;
        controls();
        if (fdp.remaining_bytes() > 0 && fdp.ConsumeProbability<float>() > 0.9f) {
            // A text message (fragmented or not) or an empty binary message: nothing for the stream.
            if (fdp.ConsumeBool()) {
                put_frame(out.wire, true, ws_opcode::kBinary, "", masked, fdp);
            } else {
                const int parts = fdp.ConsumeIntegralInRange<int>(1, 3);
                for (int i = 0; i < parts; ++i) {
                    put_frame(out.wire, i + 1 == parts, i == 0 ? ws_opcode::kText : ws_opcode::kContinuation,
                              fdp.ConsumeBytesAsString(fdp.ConsumeIntegralInRange<std::size_t>(0, 300)), masked, fdp);
                    controls();
                }
            }
            continue;
        }
        // A binary message of up to 70,000 bytes, in 1 to 5 fragments (any of them may be empty).
        // Once the input is used up, the rest of the stream goes as one message.
        const bool rest = fdp.remaining_bytes() == 0;
        const std::size_t size =
            rest ? stream.size() - at : std::min(stream.size() - at, fdp.ConsumeIntegralInRange<std::size_t>(0, 70000));
        const int parts = rest ? 1 : fdp.ConsumeIntegralInRange<int>(1, 5);
        std::size_t left = size;
        for (int i = 0; i < parts; ++i) {
            const bool last = i + 1 == parts;
            const std::size_t n = last ? left : fdp.ConsumeIntegralInRange<std::size_t>(0, left);
            put_frame(out.wire, last, i == 0 ? ws_opcode::kBinary : ws_opcode::kContinuation, stream.substr(at, n),
                      masked, fdp);
            at += n;
            left -= n;
            if (!last) controls();
        }
    }
    controls();
    if (fdp.ConsumeBool()) {
        std::string payload;
        if (fdp.ConsumeBool()) payload = {char(0x03), char(0xe8)};  // 1000
        put_frame(out.wire, true, ws_opcode::kClose, payload, masked, fdp);
        out.closes = true;
        // Whatever follows a close frame is never parsed.
        out.wire += fdp.ConsumeBytesAsString(fdp.ConsumeIntegralInRange<std::size_t>(0, 40));
    }
    return out;
}

// Feeds `wire` into `reader` in random pieces, parsing with random read sizes between them and
// while a piece is "in flight" (space taken, not committed yet). Calls `on_event` for every
// event but NeedMore; stops when it returns false.
template <class OnEvent>
void feed(WsFrameReader& reader, const std::string& wire, FuzzedDataProvider& fdp, OnEvent on_event) {
    std::size_t sent = 0;
    std::vector<std::uint8_t> dst(70000);
    auto parse = [&](int rounds) {
        for (int i = 0; i < rounds; ++i) {
            const std::size_t n = fdp.ConsumeIntegralInRange<std::size_t>(1, dst.size());
            const auto ev = reader.next(dst.data(), n);
            if (ev.kind == WsFrameReader::Kind::NeedMore) return true;
            if (ev.kind == WsFrameReader::Kind::Data) check(ev.bytes >= 1 && ev.bytes <= n);
            if (!on_event(ev, dst.data())) return false;
        }
        return true;
    };
    for (int guard = 0; guard < 1000000; ++guard) {
        const std::span<std::uint8_t> room = reader.space();
        if (sent == wire.size()) {
            // Everything is in: parse to the end.
            while (true) {
                const auto ev = reader.next(dst.data(), dst.size());
                if (ev.kind == WsFrameReader::Kind::NeedMore) return;
                if (!on_event(ev, dst.data())) return;
            }
        }
        if (room.empty()) {
            if (!parse(1 << 20)) return;
            check(!reader.space().empty() || reader.buffered() == 0);
            continue;
        }
        const std::size_t piece =
            std::min({room.size(), wire.size() - sent, fdp.ConsumeIntegralInRange<std::size_t>(1, 40000)});
        // The parse that runs while this read is in flight must not disturb it.
        if (!parse(fdp.ConsumeIntegralInRange<int>(0, 3))) return;
        std::memcpy(room.data(), wire.data() + sent, piece);
        reader.commit(piece);
        sent += piece;
        if (!parse(fdp.ConsumeIntegralInRange<int>(0, 8))) return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider fdp(data, size);
    const bool legal = fdp.ConsumeBool();
    const bool server_side = fdp.ConsumeBool();  // the reader expects masked frames
    // A small buffer too, so that room runs out and the bytes move to the front often.
    const std::size_t buffer = fdp.ConsumeBool() ? WsFrameReader::kBufferSize : fdp.ConsumeIntegralInRange<std::size_t>(160, 4096);
    WsFrameReader reader(server_side, buffer);

    if (!legal) {
        const std::string wire = fdp.ConsumeRemainingBytesAsString();
        bool over = false;
        feed(reader, wire, fdp, [&](const WsFrameReader::Event& ev, const std::uint8_t*) {
            check(!over);
            if (ev.kind == WsFrameReader::Kind::Ping) check(ev.payload.size() <= kWsMaxControlPayload);
            if (ev.kind == WsFrameReader::Kind::Close || ev.kind == WsFrameReader::Kind::Error) over = true;
            return !over;
        });
        return 0;
    }

    const std::string stream = fdp.ConsumeBytesAsString(fdp.ConsumeIntegralInRange<std::size_t>(0, 200000));
    const Framed framed = frame_stream(stream, server_side, fdp);
    std::string got;
    std::size_t pings = 0;
    bool closed = false;
    feed(reader, framed.wire, fdp, [&](const WsFrameReader::Event& ev, const std::uint8_t* dst) {
        switch (ev.kind) {
            case WsFrameReader::Kind::Data:
                check(!closed);
                got.append(reinterpret_cast<const char*>(dst), ev.bytes);
                check(got.size() <= stream.size() && std::memcmp(got.data(), stream.data(), got.size()) == 0);
                return true;
            case WsFrameReader::Kind::Ping:
                check(pings < framed.pings.size());
                check(std::string(ev.payload.begin(), ev.payload.end()) == framed.pings[pings]);
                ++pings;
                return true;
            case WsFrameReader::Kind::Close:
                check(framed.closes);
                closed = true;
                return false;
            default:
                std::abort();  // a legal peer never breaks the rules
        }
    });
    check(got == stream);
    check(pings == framed.pings.size());
    check(closed == framed.closes);
    return 0;
}
