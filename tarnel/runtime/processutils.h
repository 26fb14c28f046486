// Running other programs and waiting for them, with failures as exceptions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tarnel/runtime/exception/baseexception.h"

namespace kiv::processutils {

// A run that did not end with status 0. exitStatus is -1 when the program could not be
// started, else the exit-status byte of the wait status (0 for a program ended by a
// signal; the message detail then names the signal).
struct ProcessException : BaseException {
  std::int32_t exitStatus = -1;
};

// Runs a command line through /bin/sh -c and waits for it; throws ProcessException unless
// it exits with 0. The line is passed to the shell as is: build it only from fixed text.
void system(const std::string& command);

// Runs a program with exactly these arguments (argv[0] is looked up in PATH when it has no
// slash), without a shell, and waits for it; same contract as system(). Prefer this for
// fixed tools: no quoting, and no argument can turn into shell syntax. With
// silenceOutput the program's standard output and error go to /dev/null.
void run(const std::vector<std::string>& argv, bool silenceOutput = false);

}  // namespace kiv::processutils
