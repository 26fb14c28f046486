// The main job's second road: the engine started, stopped and started again on the same HOME and
// cloud (the order of its readiness, events it stored resent once, a kill in the middle of a
// download), one readable line per step.
#pragma once

#include <ostream>

#include "testing/e2e/mainjob.h"

namespace kiv::e2e {

// Runs the road in a fresh temporary HOME (options.buildDir and options.keep count) and returns
// the exit status: 0 when every step passed, 1 otherwise (the HOME is then kept and its path
// printed).
int runRestartRoad(const MainJobOptions& options, std::ostream& out);

}  // namespace kiv::e2e
