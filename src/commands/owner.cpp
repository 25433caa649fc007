/*
 * Formats an organisation id for display: "user:name" becomes "personal (name)", anything else (a
 * bare "user:" included) becomes "org id", with control characters escaped.
 */
#include "commands/owner.hpp"

#include "common/text.hpp"

namespace ostrad {

std::string owner_label(std::string_view org_id) {
    constexpr std::string_view kPersonal = "user:";
    if (org_id.size() > kPersonal.size() && org_id.starts_with(kPersonal)) {
        std::string out = "personal (";
        out += escape_control(org_id.substr(kPersonal.size()));
        out += ')';
        return out;
    }
    std::string out = "org ";
    out += escape_control(org_id);
    return out;
}

}  // namespace ostrad
