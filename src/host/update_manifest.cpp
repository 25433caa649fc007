// Reading the update manifest with the wire JSON reader.
#include "common/json.hpp"
#include "common/text.hpp"
#include "host/update.hpp"

namespace ostrad::update {

// Reads one target in the wire form, where url, sha256 and size are each bound with json::field
// rather than json::field_or_default like the manifest's optional texts.
bool read_value(json::Reader& r, TargetEntry& out) {
    return r.read_record({"struct TargetEntry"}, {
                                                     json::field("url", out.url),
                                                     json::field("sha256", out.sha256),
                                                     json::field("size", out.size),
                                                 });
}

namespace {

// The targets map: a repeated triple is not an error, the last entry wins.
bool read_targets(json::Reader& r, std::map<std::string, TargetEntry>& out) {
    return r.read_object("a map", [&out](std::string_view triple, json::Reader& vr) {
        // Each value is read into its own entry and stored only once it reads whole; a failed
        // entry makes the whole targets map fail. A later repeat of the same triple replaces the
        // earlier one through insert_or_assign.
        TargetEntry entry;
        if (!read_value(vr, entry)) return false;
        out.insert_or_assign(std::string(triple), std::move(entry));
        return true;
    });
}

}  // namespace

// Only the shape is checked here; parse_manifest then checks the schema number and whether latest
// has content.
bool read_value(json::Reader& r, Manifest& out) {
    // The optional texts are empty when absent; a null or another type there is an error.
    return r.read_record({"struct Manifest"}, {
                                                  json::field("schema", out.schema),
                                                  json::field("latest", out.latest),
                                                  json::field_or_default("channel", out.channel),
                                                  json::field_or_default("released_at", out.released_at),
                                                  json::field_or_default("install_sh", out.install_sh),
                                                  json::field_with<read_targets>("targets", json::Presence::Required,
                                                                                 out.targets),
                                              });
}

expected<Manifest, UpdateError> parse_manifest(std::string_view bytes) {
    // A JSON syntax error or a field of the wrong type both end up as ManifestInvalid, with the
    // reader's message after "parse json: ".
    auto read = json::read<Manifest>(bytes);
    if (!read) return unexpected(UpdateError::manifest_invalid("parse json: " + read.error().to_string()));
    Manifest& m = *read;
    // Any other schema, older or newer, is refused: schema 2 gives "unsupported schema 2 (this
    // daemon understands schema 1); refusing to act on it".
    if (m.schema != MANIFEST_SCHEMA)
        return unexpected(UpdateError::manifest_invalid(
            "unsupported schema " + std::to_string(m.schema) + " (this daemon understands schema " +
            std::to_string(MANIFEST_SCHEMA) + "); refusing to act on it"));
    // The trim only decides emptiness and the stored text is left as received: "  " is rejected,
    // while " 1.2 " passes and keeps its spaces.
    if (trim_unicode_space(m.latest).empty()) return unexpected(UpdateError::manifest_invalid("manifest.latest is empty"));
    return std::move(m);
}

}  // namespace ostrad::update
