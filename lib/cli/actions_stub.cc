// Temporary bodies for the actions that are not written yet, so the command tree can bind
// them; each one goes away as its real action lands.
#include <cstdio>

#include "cli/actions.h"

namespace quorvel::commands {

void describe(bool) { std::fputs("quorvel: describe is not built yet\n", stderr); }
void push_hint() { std::fputs("quorvel: push is not built yet\n", stderr); }

}  // namespace quorvel::commands
