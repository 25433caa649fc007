// The error of every operation of the relay tunnel, and the small I/O error it carries.
#pragma once

#include "common/cancellation.hpp"

#include <string>
#include <string_view>

namespace boost::system {
class error_code;
}

namespace ostrad::tunnel {

// An I/O failure on a byte stream: an unexpected end of the stream, a write that accepted no
// bytes, an operating-system error, or another failure with its own text.
class IoError {
public:
    enum class Kind { UnexpectedEof, WriteZero, Os, Other };

    // Kind UnexpectedEof, text "early eof".
    static IoError early_eof();
    // Kind WriteZero, text "failed to write whole buffer".
    static IoError write_zero();
    // Kind Os: the text is os_error_text(errno_value).
    static IoError os(int errno_value);
    static IoError other(std::string text);
    // From an Asio/system error code: end of file becomes early_eof, system and generic codes
    // become Os, anything else Other with the code's message.
    static IoError from_error_code(const boost::system::error_code& ec);

    Kind kind() const noexcept { return kind_; }
    int os_code() const noexcept { return code_; }
    const std::string& text() const noexcept { return text_; }

    // The one-line form ("early eof", "Connection reset by peer (os error 104)").
    std::string to_string() const { return text_; }
    // The debug form, e.g. `Custom { kind: UnexpectedEof, error: "early eof" }`; `pretty` puts
    // each field on its own line.
    std::string debug(bool pretty = false) const;

private:
    IoError(Kind kind, int code, std::string text) : kind_(kind), code_(code), text_(std::move(text)) {}

    Kind kind_;
    int code_;
    std::string text_;
};

class TunnelError {
public:
    // In declaration order.
    enum class Kind { Connect, Tls, Rejected, Auth, Mux, Proto, Io };

    static TunnelError connect(std::string text) { return {Kind::Connect, std::move(text)}; }
    static TunnelError tls(std::string text) { return {Kind::Tls, std::move(text)}; }
    static TunnelError rejected(std::string reason) { return {Kind::Rejected, std::move(reason)}; }
    static TunnelError auth(std::string text) { return {Kind::Auth, std::move(text)}; }
    static TunnelError mux(std::string text) { return {Kind::Mux, std::move(text)}; }
    static TunnelError proto(std::string text) { return {Kind::Proto, std::move(text)}; }
    // An I/O error converts implicitly.
    TunnelError(IoError io) : kind_(Kind::Io), io_(std::move(io)) {}

    Kind kind() const noexcept { return kind_; }
    // The text payload (empty for Io).
    const std::string& text() const noexcept { return text_; }
    // The I/O payload; only meaningful when kind() == Kind::Io.
    const IoError& io() const noexcept { return io_; }

    // One-line form: "connect failed: {}", "tls error: {}", "handshake rejected: {}",
    // "auth/signature error: {}", "mux error: {}", "wsproto error: {}", "io error: {}".
    std::string to_string() const;
    // Debug form: `Rejected("bad key")`, `Io(Custom { kind: UnexpectedEof, error: "early eof" })`.
    std::string debug() const;
    // Multi-line debug form: the payload on its own line, indented by four spaces, then a comma.
    std::string debug_pretty() const;

    // The variant name ("Connect" ... "Io").
    static std::string_view kind_name(Kind kind) noexcept;

private:
    TunnelError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)), io_(IoError::other({})) {}

    Kind kind_;
    std::string text_;
    IoError io_ = IoError::other({});
};

// A cancelled operation (operation_aborted carried up as Io, ECANCELED): not a failure, nothing to
// log. The one test for it, beside the error-code, OsError and DaemonError forms of
// common/cancellation.hpp.
using ostrad::is_cancellation;
bool is_cancellation(const IoError& err) noexcept;
bool is_cancellation(const TunnelError& err) noexcept;

}  // namespace ostrad::tunnel
