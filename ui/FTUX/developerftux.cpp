/*
 * Makes a fresh onboarding item for a known name and hands it to the manager, without calling a
 * qualification check itself. Ordinary items share one exit at the end; the two IPC-managed ones
 * go to their own display call and return from inside the chain.
 */
#include "ui/FTUX/developerftux.h"

#include "ui/FTUX/engineftux.h"
#include "ui/FTUX/externaldriveftux.h"
#include "ui/FTUX/freshinstallftux.h"
#include "ui/FTUX/ftuxmanager.h"
#include "ui/FTUX/hideunhideftux.h"
#include "ui/FTUX/whatsnewitems.h"

namespace kiv::ui {

bool showDeveloperFTUX(const std::string& name, FTUXManager& manager) {
  std::shared_ptr<BaseFTUX> item;
  if (name == "FTUXFreshInstall") {
    item = std::make_shared<FTUXFreshInstall>();
  } else if (name == "FPEWhatsNewCoauth") {
    // The flag is set through the concrete type, before the pointer is stored as a BaseFTUX.
    auto coauth = std::make_shared<FPECoAuthWhatsNewFTUX>();
    coauth->willShowCoAuthWhatsNew = true;
    item = coauth;
  } else if (name == "FPEWhatsNewSendToSignPopover") {
    item = std::make_shared<FPESendToSignPopoverFTUX>(true);
  } else if (name == "FPEWhatsNewThumbnailsPopover") {
    item = std::make_shared<FPEThumbnailsPopoverFTUX>(true);
  } else if (name == "FPEFTUX_hide_unhide") {
    auto hideUnhide = std::make_shared<FPEHideUnhideFTUX>();
    hideUnhide->willShowHideUnhide = true;
    item = hideUnhide;
  } else if (name == "FTUX_external_drive") {
    item = std::make_shared<FTUXExternalDrive>(true);
  } else if (name == "FTUX_spotlight_search") {
    item = std::make_shared<FTUXSpotlightSearch>(true);
  } else if (name == "FTUX_share") {
    manager.displayIPCManagedFTUX(std::make_shared<ShareFTUX>());
    return true;
  } else if (name == "FTUX_ax_center_in_web") {
    manager.displayIPCManagedFTUX(std::make_shared<AXCenterInWebFTUX>());
    return true;
  } else {
    // Leaving here for an unknown name keeps item from being null at the shared exit.
    return false;
  }
  manager.showFTUXDialog(item);
  return true;
}

}  // namespace kiv::ui
