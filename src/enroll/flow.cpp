/*
 * Runs the token enrollment exchange with the control plane and keeps its outcome in the flow's
 * state. enroll_with_token answers from that state first: a linked result is returned again, and a
 * failure is repeated without contacting the server. Otherwise post_enroll sends the request, and
 * classify_enroll_reply turns the status and body into a result, setting the state to Failed on a
 * burned token or a refusal. After a successful reply the token sent is kept, so a later call with
 * the same token gets a message of its own.
 */
#include "enroll/flow.hpp"

#include "common/text.hpp"

#include <openssl/crypto.h>

#include <boost/asio/use_awaitable.hpp>

namespace ostrad::enroll {

namespace {

constexpr std::string_view kTokenBurnedCode = "token_burned";
constexpr std::string_view kTokenSpentReason = "token expired or already used";
constexpr std::string_view kRejectedPrefix = "enrollment rejected: ";
constexpr std::string_view kPendingReason = "token endpoint returned pending";
constexpr std::string_view kPendingUnexpected = "token enroll returned pending";
constexpr std::string_view kAlreadyConsumed = "enrollment token already consumed by this flow";

std::string decode_text(std::string_view path, const ResponseError& err) {
    std::string out = "decode ";
    out += path;
    out += ": ";
    out += err.to_string();
    return out;
}

// The state's reason carries the "enrollment rejected: " prefix, but the returned error holds only
// the detail.
EnrollError refuse(FlowState& state, std::string detail) {
    std::string reason(kRejectedPrefix);
    reason += detail;
    state.value = FlowState::Failed{std::move(reason)};
    return EnrollError::rejected(std::move(detail));
}

}  // namespace

std::string_view arch_wire_name(Arch arch) noexcept {
    switch (arch) {
        case Arch::X86_64: return "x86_64";
        case Arch::Aarch64: return "aarch64";
        case Arch::Other: return "other";
    }
    return "other";
}

std::string ResponseError::to_string() const {
    // A size of 70000 with a limit of 65536 gives "response body too large: 70000 bytes (limit
    // 65536)".
    if (kind == Kind::TooLarge) {
        return "response body too large: " + std::to_string(size) + " bytes (limit " +
               std::to_string(limit) + ")";
    }
    return "malformed response: " + message;
}

std::string_view FlowState::failed_reason() const noexcept {
    if (const auto* f = std::get_if<Failed>(&value)) return f->reason;
    return {};
}

EnrollFlow EnrollFlow::create(std::string_view control_plane_url, std::string pubkey_b64,
                              std::string fingerprint) {
    EnrollFlow flow;
    flow.base_url = trim_trailing_slashes(control_plane_url);
    flow.pubkey_b64 = std::move(pubkey_b64);
    flow.fingerprint = std::move(fingerprint);
    return flow;
}

std::string trim_trailing_slashes(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return std::string(url);
}

bool tokens_equal(std::string_view a, std::string_view b) noexcept {
    // A length mismatch returns early, so timing can reveal only the length; bodies of equal
    // length are always compared in full.
    if (a.size() != b.size()) return false;
    // CRYPTO_memcmp folds every byte's difference together with no early exit.
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

EnrollResult classify_enroll_reply(FlowState& state, std::string_view path, int status,
                                   std::string_view body, std::uint64_t body_length) {
    if (status >= 200 && status <= 299) {
        // The cap is checked against body_length, not the size of body, and a success reply does
        // not change the state.
        if (body_length > ENROLL_RESPONSE_CAP) {
            return unexpected(EnrollError::unexpected_response(
                decode_text(path, ResponseError::too_large(body_length))));
        }
        auto parsed = decode_enroll_status(body);
        if (!parsed) {
            return unexpected(EnrollError::unexpected_response(
                decode_text(path, ResponseError::malformed(std::move(parsed).error()))));
        }
        return std::move(parsed).value();
    }

    if (body_length <= ENROLL_RESPONSE_CAP) {
        // An error body is parsed only when it is within the cap. token_burned gets the fixed
        // spent reason; any other code becomes the detail, so code "invalid_token" with message
        // "bad" gives "invalid_token: bad".
        if (auto err = decode_error_body(body)) {
            if (err->code == kTokenBurnedCode) {
                state.value = FlowState::Failed{std::string(kTokenSpentReason)};
                return unexpected(EnrollError::token_spent());
            }
            std::string detail = std::move(err->code);
            if (!err->message.empty()) {
                detail += ": ";
                detail += err->message;
            }
            return unexpected(refuse(state, std::move(detail)));
        }
    }
    // Used when the error body is too large or does not parse: status 503 with body " busy\n"
    // gives "http 503: busy", with any bad bytes shown as U+FFFD.
    std::string detail = "http " + std::to_string(status) + ": ";
    const std::string text = utf8_lossy(body);
    detail += trim_unicode_space(text);
    return unexpected(refuse(state, std::move(detail)));
}

boost::asio::awaitable<EnrollResult> post_enroll(EnrollFlow& flow, std::string_view path,
                                                 const EnrollRequest& request) {
    std::string url = flow.base_url;
    url += path;
    SecretBytes body = encode_enroll_request(request);
    std::vector<http::Header> headers;
    headers.push_back({"Content-Type", "application/json"});
    auto posting = flow.client.request("POST", std::move(url), std::move(headers), std::move(body),
                                       ENROLL_BODY_KEEP, http::OverCap::Count);
    auto reply = co_await std::move(posting);
    if (!reply) co_return unexpected(EnrollError::unreachable(std::move(reply.error().message)));
    co_return classify_enroll_reply(flow.state, path, reply->status, reply->body,
                                    reply->body_length);
}

boost::asio::awaitable<EnrollResult> enroll_with_token(EnrollFlow& flow, std::string_view token,
                                                       const EnrollRequest& request) {
    // A flow that is already linked returns its stored linked result without sending another
    // request.
    if (const auto* linked = std::get_if<EnrollStatusResponse::Linked>(&flow.state.value)) {
        co_return EnrollStatusResponse{*linked};
    }
    if (const auto* failed = std::get_if<FlowState::Failed>(&flow.state.value)) {
        // The same token as the one already sent gets a specific message; any other token gets the
        // stored failure reason.
        if (flow.consumed_token && tokens_equal(flow.consumed_token->view(), token)) {
            co_return unexpected(EnrollError::rejected(std::string(kAlreadyConsumed)));
        }
        co_return unexpected(EnrollError::rejected(failed->reason));
    }

    auto reply = co_await post_enroll(flow, TOKEN_ENROLL_PATH, request);
    // Errors return before the token is recorded. An unreachable or undecodable reply leaves the
    // state unchanged, while a refusal has already set it to Failed in classify_enroll_reply.
    if (!reply) co_return reply;

    flow.consumed_token.reset();  // wipes the previous token's whole buffer
    flow.consumed_token.emplace(token.data(), token.size());
    if (reply->is_linked()) {
        flow.state.value = reply->linked();
        co_return reply;
    }
    // Token enrollment does not expect a pending reply. The flow is marked Failed, so later calls
    // repeat that reason.
    flow.state.value = FlowState::Failed{std::string(kPendingReason)};
    co_return unexpected(EnrollError::unexpected_response(std::string(kPendingUnexpected)));
}

}  // namespace ostrad::enroll
