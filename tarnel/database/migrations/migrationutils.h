// Small helpers shared by the schema steps.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "tarnel/database/migrations/migrationstep.h"

namespace kiv::migrationutils {

// Whether the table `fpefsnodes` exists; the steps that change it do nothing without it.
bool fpefsnodesExists(io::sqlite::db& db);

// Wall-clock time in whole seconds since the epoch, for the steps that stamp rows with now.
std::int64_t currentTimeInSeconds();

// A node's extended attributes as stored in `fsnodes.xattrs`. The empty text stands for the
// empty map (old databases hold it), so every step that reads the column goes through here.
std::map<std::string, std::string> readXattrs(const std::string& text);
std::string writeXattrs(const std::map<std::string, std::string>& xattrs);

}  // namespace kiv::migrationutils
