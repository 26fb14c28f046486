// What the kernel tells of a running program: its file and the environment it was started with.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace kiv::platform {

// The program's file as the kernel names it, without the " (deleted)" the kernel adds once the
// file was removed or replaced (as a package replaces a program that runs its scripts); empty when
// it cannot be told.
std::filesystem::path executablePath();
// The same for the program process `pid` runs; none when it cannot be told.
std::optional<std::filesystem::path> executablePathOf(pid_t pid);

// The file `name` the kernel gives of process `pid` below /proc/<pid>/, read up to about `limit`
// bytes, as any user may start a process whose files are large: a result of `limit` bytes or more
// was cut. None when it cannot be read.
std::optional<std::string> readProcessFile(pid_t pid, const char* name, std::size_t limit);
// The environment process `pid` was started with, its "NAME=value" entries each ended by a NUL,
// read as readProcessFile reads.
std::optional<std::string> startingEnvironment(pid_t pid, std::size_t limit);

}  // namespace kiv::platform

namespace kp = kiv::platform;
