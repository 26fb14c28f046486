// The running program's own file.
#pragma once

#include <filesystem>

namespace kiv::platform {

// The program's file as the kernel names it, without the " (deleted)" the kernel adds once the
// file was removed or replaced (as a package replaces a program that runs its scripts); empty when
// it cannot be told.
std::filesystem::path executablePath();

}  // namespace kiv::platform

namespace kp = kiv::platform;
