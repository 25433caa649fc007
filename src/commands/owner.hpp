// Who owns this daemon, as the enroll summary and the status report show it.
#pragma once

#include <string>
#include <string_view>

namespace ostrad {

// "personal ({name})" for an organisation id "user:{name}" with a non-empty name, otherwise
// "org {id}" with the whole id. The prefix is compared exactly (case-sensitive). The id comes
// from the control plane: its control characters are escaped as in log lines, so that it cannot
// drive the terminal it is shown on.
std::string owner_label(std::string_view org_id);

}  // namespace ostrad
