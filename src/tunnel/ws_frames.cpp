#include "tunnel/detail/ws_frames.hpp"

#include "common/byte_order.hpp"

#include <boost/beast/websocket/error.hpp>

#include <algorithm>
#include <cstring>

namespace ostrad::tunnel {

namespace websocket = boost::beast::websocket;
using boost::system::error_code;

std::size_t put_ws_header(std::uint8_t* out, std::uint8_t opcode, std::uint64_t n, const std::uint8_t* key) {
    std::size_t len = 2;
    out[0] = std::uint8_t(0x80 | opcode);
    const std::uint8_t mask_bit = key ? 0x80 : 0;
    if (n < 126) {
        out[1] = std::uint8_t(mask_bit | n);
    } else if (n <= 0xffff) {
        out[1] = mask_bit | 126;
        store_be<std::uint16_t>(out + 2, std::uint16_t(n));
        len = 4;
    } else {
        out[1] = mask_bit | 127;
        store_be<std::uint64_t>(out + 2, n);
        len = 10;
    }
    if (key) {
        std::memcpy(out + len, key, 4);
        len += 4;
    }
    return len;
}

void ws_mask_copy(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, const std::uint8_t* key,
                  std::size_t offset) {
    std::uint8_t k[8];
    for (std::size_t i = 0; i < 8; ++i) k[i] = key[(offset + i) & 3];
    std::uint64_t k8;
    std::memcpy(&k8, k, 8);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, src + i, 8);
        w ^= k8;
        std::memcpy(dst + i, &w, 8);
    }
    for (; i < n; ++i) dst[i] = src[i] ^ k[i & 7];
}

bool ws_close_code_valid(std::uint16_t code) noexcept {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

std::uint16_t ws_close_code_for(const error_code& error) noexcept {
    return error == websocket::error::bad_frame_payload ? kWsCloseInvalidPayload : kWsCloseProtocolError;
}

bool WsUtf8Validator::feed(const std::uint8_t* p, std::size_t n) noexcept {
    if (failed_) return false;
    std::size_t i = 0;
    while (i < n) {
        if (need_ == 0) {
            // Runs of ASCII, 8 bytes at a time.
            while (n - i >= 8) {
                std::uint64_t w;
                std::memcpy(&w, p + i, 8);
                if ((w & 0x8080808080808080ull) != 0) break;
                i += 8;
            }
            if (i == n) break;
            const std::uint8_t b = p[i++];
            if (b < 0x80) continue;
            // The lead byte: how many continuation bytes follow, and the range of the first one
            // (which rules out overlong forms, surrogates and code points above U+10FFFF).
            lo_ = 0x80;
            hi_ = 0xBF;
            if (b >= 0xC2 && b <= 0xDF) {
                need_ = 1;
            } else if (b >= 0xE0 && b <= 0xEF) {
                need_ = 2;
                if (b == 0xE0) lo_ = 0xA0;
                if (b == 0xED) hi_ = 0x9F;
            } else if (b >= 0xF0 && b <= 0xF4) {
                need_ = 3;
                if (b == 0xF0) lo_ = 0x90;
                if (b == 0xF4) hi_ = 0x8F;
            } else {
                failed_ = true;
                return false;
            }
            continue;
        }
        const std::uint8_t b = p[i++];
        if (b < lo_ || b > hi_) {
            failed_ = true;
            return false;
        }
        --need_;
        lo_ = 0x80;
        hi_ = 0xBF;
    }
    return true;
}

WsFrameReader::WsFrameReader(bool expect_masked, std::size_t buffer_size)
    : buf_(std::make_unique_for_overwrite<std::uint8_t[]>(buffer_size)),
      cap_(buffer_size),
      expect_masked_(expect_masked) {}

std::span<std::uint8_t> WsFrameReader::space() {
    // After the close frame or a framing error nothing more is parsed: what arrives is dropped
    // (a client still reads to the end of the connection).
    if (pos_ == end_ || closed_ || error_) {
        pos_ = end_ = 0;
    } else if (cap_ - end_ < cap_ / 4 && (pos_ >= cap_ / 4 || end_ - pos_ <= kWsMaxHeader + kWsMaxControlPayload)) {
        // Room runs short: move what is left to the front, when that gains at least a quarter of
        // the buffer or moves no more than one frame header or control frame.
        std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
    }
    return {buf_.get() + end_, cap_ - end_};
}

void WsFrameReader::commit(std::size_t n) { end_ = std::min(cap_, end_ + n); }

namespace {

using Event = WsFrameReader::Event;
using Kind = WsFrameReader::Kind;

Event event(Kind kind, std::size_t bytes = 0, std::span<const std::uint8_t> payload = {},
            std::optional<std::uint16_t> code = std::nullopt) {
    return Event{kind, bytes, payload, code, error_code{}};
}

}  // namespace

WsFrameReader::Event WsFrameReader::fail(error_code ec) {
    error_ = ec;
    return Event{Kind::Error, 0, {}, std::nullopt, ec};
}

bool WsFrameReader::check_text(const std::uint8_t* p, std::size_t n) {
    if (!expect_masked_) return utf8_.feed(p, n);
    std::uint8_t plain[256];
    for (std::size_t done = 0; done < n;) {
        const std::size_t k = std::min(sizeof plain, n - done);
        ws_mask_copy(plain, p + done, k, key_.data(), std::size_t((frame_done_ + done) & 3));
        if (!utf8_.feed(plain, k)) return false;
        done += k;
    }
    return true;
}

WsFrameReader::Event WsFrameReader::next(std::uint8_t* dst, std::size_t n) {
    if (error_) return Event{Kind::Error, 0, {}, std::nullopt, error_};
    if (closed_) return event(Kind::Close);
    for (;;) {
        if (in_frame_) {
            const std::size_t avail = std::size_t(std::min<std::uint64_t>(remaining_, end_ - pos_));
            if (frame_binary_ && remaining_ > 0) {
                if (dst == nullptr) {
                    // The binary payload of a closing connection, dropped (and reported as such).
                    if (avail == 0) return event(Kind::NeedMore);
                    pos_ += avail;
                    remaining_ -= avail;
                    frame_done_ += avail;
                    if (remaining_ == 0) in_frame_ = false;
                    return event(Kind::Data, avail);
                }
                const std::size_t k = std::min(avail, n);
                if (k == 0) return event(Kind::NeedMore);
                if (expect_masked_) {
                    ws_mask_copy(dst, buf_.get() + pos_, k, key_.data(), std::size_t(frame_done_ & 3));
                } else {
                    std::memcpy(dst, buf_.get() + pos_, k);
                }
                pos_ += k;
                remaining_ -= k;
                frame_done_ += k;
                if (remaining_ == 0) in_frame_ = false;
                return event(Kind::Data, k);
            }
            // A text message's payload (checked, then dropped), or an empty binary frame.
            if (!frame_binary_ && avail > 0 && !check_text(buf_.get() + pos_, avail))
                return fail(websocket::error::bad_frame_payload);
            pos_ += avail;
            remaining_ -= avail;
            frame_done_ += avail;
            if (remaining_ > 0) return event(Kind::NeedMore);
            in_frame_ = false;
            // The last frame of a text message: its text must not end inside a character.
            if (!frame_binary_ && !in_message_ && !utf8_.complete()) return fail(websocket::error::bad_frame_payload);
        }

        // The next frame header: 2 bytes, the extended length, the masking key.
        if (end_ - pos_ < 2) return event(Kind::NeedMore);
        const std::uint8_t* p = buf_.get() + pos_;
        const bool fin = (p[0] & 0x80) != 0;
        const std::uint8_t op = p[0] & 0x0f;
        const bool masked = (p[1] & 0x80) != 0;
        std::uint64_t len = p[1] & 0x7f;
        if ((p[0] & 0x70) != 0) return fail(websocket::error::bad_reserved_bits);  // no extension was agreed
        switch (op) {
            case ws_opcode::kContinuation:
            case ws_opcode::kText:
            case ws_opcode::kBinary:
            case ws_opcode::kClose:
            case ws_opcode::kPing:
            case ws_opcode::kPong:
                break;
            default:
                return fail(websocket::error::bad_opcode);
        }
        if (masked != expect_masked_)
            return fail(masked ? websocket::error::bad_masked_frame : websocket::error::bad_unmasked_frame);
        const bool control = op >= ws_opcode::kClose;
        if (control && !fin) return fail(websocket::error::bad_control_fragment);
        if (control && len > kWsMaxControlPayload) return fail(websocket::error::bad_control_size);
        if (op == ws_opcode::kContinuation && !in_message_) return fail(websocket::error::bad_continuation);
        if ((op == ws_opcode::kText || op == ws_opcode::kBinary) && in_message_)
            return fail(websocket::error::bad_data_frame);
        const std::size_t head = 2 + (len == 126 ? 2 : len == 127 ? 8 : 0) + (masked ? 4 : 0);
        if (end_ - pos_ < head) return event(Kind::NeedMore);
        if (len == 126) {
            len = load_be<std::uint16_t>(p + 2);
            if (len < 126) return fail(websocket::error::bad_size);
        } else if (len == 127) {
            len = load_be<std::uint64_t>(p + 2);
            if ((len >> 63) != 0 || len <= 0xffff) return fail(websocket::error::bad_size);
        }
        std::array<std::uint8_t, 4> key{};
        if (masked) std::memcpy(key.data(), p + head - 4, 4);

        if (control) {
            // Taken whole (at most 125 bytes), so its payload is at hand in one piece.
            if (end_ - pos_ < head + len) return event(Kind::NeedMore);
            const std::size_t size = std::size_t(len);
            if (masked) {
                ws_mask_copy(control_.data(), p + head, size, key.data(), 0);
            } else {
                std::memcpy(control_.data(), p + head, size);
            }
            pos_ += head + size;
            const std::span<const std::uint8_t> payload(control_.data(), size);
            if (op == ws_opcode::kPong) continue;
            if (op == ws_opcode::kPing) return event(Kind::Ping, 0, payload);
            // The close frame: empty, or a valid status code and a UTF-8 reason.
            if (size == 1) return fail(websocket::error::bad_close_size);
            std::optional<std::uint16_t> code;
            if (size >= 2) {
                code = load_be<std::uint16_t>(control_.data());
                if (!ws_close_code_valid(*code)) return fail(websocket::error::bad_close_code);
                WsUtf8Validator reason;
                if (!reason.feed(control_.data() + 2, size - 2) || !reason.complete())
                    return fail(websocket::error::bad_close_payload);
            }
            closed_ = true;
            return event(Kind::Close, 0, payload, code);
        }

        if (op != ws_opcode::kContinuation) {
            message_binary_ = op == ws_opcode::kBinary;
            if (!message_binary_) utf8_.reset();
        }
        pos_ += head;
        in_message_ = !fin;
        in_frame_ = true;
        remaining_ = len;
        frame_done_ = 0;
        frame_binary_ = message_binary_;
        key_ = key;
        // An empty frame (an empty message, or an empty fragment first, between or last) hands
        // out nothing: the loop goes on to the next frame (once an empty last frame of a text
        // message has ended it whole).
        if (remaining_ == 0) {
            in_frame_ = false;
            if (!message_binary_ && fin && !utf8_.complete()) return fail(websocket::error::bad_frame_payload);
        }
    }
}

}  // namespace ostrad::tunnel
