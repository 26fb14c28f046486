// The texts the sync application shows itself (mostly its context-menu titles) and asks this
// application for, so that they follow its localization.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kiv::ui {

// The number of texts: ids 0 to kSyncStringCount - 1.
inline constexpr std::int32_t kSyncStringCount = 37;

// The localized text of a string id; nothing for an id outside the table.
std::optional<std::string> syncApplicationString(std::int32_t id);

}  // namespace kiv::ui
