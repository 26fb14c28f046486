// The folder chooser of the search window: an open panel that takes only folders the sync
// application knows as items of the drive, and answers the chosen folder's item information.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "item_types.h"
#include "sync_ui_types.h"

namespace kiv::platform::ui {
class OpenPanel;
}

namespace kiv::ui {

// The validation error's domain and code, as the panel reports a refused folder.
inline constexpr const char* kSearchErrorDomain = "KivSearchDomain";
inline constexpr int kSearchErrorCode = -1;

// Main thread only. A new one is made for every choice.
class SearchInFolder {
 public:
  // The sync application's answer for a local path; nothing when there is no client or the call
  // failed (logged by the lookup).
  using ItemInfoLookup = std::function<std::optional<uiipc::ItemInfoResult>(const std::string& path)>;
  // Runs the panel modally and answers its response.
  using RunPanel = std::function<int(kiv::platform::ui::OpenPanel&)>;

  SearchInFolder(ItemInfoLookup itemInfo, std::string kivFolderPath, std::string appDisplayName,
                 RunPanel runPanel);

  // Runs the panel; the chosen folder's item information, or nothing (cancelled, no path, no
  // answer, or not an item of the drive).
  std::optional<ItemInfo> chooseSearchFolder();
  // The panel's check of the folder the user confirms: nothing accepts it; otherwise the text the
  // panel shows ("Please select a folder within <product>.").
  std::optional<std::string> validate(const std::string& path);

 private:
  bool isValid(const std::string& path);

  const ItemInfoLookup itemInfo_;
  const std::string kivFolderPath_;
  const std::string appDisplayName_;
  const RunPanel runPanel_;
};

}  // namespace kiv::ui
