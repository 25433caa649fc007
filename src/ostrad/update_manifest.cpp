// Reading the update manifest.
//
// Interim reader on nlohmann-json until the project's strict wire JSON reader is in this tree; it
// applies the manifest's rules itself: repeated record keys refused, null or mistyped fields
// refused, array forms accepted, unknown keys ignored, a repeated target triple (last wins).
#include <nlohmann/json.hpp>

#include <limits>

#include "common/text.hpp"
#include "ostrad/update.hpp"

namespace ostrad::update {

namespace {

using json = nlohmann::json;

// The part that a JSON container plays in the manifest. Only Manifest and Entry containers have
// their keys checked for repeats; anything under an Ignored container stays Ignored.
enum class Role { Manifest, Targets, Entry, Ignored };

// One open container. `seen` holds the keys of this object so far, `last_key` the latest key (how
// "targets" is spotted), and `index` the position of the next child when the container is an
// array.
struct Frame {
    Role role;
    bool is_array;
    std::vector<std::string> seen;
    std::string last_key;
    std::size_t index = 0;
};

struct DuplicateKey {
    std::string key;
};

struct Reader {
    std::vector<Frame> stack;

    // Gives the role of a container that is opening now. An array-form manifest uses position 5
    // for targets, as read_manifest does. An object-form targets map makes each of its values an
    // Entry; an array-form one becomes Ignored.
    Role child_role() const {
        if (stack.empty()) return Role::Manifest;
        const Frame& f = stack.back();
        switch (f.role) {
            case Role::Manifest:
                return (f.is_array ? f.index == 5 : f.last_key == "targets") ? Role::Targets : Role::Ignored;
            case Role::Targets: return f.is_array ? Role::Ignored : Role::Entry;
            default: return Role::Ignored;
        }
    }
    // Runs after every finished child, whether scalar or container, so that array positions stay
    // in step with the fields that read_manifest reads by index.
    void child_done() {
        if (!stack.empty() && stack.back().is_array) ++stack.back().index;
    }
    // Parse callback. It returns true every time, so nothing is dropped from the document. A
    // repeated key throws DuplicateKey out of json::parse, which parse_manifest turns into an
    // error.
    bool operator()(int, json::parse_event_t ev, json& parsed) {
        switch (ev) {
            case json::parse_event_t::object_start:
            case json::parse_event_t::array_start:
                stack.push_back(Frame{child_role(), ev == json::parse_event_t::array_start, {}, {}, 0});
                break;
            case json::parse_event_t::key: {
                Frame& f = stack.back();
                std::string key = parsed.get<std::string>();
                if (f.role == Role::Manifest || f.role == Role::Entry) {
                    for (const auto& k : f.seen)
                        if (k == key) throw DuplicateKey{key};
                    f.seen.push_back(key);
                }
                f.last_key = std::move(key);
                break;
            }
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end:
                stack.pop_back();
                child_done();
                break;
            case json::parse_event_t::value: child_done(); break;
        }
        return true;
    }
};

struct FieldError {
    std::string text;
};

// Arrays are read by position and objects by name; extra array elements are never looked at. A
// missing required field throws. A missing optional one gives null.
const json* field(const json& record, std::size_t index, const char* key, bool required) {
    if (record.is_array()) {
        if (index < record.size()) return &record[index];
    } else if (auto it = record.find(key); it != record.end()) {
        return &*it;
    }
    if (required) throw FieldError{std::string("missing field `") + key + "`"};
    return nullptr;
}

// An absent optional field reads as an empty string. A field that is present but null or not a
// string throws, which is how null fields are refused.
std::string text_field(const json& record, std::size_t index, const char* key, bool required) {
    const json* v = field(record, index, key, required);
    if (v == nullptr) return {};
    if (!v->is_string()) throw FieldError{std::string("invalid type for `") + key + "`, expected a string"};
    return v->get<std::string>();
}

// Negative and fractional numbers fail is_number_unsigned. `max` also picks the wording: schema
// 4294967296 exceeds the 32-bit maximum and reports "expected an unsigned 32-bit integer".
std::uint64_t unsigned_field(const json& record, std::size_t index, const char* key, std::uint64_t max) {
    const json* v = field(record, index, key, true);
    if (!v->is_number_unsigned() || v->get<std::uint64_t>() > max)
        throw FieldError{std::string("invalid value for `") + key + "`, expected an unsigned " +
                         (max == std::numeric_limits<std::uint32_t>::max() ? "32" : "64") + "-bit integer"};
    return v->get<std::uint64_t>();
}

void expect_record(const json& v, const char* what) {
    if (!v.is_object() && !v.is_array())
        throw FieldError{std::string("invalid type, expected ") + what};
}

TargetEntry read_entry(const json& v) {
    expect_record(v, "struct TargetEntry");
    TargetEntry e;
    e.url = text_field(v, 0, "url", true);
    e.sha256 = text_field(v, 1, "sha256", true);
    e.size = unsigned_field(v, 2, "size", std::numeric_limits<std::uint64_t>::max());
    return e;
}

// The array form reads fields at positions 0-5. The cast of schema cannot narrow because
// unsigned_field already capped it at the 32-bit maximum. `targets` must be an object in both
// forms.
Manifest read_manifest(const json& v) {
    expect_record(v, "struct Manifest");
    Manifest m;
    m.schema = static_cast<std::uint32_t>(unsigned_field(v, 0, "schema", std::numeric_limits<std::uint32_t>::max()));
    m.latest = text_field(v, 1, "latest", true);
    m.channel = text_field(v, 2, "channel", false);
    m.released_at = text_field(v, 3, "released_at", false);
    m.install_sh = text_field(v, 4, "install_sh", false);
    const json* targets = field(v, 5, "targets", true);
    if (!targets->is_object()) throw FieldError{"invalid type for `targets`, expected a map"};
    for (const auto& [triple, entry] : targets->items()) m.targets[triple] = read_entry(entry);
    return m;
}

}  // namespace

expected<Manifest, UpdateError> parse_manifest(std::string_view bytes) {
    auto invalid = [](std::string text) { return unexpected(UpdateError::manifest_invalid("parse json: " + text)); };
    Manifest m;
    try {
        Reader reader;
        // std::ref makes json::parse call this one reader, so its stack persists across every
        // event.
        json doc = json::parse(bytes.begin(), bytes.end(), std::ref(reader));
        m = read_manifest(doc);
    } catch (const DuplicateKey& d) {
        // The key is escaped because it comes straight from the input and may hold control
        // characters.
        return invalid("duplicate field `" + escape_control(d.key) + "`");
    } catch (const FieldError& e) {
        return invalid(e.text);
    } catch (const json::exception& e) {
        return invalid(e.what());
    }
    // Checked after parsing, so a structural error takes precedence over a schema mismatch.
    if (m.schema != MANIFEST_SCHEMA)
        return unexpected(UpdateError::manifest_invalid(
            "unsupported schema " + std::to_string(m.schema) + " (this daemon understands schema " +
            std::to_string(MANIFEST_SCHEMA) + "); refusing to act on it"));
    // A `latest` made only of Unicode spaces, such as "  ", counts as empty.
    if (trim_unicode_space(m.latest).empty()) return unexpected(UpdateError::manifest_invalid("manifest.latest is empty"));
    return m;
}

}  // namespace ostrad::update
