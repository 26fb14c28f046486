// The main job's stops road: the engine started and stopped again and again while kivfpd answers
// its calls late, so that answers come in while the engine ends; every stop must end with status
// 0 and the run's log complete.
#pragma once

#include <ostream>

#include "testing/e2e/mainjob.h"

namespace kiv::e2e {

// Runs the road with `stops` starts and stops in a fresh temporary HOME (options.buildDir and
// options.keep count) and returns the exit status: 0 when every step passed, 1 otherwise (the
// HOME is then kept and its path printed).
int runStopsRoad(const MainJobOptions& options, int stops, std::ostream& out);

}  // namespace kiv::e2e
