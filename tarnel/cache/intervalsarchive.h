// Reading of a record's stored downloaded intervals (the `intervals` column) without building an
// archive reader per row: the start-up load reads one such text for every cache file.
#pragma once

#include <optional>
#include <string_view>

#include "tarnel/cache/cachetypes.h"

namespace kiv {

// Gives the same set and throws the same boost::archive::archive_exception as
// util::serialization::deserialize<IntervalSet>: texts in exactly the layout that this build
// writes are read directly, every other text (older library versions, damage) goes through the
// archive library.
IntervalSet readIntervalsArchive(std::string_view text);

// The direct reader alone: empty for any text that is not in the layout this build writes.
std::optional<IntervalSet> readIntervalsArchiveDirectly(std::string_view text);

}  // namespace kiv
