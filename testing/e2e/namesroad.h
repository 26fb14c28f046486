// The main job's names road: names that the peers could not read back, and names too long for an
// item, given by the extension and refused while the engine keeps serving; and an event with an
// unreadable name that an earlier engine stored, dropped at the next start instead of sent; one
// readable line per step.
#pragma once

#include <ostream>

#include "testing/e2e/mainjob.h"

namespace kiv::e2e {

// Runs the road in a fresh temporary HOME (options.buildDir and options.keep count) and returns
// the exit status: 0 when every step passed, 1 otherwise (the HOME is then kept and its path
// printed).
int runNamesRoad(const MainJobOptions& options, std::ostream& out);

}  // namespace kiv::e2e
