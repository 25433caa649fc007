// RFC 6455 framing, both ways, for the relay link's data path: the writer's header and masking
// helpers, and the reader that turns the bytes of a connection into the payloads of its binary
// messages. Beast runs the opening handshake; after it, every frame the adapter sends or receives
// goes through here, so message boundaries, fragments and control frames live in one place.
#pragma once

#include <boost/system/error_code.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace ostrad::tunnel {

namespace ws_opcode {
inline constexpr std::uint8_t kContinuation = 0x0;
inline constexpr std::uint8_t kText = 0x1;
inline constexpr std::uint8_t kBinary = 0x2;
inline constexpr std::uint8_t kClose = 0x8;
inline constexpr std::uint8_t kPing = 0x9;
inline constexpr std::uint8_t kPong = 0xA;
}  // namespace ws_opcode

inline constexpr std::size_t kWsMaxHeader = 14;          // 2 + 8 (64-bit length) + 4 (masking key)
inline constexpr std::size_t kWsMaxControlPayload = 125;
inline constexpr std::uint16_t kWsCloseProtocolError = 1002;
inline constexpr std::uint16_t kWsCloseInvalidPayload = 1007;

// Whether a close frame may carry `code`: the codes RFC 6455 defines for use (1000-1003,
// 1007-1011), those registered since (1012-1014), and the range left to libraries and
// applications (3000-4999). Codes above 4999 are not defined.
bool ws_close_code_valid(std::uint16_t code) noexcept;

// The status code of our close frame when the peer broke the rules with `error` (an error the
// frame reader reported): 1007 for a text message that is not UTF-8, 1002 otherwise.
std::uint16_t ws_close_code_for(const boost::system::error_code& error) noexcept;

// Checks UTF-8 (RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF) in pieces: a
// character may be split across calls. A piece fails as soon as its bytes can no longer begin
// valid text, not only at the end.
class WsUtf8Validator {
public:
    // False once the bytes so far cannot be the start of valid UTF-8 (and from then on).
    bool feed(const std::uint8_t* p, std::size_t n) noexcept;
    // The bytes so far are valid UTF-8 that does not end inside a character.
    bool complete() const noexcept { return need_ == 0 && !failed_; }
    void reset() noexcept { *this = WsUtf8Validator(); }

private:
    std::uint8_t need_ = 0;              // continuation bytes still to come for this character
    std::uint8_t lo_ = 0x80, hi_ = 0xBF;  // the range the next continuation byte must be in
    bool failed_ = false;
};

// Writes the header of one frame (FIN set) of `opcode` with `n` payload bytes at `out` and returns
// its length: the length in its shortest form and, when `key` is given (a client's frame), the
// mask bit and the 4-byte masking key.
std::size_t put_ws_header(std::uint8_t* out, std::uint8_t opcode, std::uint64_t n, const std::uint8_t* key);

// Copies `n` payload bytes to `dst` XORed with the masking key, starting at byte `offset` of the
// payload. `dst` may equal `src`.
void ws_mask_copy(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, const std::uint8_t* key,
                  std::size_t offset);

// Reads the frames of one side of a connection out of a buffer of its own: the connection's bytes
// go into space() and are announced with commit(); next() parses them. Binary payloads are handed
// out (unmasked, for a server), text messages (checked to be UTF-8) and pongs are skipped, pings
// and the close frame are reported to the caller, and any breach of the framing rules is an error
// after which the reader reports that error for good.
//
// Each rule is judged as soon as the bytes it needs are in: a frame's first two bytes (reserved
// bits, opcode, mask bit, control frames unfragmented and short, continuation only inside a
// message), its length once its whole header is in (lengths in their shortest form), a control
// frame once it is whole, a text message's payload byte by byte.
//
// A read of the connection may be in flight into space() while next() parses what came before:
// the two touch different bytes, and only space() moves bytes (so call it only when no read is in
// flight).
class WsFrameReader {
public:
    static constexpr std::size_t kBufferSize = 256 * 1024;

    // `expect_masked`: the frames come from a client (a server's reader); a client's reader
    // refuses masked frames and a server's refuses unmasked ones.
    explicit WsFrameReader(bool expect_masked, std::size_t buffer_size = kBufferSize);

    // Where the next read of the connection may put its bytes; empty while the buffer is full of
    // bytes that the caller has not taken yet.
    std::span<std::uint8_t> space();
    // `n` bytes were read into the start of the span space() returned last.
    void commit(std::size_t n);
    // Bytes committed and not parsed yet.
    std::size_t buffered() const noexcept { return end_ - pos_; }
    // What has been parsed ends inside a frame or inside a fragmented message, or bytes of a frame
    // wait for the rest of it: an end of the connection here cuts a frame or a message short.
    // Meaningful once next() has reported NeedMore.
    bool mid_message() const noexcept { return end_ != pos_ || in_frame_ || in_message_; }

    enum class Kind {
        Data,      // `bytes` (at least 1) payload bytes of a binary message were copied out
        NeedMore,  // nothing more can be handed out until more bytes are committed
        Ping,      // a ping arrived: `payload` is its payload (valid until the next call)
        Close,     // the peer's close frame: `code` when it carried one; nothing after it is read
        Error,     // the framing rules were broken: `error` says how (reported for every later call)
    };
    struct Event {
        Kind kind;
        std::size_t bytes = 0;
        std::span<const std::uint8_t> payload;
        std::optional<std::uint16_t> code;
        boost::system::error_code error;
    };

    // Parses what has been committed and hands out up to `n` bytes of a binary message's payload
    // into `dst`; never more than one frame's worth, so a call never spans two messages. With
    // `dst` null the payloads are consumed and dropped instead (a connection that is closing):
    // Data then says how many bytes were dropped.
    Event next(std::uint8_t* dst, std::size_t n);

private:
    Event fail(boost::system::error_code ec);
    // Checks the text payload bytes [p, p + n) (masked as they came); false when they are not UTF-8.
    bool check_text(const std::uint8_t* p, std::size_t n);

    std::unique_ptr<std::uint8_t[]> buf_;  // uninitialised: only committed bytes are read
    std::size_t cap_;
    std::size_t pos_ = 0, end_ = 0;  // [pos_, end_): committed, not parsed

    const bool expect_masked_;
    // The data frame being read: its payload bytes still to come, its masking key, how many of
    // its bytes have gone (the key's phase) and whether it belongs to a binary message.
    std::uint64_t remaining_ = 0;
    bool in_frame_ = false;
    std::array<std::uint8_t, 4> key_{};
    std::uint64_t frame_done_ = 0;
    bool frame_binary_ = false;
    // A message has begun and its final frame has not: only continuation frames may follow.
    bool in_message_ = false;
    bool message_binary_ = false;
    WsUtf8Validator utf8_;  // the text message being read
    bool closed_ = false;
    boost::system::error_code error_;
    std::array<std::uint8_t, kWsMaxControlPayload> control_{};
};

}  // namespace ostrad::tunnel
