// The WebSocket frame reader, fed the way the adapter feeds it: reads of the connection land in
// space() in pieces of random size while the caller parses what came before, with random read
// sizes of its own.
//
// Legal input: a random byte stream framed by a random legal peer (random message and fragment
// sizes, empty fragments first, between and last, pings, pongs, empty messages and UTF-8 text
// messages split anywhere at random places, client or server side, optionally a close frame at
// the end): the bytes handed out must be the stream, the pings reported must be the pings sent,
// and nothing may be an error.
// Either way the caller may switch at a random moment to dropping the payloads (a null
// destination, as the adapter does once its close frame is out): from then on Data counts the
// bytes dropped, and the bytes handed out before it and the bytes dropped after it must together
// be the payloads, with everything else reported as without the switch.
// Other input, either arbitrary bytes or frames put together by a peer that breaks rules at
// random (reserved bits, unknown opcodes, the wrong mask bit, fragmented or long control frames,
// lengths not in their shortest form or beyond 2^63, continuations outside a message and data
// frames inside one, text that is not UTF-8, bad close codes and reasons, an input cut anywhere):
// whatever the reader reports must be what a reference model of RFC 6455's rules, written
// separately below, says for the same bytes; and the reader never hands out more than asked nor
// reads beyond what was committed (AddressSanitizer).
#include "tunnel/detail/ws_frames.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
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

// Valid UTF-8 of about `chars` characters of 1 to 4 bytes each.
std::string utf8_text(FuzzedDataProvider& fdp, std::size_t chars) {
    std::string s;
    for (std::size_t i = 0; i < chars && fdp.remaining_bytes() > 0; ++i) {
        std::uint32_t cp = 0;
        switch (fdp.ConsumeIntegralInRange<int>(0, 3)) {
            case 0: cp = fdp.ConsumeIntegralInRange<std::uint32_t>(0, 0x7f); break;
            case 1: cp = fdp.ConsumeIntegralInRange<std::uint32_t>(0x80, 0x7ff); break;
            case 2:
                cp = fdp.ConsumeIntegralInRange<std::uint32_t>(0x800, 0xfffd);
                if (cp >= 0xd800 && cp <= 0xdfff) cp -= 0x800;  // no surrogates
                break;
            default: cp = fdp.ConsumeIntegralInRange<std::uint32_t>(0x10000, 0x10ffff); break;
        }
        if (cp < 0x80) {
            s += char(cp);
        } else if (cp < 0x800) {
            s += char(0xc0 | (cp >> 6));
            s += char(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            s += char(0xe0 | (cp >> 12));
            s += char(0x80 | ((cp >> 6) & 0x3f));
            s += char(0x80 | (cp & 0x3f));
        } else {
            s += char(0xf0 | (cp >> 18));
            s += char(0x80 | ((cp >> 12) & 0x3f));
            s += char(0x80 | ((cp >> 6) & 0x3f));
            s += char(0x80 | (cp & 0x3f));
        }
    }
    return s;
}

// ---- the reference model ----
//
// RFC 6455's rules for the frames one side reads (sections 5.2-5.6 and 7.4; text per RFC 3629),
// applied plainly to the whole input at once. Each rule is judged once the bytes it needs are in:
// the first two bytes of a frame, its whole header for the length, a control frame whole, text
// as far as it has come.

// What the reader must report for an input.
struct Outcome {
    std::string data;  // binary payload bytes handed out, in order
    std::vector<std::string> pings;
    enum class End { More, Close, Fail } end = End::More;
    std::optional<std::uint16_t> close_code;  // Close: the peer's status code, when it sent one
    std::uint16_t answer = 0;                 // Fail: the status code of our close frame
    bool cut = false;                         // More: the input ends inside a frame or a message

    bool operator==(const Outcome&) const = default;
};

// Whether the code points that `s` can still become (it starts a character that the end of `s`
// cuts short, of `len` bytes when whole) include a valid one: the code points it can become
// form one range, its missing bits all 0 to all 1.
bool model_char_completable(const std::string& s, std::size_t at, std::size_t len, std::uint32_t lead_bits) {
    std::uint32_t lo = lead_bits, hi = lead_bits;
    for (std::size_t k = 1; k < len; ++k) {
        if (at + k < s.size()) {
            const std::uint32_t six = std::uint8_t(s[at + k]) & 0x3f;
            lo = lo << 6 | six;
            hi = hi << 6 | six;
        } else {
            lo = lo << 6;
            hi = hi << 6 | 0x3f;
        }
    }
    static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    lo = std::max(lo, kSmallest[len]);
    hi = std::min<std::uint32_t>(hi, 0x10ffff);
    if (lo > hi) return false;
    return !(lo >= 0xd800 && hi <= 0xdfff);  // not only surrogates
}

// `s` is valid UTF-8, or (with `prefix`) the start of valid UTF-8.
bool model_utf8(const std::string& s, bool prefix) {
    for (std::size_t i = 0; i < s.size();) {
        const std::uint8_t b = std::uint8_t(s[i]);
        std::size_t len;
        std::uint32_t cp;
        if (b < 0x80) {
            ++i;
            continue;
        } else if ((b & 0xe0) == 0xc0) {
            len = 2;
            cp = b & 0x1f;
        } else if ((b & 0xf0) == 0xe0) {
            len = 3;
            cp = b & 0x0f;
        } else if ((b & 0xf8) == 0xf0) {
            len = 4;
            cp = b & 0x07;
        } else {
            return false;
        }
        for (std::size_t k = 1; k < len && i + k < s.size(); ++k) {
            if ((std::uint8_t(s[i + k]) & 0xc0) != 0x80) return false;
        }
        if (i + len > s.size()) return prefix && model_char_completable(s, i, len, cp);
        for (std::size_t k = 1; k < len; ++k) cp = cp << 6 | (std::uint8_t(s[i + k]) & 0x3f);
        static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kSmallest[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += len;
    }
    return true;
}

bool model_close_code(std::uint16_t code) {
    static constexpr std::uint16_t kDefined[] = {1000, 1001, 1002, 1003, 1007, 1008, 1009,
                                                 1010, 1011, 1012, 1013, 1014};
    for (std::uint16_t d : kDefined) {
        if (code == d) return true;
    }
    return code >= 3000 && code <= 4999;
}

std::uint64_t model_be(const std::string& s, std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int k = 0; k < bytes; ++k) v = v << 8 | std::uint8_t(s[at + k]);
    return v;
}

Outcome model(const std::string& in, bool masked_side) {
    Outcome out;
    auto fail = [&](std::uint16_t answer) {
        out.end = Outcome::End::Fail;
        out.answer = answer;
        return out;
    };
    bool in_message = false, text_message = false;
    std::string text;
    std::size_t i = 0;
    for (;;) {
        const std::size_t left = in.size() - i;
        if (left < 2) {
            out.cut = left > 0 || in_message;
            return out;
        }
        const std::uint8_t b0 = std::uint8_t(in[i]), b1 = std::uint8_t(in[i + 1]);
        const bool fin = (b0 & 0x80) != 0, mask = (b1 & 0x80) != 0;
        const int op = b0 & 0x0f;
        const std::uint64_t len7 = b1 & 0x7f;
        if ((b0 & 0x70) != 0) return fail(1002);  // no extension defines them
        if (!(op == 0 || op == 1 || op == 2 || op == 8 || op == 9 || op == 10)) return fail(1002);
        if (mask != masked_side) return fail(1002);  // a client masks, a server does not
        const bool control = op >= 8;
        if (control && (!fin || len7 > 125)) return fail(1002);
        if (op == 0 && !in_message) return fail(1002);
        if ((op == 1 || op == 2) && in_message) return fail(1002);
        const std::size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
        const std::size_t header = 2 + ext + (mask ? 4 : 0);
        if (left < header) {
            out.cut = true;
            return out;
        }
        std::uint64_t len = len7;
        if (ext == 2) {
            len = model_be(in, i + 2, 2);
            if (len < 126) return fail(1002);
        } else if (ext == 8) {
            len = model_be(in, i + 2, 8);
            if (len <= 0xffff || len >= (std::uint64_t(1) << 63)) return fail(1002);
        }
        std::uint8_t key[4] = {};
        if (mask) std::memcpy(key, in.data() + i + 2 + ext, 4);
        i += header;
        const std::size_t have = std::size_t(std::min<std::uint64_t>(len, in.size() - i));
        std::string payload = in.substr(i, have);
        for (std::size_t k = 0; k < payload.size(); ++k) payload[k] = char(payload[k] ^ key[k % 4]);

        if (control) {
            if (have < len) {
                out.cut = true;
                return out;
            }
            i += have;
            if (op == 10) continue;  // pong
            if (op == 9) {
                out.pings.push_back(payload);
                continue;
            }
            if (payload.size() == 1) return fail(1002);
            if (payload.size() >= 2) {
                const auto code = std::uint16_t(model_be(payload, 0, 2));
                if (!model_close_code(code)) return fail(1002);
                if (!model_utf8(payload.substr(2), false)) return fail(1002);
                out.close_code = code;
            }
            out.end = Outcome::End::Close;
            return out;
        }

        if (op != 0) {
            text_message = op == 1;
            text.clear();
        }
        in_message = !fin;
        if (text_message) {
            text += payload;
            if (!model_utf8(text, true)) return fail(1007);
        } else {
            out.data += payload;
        }
        if (have < len) {
            out.cut = true;
            return out;
        }
        if (text_message && fin && !model_utf8(text, false)) return fail(1007);
        i += have;
    }
}

// ---- a peer that breaks rules at random ----

// One frame's header as written, the rules of the length and the mask bit left to the caller.
void put_raw_header(std::string& wire, std::uint8_t b0, bool mask_bit, std::uint64_t len, int form) {
    wire += char(b0);
    const char m = mask_bit ? char(0x80) : char(0);
    if (form == 0) {  // shortest
        form = len < 126 ? 1 : len <= 0xffff ? 2 : 3;
    }
    if (form == 1) {
        wire += char(m | char(len & 0x7f));
    } else if (form == 2) {
        wire += char(m | 126);
        for (int k = 1; k >= 0; --k) wire += char(len >> (8 * k));
    } else {
        wire += char(m | 127);
        for (int k = 7; k >= 0; --k) wire += char(len >> (8 * k));
    }
}

std::string illegal_frames(FuzzedDataProvider& fdp, bool masked_side) {
    static constexpr std::uint16_t kCodes[] = {0,    999,  1000, 1001, 1003, 1004, 1005, 1006, 1007, 1011,
                                               1012, 1014, 1015, 1016, 2999, 3000, 4000, 4999, 5000, 65535};
    std::string wire;
    const int frames = fdp.ConsumeIntegralInRange<int>(1, 12);
    for (int f = 0; f < frames && fdp.remaining_bytes() > 0; ++f) {
        static constexpr std::uint8_t kOps[] = {0, 1, 2, 8, 9, 10, 0, 1, 2, 9};
        std::uint8_t op = kOps[fdp.ConsumeIntegralInRange<std::size_t>(0, std::size(kOps) - 1)];
        if (fdp.ConsumeProbability<float>() < 0.05f) op = fdp.ConsumeIntegralInRange<std::uint8_t>(0, 15);
        bool fin = fdp.ConsumeProbability<float>() < 0.7f;
        std::uint8_t rsv = 0;
        if (fdp.ConsumeProbability<float>() < 0.05f) rsv = fdp.ConsumeIntegralInRange<std::uint8_t>(1, 7);
        bool mask = masked_side;
        if (fdp.ConsumeProbability<float>() < 0.03f) mask = !mask;

        std::string payload;
        switch (op) {
            case 1:
            case 0:
                if (fdp.ConsumeBool()) {
                    payload = utf8_text(fdp, fdp.ConsumeIntegralInRange<std::size_t>(0, 20));
                    // Cut inside a character, or made invalid by one byte.
                    if (!payload.empty() && fdp.ConsumeProbability<float>() < 0.3f) {
                        payload.resize(fdp.ConsumeIntegralInRange<std::size_t>(0, payload.size() - 1));
                    }
                    if (!payload.empty() && fdp.ConsumeProbability<float>() < 0.2f) {
                        payload[fdp.ConsumeIntegralInRange<std::size_t>(0, payload.size() - 1)] =
                            char(fdp.ConsumeIntegral<std::uint8_t>());
                    }
                } else {
                    payload = fdp.ConsumeBytesAsString(fdp.ConsumeIntegralInRange<std::size_t>(0, 300));
                }
                break;
            case 8:
                if (fdp.ConsumeProbability<float>() < 0.1f) {
                    payload = fdp.ConsumeBytesAsString(fdp.ConsumeIntegralInRange<std::size_t>(0, 3));
                } else {
                    const std::uint16_t code = kCodes[fdp.ConsumeIntegralInRange<std::size_t>(0, std::size(kCodes) - 1)];
                    payload = {char(code >> 8), char(code & 0xff)};
                    payload += fdp.ConsumeBool() ? utf8_text(fdp, 5)
                                                 : fdp.ConsumeBytesAsString(fdp.ConsumeIntegralInRange<std::size_t>(0, 6));
                }
                break;
            default:
                payload = fdp.ConsumeBytesAsString(fdp.ConsumeIntegralInRange<std::size_t>(0, 130));
                if (op == 8 || op == 9 || op == 10) fin = fin || fdp.ConsumeProbability<float>() < 0.9f;
                break;
        }
        if (op >= 8 && fdp.ConsumeProbability<float>() < 0.1f) {
            payload.resize(fdp.ConsumeIntegralInRange<std::size_t>(126, 300), 'c');  // too long a control frame
        }
        // The length: shortest mostly, sometimes longer than it needs, or with its top bit set.
        int form = 0;
        std::uint64_t len = payload.size();
        const float r = fdp.ConsumeProbability<float>();
        if (r < 0.05f) {
            form = 2;
        } else if (r < 0.1f) {
            form = 3;
        } else if (r < 0.12f) {
            form = 3;
            len |= std::uint64_t(1) << 63;
        }
        put_raw_header(wire, std::uint8_t((fin ? 0x80 : 0) | (rsv << 4) | op), mask, len, form);
        if (mask) {
            std::uint8_t key[4];
            for (auto& k : key) k = fdp.ConsumeIntegral<std::uint8_t>();
            wire.append(reinterpret_cast<const char*>(key), 4);
            for (std::size_t k = 0; k < payload.size(); ++k) payload[k] = char(payload[k] ^ key[k % 4]);
        }
        wire += payload;
    }
    // The connection may end anywhere.
    if (!wire.empty() && fdp.ConsumeBool()) wire.resize(fdp.ConsumeIntegralInRange<std::size_t>(0, wire.size()));
    return wire;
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
                // UTF-8 text, split into fragments at any byte, inside characters too.
                const std::string text = utf8_text(fdp, fdp.ConsumeIntegralInRange<std::size_t>(0, 100));
                const int parts = fdp.ConsumeIntegralInRange<int>(1, 3);
                std::size_t from = 0;
                for (int i = 0; i < parts; ++i) {
                    const bool last = i + 1 == parts;
                    const std::size_t n = last ? text.size() - from
                                               : fdp.ConsumeIntegralInRange<std::size_t>(0, text.size() - from);
                    put_frame(out.wire, last, i == 0 ? ws_opcode::kText : ws_opcode::kContinuation,
                              text.substr(from, n), masked, fdp);
                    from += n;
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
// while a piece is "in flight" (space taken, not committed yet). From the call numbered
// `drop_from` on, it parses with a null destination (the payloads dropped). Calls `on_event` for
// every event but NeedMore, with the destination of the call (null when dropped); stops when it
// returns false.
template <class OnEvent>
void feed(WsFrameReader& reader, const std::string& wire, std::size_t drop_from, FuzzedDataProvider& fdp,
          OnEvent on_event) {
    std::size_t sent = 0, calls = 0;
    std::vector<std::uint8_t> dst(70000);
    // One call of next(), as a reader (up to `n` bytes) or once the payloads are dropped.
    auto next = [&](std::size_t n) {
        std::uint8_t* to = calls++ >= drop_from ? nullptr : dst.data();
        const auto ev = reader.next(to, to ? n : 0);
        if (ev.kind == WsFrameReader::Kind::Data) check(ev.bytes >= 1 && (to == nullptr || ev.bytes <= n));
        return std::pair(ev, to);
    };
    auto parse = [&](int rounds) {
        for (int i = 0; i < rounds; ++i) {
            const auto [ev, to] = next(fdp.ConsumeIntegralInRange<std::size_t>(1, dst.size()));
            if (ev.kind == WsFrameReader::Kind::NeedMore) return true;
            if (!on_event(ev, to)) return false;
        }
        return true;
    };
    for (int guard = 0; guard < 1000000; ++guard) {
        const std::span<std::uint8_t> room = reader.space();
        if (sent == wire.size()) {
            // Everything is in: parse to the end.
            while (true) {
                const auto [ev, to] = next(dst.size());
                if (ev.kind == WsFrameReader::Kind::NeedMore) return;
                if (!on_event(ev, to)) return;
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

// What the reader reports for `wire`, in the model's terms, with the payload bytes dropped from
// the call numbered `drop_from` on counted in `dropped` (and missing from `data`).
Outcome read_all(WsFrameReader& reader, const std::string& wire, std::size_t drop_from, std::size_t& dropped,
                 FuzzedDataProvider& fdp) {
    Outcome got;
    dropped = 0;
    feed(reader, wire, drop_from, fdp, [&](const WsFrameReader::Event& ev, const std::uint8_t* dst) {
        check(got.end == Outcome::End::More);  // nothing after a close frame or an error
        switch (ev.kind) {
            case WsFrameReader::Kind::Data:
                if (dst == nullptr) {
                    dropped += ev.bytes;
                } else {
                    got.data.append(reinterpret_cast<const char*>(dst), ev.bytes);
                }
                return true;
            case WsFrameReader::Kind::Ping:
                check(ev.payload.size() <= kWsMaxControlPayload);
                got.pings.emplace_back(ev.payload.begin(), ev.payload.end());
                return true;
            case WsFrameReader::Kind::Close:
                got.end = Outcome::End::Close;
                got.close_code = ev.code;
                return false;
            case WsFrameReader::Kind::Error:
                got.end = Outcome::End::Fail;
                got.answer = ws_close_code_for(ev.error);
                return false;
            default:
                std::abort();
        }
    });
    if (got.end == Outcome::End::More) got.cut = reader.mid_message();
    return got;
}

// `got`, whose payload bytes after got.data were `dropped`, is what `want` says.
void check_outcome(Outcome got, std::size_t dropped, const Outcome& want) {
    check(got.data.size() + dropped == want.data.size());
    check(want.data.starts_with(got.data));
    got.data = want.data;
    check(got == want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider fdp(data, size);
    const bool legal = fdp.ConsumeBool();
    const bool server_side = fdp.ConsumeBool();  // the reader expects masked frames
    // A small buffer too, so that room runs out and the bytes move to the front often.
    const std::size_t buffer = fdp.ConsumeBool() ? WsFrameReader::kBufferSize : fdp.ConsumeIntegralInRange<std::size_t>(160, 4096);
    // The call of next() from which the payloads are dropped: mostly none, else any of the first.
    const std::size_t drop_from =
        fdp.ConsumeProbability<float>() < 0.7f ? SIZE_MAX : fdp.ConsumeIntegralInRange<std::size_t>(0, 64);
    WsFrameReader reader(server_side, buffer);
    std::size_t dropped = 0;

    if (!legal) {
        const std::string wire =
            fdp.ConsumeBool() ? illegal_frames(fdp, server_side) : fdp.ConsumeRemainingBytesAsString();
        const Outcome got = read_all(reader, wire, drop_from, dropped, fdp);
        check_outcome(got, dropped, model(wire, server_side));
        return 0;
    }

    const std::string stream = fdp.ConsumeBytesAsString(fdp.ConsumeIntegralInRange<std::size_t>(0, 200000));
    const Framed framed = frame_stream(stream, server_side, fdp);
    const Outcome got = read_all(reader, framed.wire, drop_from, dropped, fdp);
    check(got.data.size() + dropped == stream.size() && stream.starts_with(got.data));
    check(got.pings == framed.pings);
    check(got.end == (framed.closes ? Outcome::End::Close : Outcome::End::More));
    check(!got.cut);
    check_outcome(got, dropped, model(framed.wire, server_side));
    return 0;
}
