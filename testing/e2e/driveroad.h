// The main job's drive road: the engine between kivfpd, kiv-syncpeer (its cloud a local folder) and
// the real extension module in kivfpext, used as a user uses the drive. Where FUSE is usable the
// drive is mounted and ordinary programs (ls, cat, sh, mv, mkdir, rm) list, read and edit it; else
// the domain's folder stays a folder of placeholders and kivfinder drives the same road. Every
// step is checked against cloud/.
#pragma once

#include <ostream>

#include "testing/e2e/mainjob.h"

namespace kiv::e2e {

// Exit status of a road that asked for the mount where none can be made: the run is skipped.
inline constexpr int kSkipped = 77;

// Runs the road (or, with options.bench, the drive's benchmarks) in a fresh temporary HOME and
// returns the exit status: 0 when every step passed, 1 otherwise (the HOME is then kept and its
// path printed), kSkipped when options.presentation asks for the mount and FUSE is not usable.
int runDriveRoad(const MainJobOptions& options, std::ostream& out);

}  // namespace kiv::e2e
