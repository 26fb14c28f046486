// The main job's road of the menu-bar application beside the drive: the drive road's programs,
// with Kiv_UI drawn with gtk against the same kiv-syncpeer, on $DISPLAY or on an X server of its
// own (Xvfb), with a session bus of its own whose notification server is the tests' own
// (testing/gui/desktopserver.py). The road: the status item, a search for a file of the drive, the
// transfers window while a file downloads through the drive, a notification clicked; a
// screenshot after each step in <build>/mainjob-screenshots/.
#pragma once

#include <ostream>

#include "testing/e2e/mainjob.h"

namespace kiv::e2e {

// Runs the road in a fresh temporary HOME and returns the exit status: 0 when every step passed,
// 1 otherwise (the HOME is then kept and its path printed).
int runUiRoad(const MainJobOptions& options, std::ostream& out);

}  // namespace kiv::e2e
