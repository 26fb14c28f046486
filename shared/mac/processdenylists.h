// The processes that the drive keeps from its files' contents by default, shared by the engine
// (its built-in banned names) and the extension (its built-in non-materializing processes).
#pragma once

#include <string>
#include <vector>

namespace kiv {

// Scanners, backup and other sync tools: they read every file they meet.
extern const std::vector<std::string> macAccessDenylist;
// The system's preview and Dock processes: they would download each file they show.
extern const std::vector<std::string> macHydrationDenylist;

}  // namespace kiv
