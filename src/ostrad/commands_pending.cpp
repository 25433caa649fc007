// Commands that are not built yet. Each answers with an error saying so; the branch that builds a
// command removes its function from this file and defines it in its own. Every command is built now.
#include "ostrad/commands.hpp"

namespace ostrad {}  // namespace ostrad
