// The search view's folder scope: the folder a search is limited to and the labels and buttons
// that show and clear it.
#include "shared/logging/lumlog.h"
#include "ui/searchviewcontroller.h"

namespace kiv::ui {

void SearchViewController::setSearchFolder(std::optional<ItemInfo> folder) {
  searchFolder_ = std::move(folder);
  if (searchFolder_) {
    searchInFolderLabel.text = searchFolder_->name;
    searchingInFolderLabel.hidden = false;
    searchInFolderLabel.hidden = false;
    searchInFolderButtonTinted = true;
    clearSearchInFolderButton.hidden = false;
  } else {
    searchInFolderLabel.text.clear();
    searchingInFolderLabel.hidden = true;
    searchInFolderLabel.hidden = true;
    searchInFolderButtonTinted = false;
    clearSearchInFolderButton.hidden = true;
  }
  // The search runs again in the new scope; a blank text is no search.
  const std::string text = trimmedSearchText(searchTextField->text(), false);
  if (!text.empty()) {
    searchForText(text);
  }
}

void SearchViewController::clearSearchFolder() {
  setSearchFolder(std::nullopt);
}

void SearchViewController::chooseSearchFolder() {
  LUM_LOG_INFO << "Choose search folder";
}

}  // namespace kiv::ui
