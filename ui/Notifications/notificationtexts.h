// The string table of the sync application's notifications: each text's key (the English text)
// and the note for translators, by notification type and by the role the text plays there.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::ui {

struct NotificationText {
  std::int32_t type;
  // "title" or "body", or with the variant that selects it: "title:MOVE", "body:lock",
  // "title:default", "title:other", "title:folder", "button".
  std::string_view role;
  std::string_view key;
  std::string_view comment;
};

// The text of a type's role; a role the table lacks is a fault of the caller (std::logic_error).
const NotificationText& notificationText(std::int32_t type, std::string_view role);

// The text looked up in the main string table and filled with the arguments by position only, so
// that neither a translation nor a peer-supplied argument is ever read as a format.
std::string notificationString(std::int32_t type, std::string_view role,
                               const std::vector<std::string>& arguments = {});

}  // namespace kiv::ui
