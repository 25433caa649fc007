// Provisional stand-in for the tunnel's error type until the multiplexer branch lands its own
// (same variants and texts); replaced on merge.
#pragma once

#include <boost/system/error_code.hpp>

#include <string>

namespace ostrad::tunnel {

class TunnelError {
public:
    enum class Kind { Connect, Tls, Rejected, Auth, Mux, Proto, Io };

    static TunnelError connect(std::string t) { return {Kind::Connect, std::move(t)}; }
    static TunnelError tls(std::string t) { return {Kind::Tls, std::move(t)}; }
    static TunnelError rejected(std::string t) { return {Kind::Rejected, std::move(t)}; }
    static TunnelError auth(std::string t) { return {Kind::Auth, std::move(t)}; }
    static TunnelError mux(std::string t) { return {Kind::Mux, std::move(t)}; }
    static TunnelError proto(std::string t) { return {Kind::Proto, std::move(t)}; }
    static TunnelError io(const boost::system::error_code& ec) { return {Kind::Io, ec.message()}; }
    static TunnelError early_eof() { return {Kind::Io, "early eof"}; }

    Kind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return text_; }
    std::string to_string() const {
        static const char* const prefix[] = {"connect failed: ", "tls error: ", "handshake rejected: ",
                                             "auth/signature error: ", "mux error: ", "wsproto error: ",
                                             "io error: "};
        return prefix[static_cast<int>(kind_)] + text_;
    }

private:
    TunnelError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
    Kind kind_;
    std::string text_;
};

}  // namespace ostrad::tunnel
