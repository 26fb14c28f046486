// The sync-application stand-in's cloud mode: a local folder plays the cloud for a running
// engine, and `kiv-syncpeer ctl` steers the running stand-in through an owner-only socket.
#pragma once

#include <filesystem>

namespace kiv::peers {

// The control socket of the stand-in whose cloud lies in `base`.
std::filesystem::path cloudControlSocket(const std::filesystem::path& base);

// `kiv-syncpeer cloud ...` (argv[1] is "cloud"): serves until `ctl quit`, a stop signal or, when
// it started one, the engine's end. Returns the exit status: the engine's when it started one.
int runCloudPeer(int argc, char** argv);

// `kiv-syncpeer ctl ...` (argv[1] is "ctl"): sends one command and prints the answer.
int runCloudControl(int argc, char** argv);

}  // namespace kiv::peers
