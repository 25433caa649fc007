// The enrollment records on the wire: the request writer and the two reply readers, on the
// project's wire JSON reader and writer.
#include "enroll/flow.hpp"

#include "common/json.hpp"

#include <array>
#include <utility>

namespace ostrad::enroll {

namespace {

constexpr std::string_view kStatusExpecting = "internally tagged enum EnrollStatusResponse";
constexpr std::array<std::string_view, 2> kStatusNames = {"pending", "linked"};

bool read_status(json::Reader& r, EnrollStatusResponse& out) {
    // The reply is an object tagged by "status"; the array form the reader also knows for tagged
    // choices is not a reply the control plane sends.
    if (r.peek() != json::Token::Object) return r.fail_invalid_type(kStatusExpecting);
    return r.read_tagged("status", kStatusExpecting, kStatusNames, [&](std::size_t index, json::Content& c) {
        if (index == 0) {
            out.value = EnrollStatusResponse::Pending{};
            return c.read_unit();
        }
        wsproto::DaemonId daemon_id;
        std::optional<wsproto::OrgId> org_id;
        std::string cert_pem;
        const bool ok = c.read_record({"struct variant EnrollStatusResponse::Linked"}, {
            json::field("daemon_id", daemon_id),
            json::field_with<wsproto::read_org_id>("org_id", json::Presence::Required, org_id),
            json::field("cert_pem", cert_pem),
        });
        if (!ok) return false;
        out.value = EnrollStatusResponse::Linked{daemon_id, std::move(*org_id), std::move(cert_pem)};
        return true;
    });
}

bool read_error_body(json::Reader& r, ErrorBody& out) {
    // `message` may be left out (the empty text) but not null: a null there means the body is
    // not an ErrorBody at all.
    return r.read_record({"struct ErrorBody"}, {
        json::field("code", out.code),
        json::field_or_default("message", out.message),
    });
}

}  // namespace

SecretBytes encode_enroll_request(const EnrollRequest& r) {
    SecretBytes out;
    // One allocation for the usual request: the fixed keys, the key and fingerprint, and the
    // token with room for escapes.
    out.reserve(256 + r.pubkey_b64.size() + r.fingerprint.size() + r.facts.kernel.size() +
                r.daemon_version.size() + 2 * r.token.size());
    json::SecretWriter w(out);
    w.begin_object();
    w.field("token", r.token.view());
    w.field("pubkey_b64", r.pubkey_b64);
    w.field("fingerprint", r.fingerprint);
    w.key("facts");
    w.begin_object();
    w.field("arch", arch_wire_name(r.facts.arch));
    w.field("kernel", r.facts.kernel);
    w.field("has_kvm", r.facts.has_kvm);
    w.field("has_userns", r.facts.has_userns);
    w.field("mode", isolation_mode_word(r.facts.mode));
    w.end_object();
    w.field("daemon_version", r.daemon_version);
    w.end_object();
    return out;
}

expected<EnrollStatusResponse, std::string> decode_enroll_status(std::string_view body) {
    EnrollStatusResponse reply;
    auto read = json::read_with(body, [&reply](json::Reader& r) { return read_status(r, reply); });
    if (!read) return unexpected(read.error().to_string());
    return reply;
}

std::optional<ErrorBody> decode_error_body(std::string_view body) {
    ErrorBody err;
    if (!json::read_with(body, [&err](json::Reader& r) { return read_error_body(r, err); })) return std::nullopt;
    return err;
}

}  // namespace ostrad::enroll
