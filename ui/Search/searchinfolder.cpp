// The search view's folder scope: the folder chooser, the folder a search is limited to and the
// labels and buttons that show and clear it.
#include "ui/Search/searchinfolder.h"

#include "platform/ui/core/menu.h"
#include "platform/ui/core/openpanel.h"
#include "shared/logging/lumlog.h"
#include "ui/FTUX/ftuxmanager.h"
#include "ui/Model/localizedstrings.h"
#include "ui/Search/searchviewcontroller.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;

// Limits a search to one folder of the drive and keeps the scope labels, the update banner and the
// buttons in step with that. SearchViewController::chooseSearchFolder builds a SearchInFolder,
// which runs a modal panel, checks the confirmed path through the itemInfo lookup and returns the
// item. The item goes on to setSearchFolder, which stores it, updates the labels and repeats the
// search for the text in the field. The other methods show or hide the banner or forward clicks to
// callbacks of the environment; an unset callback such as quitToUpdate is skipped.
SearchInFolder::SearchInFolder(ItemInfoLookup itemInfo, std::string kivFolderPath, std::string appDisplayName,
                               RunPanel runPanel)
    : itemInfo_(std::move(itemInfo)),
      kivFolderPath_(std::move(kivFolderPath)),
      appDisplayName_(std::move(appDisplayName)),
      runPanel_(std::move(runPanel)) {}

std::optional<ItemInfo> SearchInFolder::chooseSearchFolder() {
  LUM_LOG_INFO << "Choose search folder";
  auto panel = kpui::OpenPanel::create();
  panel->canChooseFiles = false;
  panel->canChooseDirectories = true;
  panel->message = localizedString("Choose a Kiv folder to search", "Message of the search folder panel");
  panel->directory = kivFolderPath_;
  // The validator captures this without owning it, which holds because the panel is local to this
  // call and runs modally inside it.
  panel->setValidator([this](const std::string& path) { return validate(path); });
  // Without a runPanel_ callback no panel can run, and that counts as a cancel.
  if (!runPanel_ || runPanel_(*panel) != kpui::OpenPanel::kModalResponseOK) {
    LUM_LOG_INFO << "User cancelled";
    return std::nullopt;
  }
  if (!panel->url()) {
    LUM_LOG_ERROR << "Can't get url";
    return std::nullopt;
  }
  LUM_LOG_INFO << "Selected folder url: " << *panel->url();
  // Asks for the item again, since the validator hands the panel only a refusal text or nothing
  // and keeps no item.
  const auto result = itemInfo_ ? itemInfo_(*panel->url()) : std::nullopt;
  // A code the peer left out reads as 0: success.
  if (!result || result->errorCode != 0 || !result->__isset.item) {
    return std::nullopt;
  }
  return result->item;
}

std::optional<std::string> SearchInFolder::validate(const std::string& path) {
  if (isValid(path)) {
    return std::nullopt;
  }
  return localizedFormat("Please select a folder within %@.", "Search folder outside the drive",
                         {appDisplayName_});
}

bool SearchInFolder::isValid(const std::string& path) {
  // A missing lookup or an unanswered call refuses the folder. Only the error code is tested here;
  // chooseSearchFolder also requires the item itself.
  const auto result = itemInfo_ ? itemInfo_(path) : std::nullopt;
  return result && result->errorCode == 0;
}

void SearchViewController::setSearchFolder(std::optional<ItemInfo> folder) {
  // Stored before the search at the end of this method, because searchForText reads the folder's
  // id from searchFolder_ and falls back to the root folder when it is empty.
  searchFolder_ = std::move(folder);
  if (searchFolder_) {
    searchInFolderLabel.text = searchFolder_->name;
    searchingInFolderLabel.hidden = false;
    searchInFolderLabel.hidden = false;
    searchInFolderControl.setTint(SearchButton::defaultTintColor());
    clearSearchInFolderButton.hidden = false;
  } else {
    searchInFolderLabel.text.clear();
    searchingInFolderLabel.hidden = true;
    searchInFolderLabel.hidden = true;
    searchInFolderControl.setTint(std::nullopt);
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
  environment_.sendMetric(Metrics::MetricName::searchInFolder);
  SearchInFolder chooser(environment_.itemInfo,
                         environment_.kivFolderPath ? environment_.kivFolderPath() : "", appDisplayName(),
                         environment_.runPanel);
  if (auto folder = chooser.chooseSearchFolder()) {
    // The root item stands for the whole drive, so it is turned into no folder. The scope labels
    // then stay hidden while searchForText still searches from the root.
    if (folder->id.id == "0") {
      LUM_LOG_INFO << "Root folder selected";
      setSearchFolder(std::nullopt);
    } else {
      setSearchFolder(std::move(folder));
    }
  }
  // Runs after a cancelled panel as well as after a choice.
  if (environment_.showWindow) {
    environment_.showWindow();
  }
}

std::string SearchViewController::appDisplayName() const {
  // Falls back to the name in a default-built ProductNames, so the texts that insert it need no
  // check of their own.
  return environment_.appDisplayName ? environment_.appDisplayName() : ProductNames().appDisplayName;
}

void SearchViewController::updateAvailable() {
  updateAvailableButton.hidden = !environment_.updateIsAvailable || !environment_.updateIsAvailable();
}

void SearchViewController::updateBannerForFTUX() {
  const auto ftux = environment_.ftuxManager ? environment_.ftuxManager() : nullptr;
  if (!ftux || !ftux->shouldShowLegacyFtux) {
    LUM_LOG_INFO << "Hide Search UI FTUX banner";
    ftuxBox.hidden = true;
    ftuxSeparator.hidden = true;
    return;
  }
  LUM_LOG_INFO << "Display Search UI FTUX banner";
  ftuxUpdateLabel.text = localizedFormat("%@ Updated", "Banner after an update", {appDisplayName()});
  const auto version = environment_.appVersion ? environment_.appVersion() : std::nullopt;
  // Returns before the hidden flags are touched, so without a version the banner keeps the
  // visibility it had.
  if (!version) {
    LUM_LOG_ERROR << "Unable to read app version number from bundle.";
    return;
  }
  ftuxLinkButton.text =
      localizedFormat("Learn more about what's new in version %@", "Banner link after an update", {*version});
  ftuxBox.hidden = false;
  ftuxSeparator.hidden = false;
}

void SearchViewController::searchViewFTUXBannerClicked() {
  LUM_LOG_INFO << "Hide Search UI FTUX banner";
  // Hidden before the item is looked up, so a click removes the banner even when there is no
  // dialog to display.
  ftuxBox.hidden = true;
  ftuxSeparator.hidden = true;
  const auto ftux = environment_.ftuxManager ? environment_.ftuxManager() : nullptr;
  const auto item = ftux ? ftux->legacyFtuxToDisplay() : nullptr;
  if (!item) {
    LUM_LOG_ERROR << "Ftux dialog failed to show due to empty list of types to display";
    return;
  }
  ftux->showFTUXDialog(item);
  ftux->updateFTUXStatusAndNotify(item, false);
}

void SearchViewController::dismissSearchViewFTUX() {
  LUM_LOG_INFO << "User dismissed the search UI FTUX Banner";
  LUM_LOG_INFO << "Hide Search UI FTUX banner";
  ftuxBox.hidden = true;
  ftuxSeparator.hidden = true;
  const auto ftux = environment_.ftuxManager ? environment_.ftuxManager() : nullptr;
  // Unlike a click on the link, dismissing opens no dialog. The item still gets its status update,
  // and setFTUXUserDefaultsForDialog is called for it in addition.
  if (const auto item = ftux ? ftux->legacyFtuxToDisplay() : nullptr) {
    ftux->updateFTUXStatusAndNotify(item, false);
    ftux->setFTUXUserDefaultsForDialog(item);
  }
}

void SearchViewController::openKivFolder() {
  LUM_LOG_INFO << "User requested Open Kiv Folder";
  if (environment_.sendMenuItem) {
    environment_.sendMenuItem(Metrics::MetricMenuItemType::open_root);
  }
  if (environment_.openKivFolderInFinder) {
    environment_.openKivFolderInFinder();
  }
}

void SearchViewController::showTransfers() {
  if (environment_.showTransfers) {
    environment_.showTransfers();
  }
}

void SearchViewController::showGearMenu() {
  // Without a menu the click sends no metric either.
  if (!gearMenu_) {
    return;
  }
  environment_.sendMetric(Metrics::MetricName::gearClicked);
  // A pull-down of the gear button: its first item is the button's own.
  gearMenu_->popUp({"GearButton", -1, true});
}

void SearchViewController::updateButtonPushed() {
  LUM_LOG_INFO << "User requested update from update button.";
  if (environment_.quitToUpdate) {
    environment_.quitToUpdate("button");
  }
}

}  // namespace kiv::ui
