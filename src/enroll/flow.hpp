// The enrollment exchange: the daemon presents a single-use token with its public key once, and
// the control plane answers with the daemon id and the organisation id.
//
// The token and every buffer that holds the request body live in wiped memory and are never
// logged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "common/errors.hpp"
#include "common/expected.hpp"
#include "common/secret.hpp"
#include "http/http_client.hpp"
#include "wsproto/ids.hpp"

namespace ostrad::enroll {

// Appended to the control plane's base URL.
inline constexpr std::string_view TOKEN_ENROLL_PATH = "/api/byoi/enroll/token";
// The largest reply body that is parsed.
inline constexpr std::uint64_t ENROLL_RESPONSE_CAP = 262144;
// How much of a reply body is kept in memory; the rest is only counted. A refusal's body is
// shown to the user, so it is kept well past the parse cap, but a misdirected URL that streams
// gigabytes must not exhaust memory.
inline constexpr std::uint64_t ENROLL_BODY_KEEP = 4 * 1024 * 1024;

enum class Arch { X86_64, Aarch64, Other };
// "x86_64", "aarch64", "other".
std::string_view arch_wire_name(Arch arch) noexcept;

struct HostFacts {
    Arch arch = Arch::X86_64;
    std::string kernel;
    bool has_kvm = false;
    bool has_userns = false;
    IsolationMode mode = IsolationMode::Userspace;
};

// The body of the POST. The token is a secret.
struct EnrollRequest {
    SecretBytes token;
    std::string pubkey_b64;
    std::string fingerprint;
    HostFacts facts;
    std::string daemon_version;
};

// The request as compact JSON, keys in declaration order, in wiped memory.
SecretBytes encode_enroll_request(const EnrollRequest& request);

// The reply to a successful exchange, tagged by "status": "pending" or "linked".
struct EnrollStatusResponse {
    struct Pending {};
    struct Linked {
        wsproto::DaemonId daemon_id;
        wsproto::OrgId org_id;
        std::string cert_pem;
    };
    std::variant<Pending, Linked> value;

    bool is_linked() const noexcept { return std::holds_alternative<Linked>(value); }
    const Linked& linked() const { return std::get<Linked>(value); }
};

// Reads a reply body; the error is the JSON reader's message.
expected<EnrollStatusResponse, std::string> decode_enroll_status(std::string_view body);

// The body of a failure reply: `code`, and `message` (empty when absent).
struct ErrorBody {
    std::string code;
    std::string message;
};

// Reads a failure reply body; nothing when the body is not an ErrorBody.
std::optional<ErrorBody> decode_error_body(std::string_view body);

// Why a success reply could not be used.
struct ResponseError {
    enum class Kind { TooLarge, Malformed };
    Kind kind = Kind::Malformed;
    std::uint64_t size = 0;   // TooLarge: the body length
    std::uint64_t limit = 0;  // TooLarge: ENROLL_RESPONSE_CAP
    std::string message;      // Malformed: the reader's message

    static ResponseError too_large(std::uint64_t size) { return {Kind::TooLarge, size, ENROLL_RESPONSE_CAP, {}}; }
    static ResponseError malformed(std::string message) { return {Kind::Malformed, 0, 0, std::move(message)}; }

    // "response body too large: {} bytes (limit {})" / "malformed response: {}"
    std::string to_string() const;
};

// The failure of one flow step.
class EnrollError {
public:
    enum class Kind { Unreachable, Rejected, TokenSpent, TimedOut, UnexpectedResponse };

    static EnrollError unreachable(std::string text) { return {Kind::Unreachable, std::move(text)}; }
    static EnrollError rejected(std::string text) { return {Kind::Rejected, std::move(text)}; }
    static EnrollError token_spent() { return {Kind::TokenSpent, {}}; }
    static EnrollError timed_out() { return {Kind::TimedOut, {}}; }
    static EnrollError unexpected_response(std::string text) {
        return {Kind::UnexpectedResponse, std::move(text)};
    }

    Kind kind() const noexcept { return kind_; }
    // The payload of Unreachable, Rejected and UnexpectedResponse; empty for the others.
    const std::string& text() const noexcept { return text_; }

    friend bool operator==(const EnrollError&, const EnrollError&) = default;

private:
    EnrollError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

using EnrollResult = expected<EnrollStatusResponse, EnrollError>;

// Where a flow stands: Idle, Linked (the record) or Failed (the reason kept for later calls).
struct FlowState {
    struct Idle {};
    struct Failed {
        std::string reason;
    };
    std::variant<Idle, EnrollStatusResponse::Linked, Failed> value;

    bool is_idle() const noexcept { return std::holds_alternative<Idle>(value); }
    bool is_linked() const noexcept { return std::holds_alternative<EnrollStatusResponse::Linked>(value); }
    bool is_failed() const noexcept { return std::holds_alternative<Failed>(value); }
    // The reason of a Failed state (empty otherwise).
    std::string_view failed_reason() const noexcept;
};

// One enrollment client, owned by its caller and used by one task at a time.
struct EnrollFlow {
    std::string base_url;  // control_plane_url without its trailing "/" characters
    std::string pubkey_b64;
    std::string fingerprint;
    // The token of the last exchange that got a valid reply; wiped when replaced or released.
    std::optional<SecretBytes> consumed_token;
    FlowState state;
    http::HttpClient client;

    // A fresh flow in Idle with a default client.
    static EnrollFlow create(std::string_view control_plane_url, std::string pubkey_b64,
                             std::string fingerprint);
};

// `url` without every trailing "/" (a URL made only of "/" becomes empty).
std::string trim_trailing_slashes(std::string_view url);

// Equality of two tokens in time that does not depend on where they differ.
bool tokens_equal(std::string_view a, std::string_view b) noexcept;

// Sorts one reply into a result and the flow's next state. `body` holds the first bytes of the
// reply (all of them up to ENROLL_BODY_KEEP), `body_length` counts every byte received.
EnrollResult classify_enroll_reply(FlowState& state, std::string_view path, int status,
                                   std::string_view body, std::uint64_t body_length);

// One POST of `request` to base_url + path, sorted by classify_enroll_reply. A request that
// cannot be built or sent, or a body that cannot be read, is Unreachable and leaves `state`.
boost::asio::awaitable<EnrollResult> post_enroll(EnrollFlow& flow, std::string_view path,
                                                 const EnrollRequest& request);

// Exchanges `token` once: a Linked flow returns its record again, a Failed flow refuses without
// a request, an Idle flow posts. The result is always Linked on success.
boost::asio::awaitable<EnrollResult> enroll_with_token(EnrollFlow& flow, std::string_view token,
                                                       const EnrollRequest& request);

}  // namespace ostrad::enroll
