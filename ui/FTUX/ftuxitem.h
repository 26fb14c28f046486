// The contract between the onboarding coordinator and every onboarding item: what an item gives
// the coordinator (whether it qualifies, its window, its displayed flag), the items shown as
// pop-overs and the windows the sync application asks for, and the records the onboarding views
// exchange.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/ui/core/node.h"
#include "sync_ui_types.h"
#include "ui/Model/localizedstrings.h"
#include "ui/Notifications/popovernotification.h"
#include "ui/Views/viewcontroller.h"

namespace kiv::ui {

class AppContext;
class SyncAppLink;

// The colour scheme a view is drawn in.
enum class FTUXColorScheme { light, dark };

// What an onboarding window uses of whoever shows it: the coordinator, which closes it, and the
// application, whose settings windows its buttons open and whose menu-bar appearance it follows.
// Either may be missing (a window made outside a running application, or one that outlived it):
// the window then leaves that part out.
struct FTUXWindowOwner {
  // Held weakly: the application owns the coordinator, which keeps the window.
  std::weak_ptr<AppContext> context;
  // Closes the coordinator's current onboarding window.
  std::function<void()> closeWindow;

  // Dark while the status item is drawn dark; light without one.
  FTUXColorScheme colorScheme() const;
  // The application's help site; the service's own without the application.
  std::string helpSiteBaseURL() const;
  // The application's names; the product's own without the application.
  ProductNames names() const;
  // Runs closeWindow when there is one.
  void close() const;
};

// One onboarding item. Main thread, except construction, which reads only the user defaults.
class BaseFTUX {
 public:
  virtual ~BaseFTUX() = default;
  // The `source` of the shown metric.
  virtual std::string ftuxNameForMetrics() const = 0;
  // Given to the item's window.
  virtual std::string accessibilityIdentifier() const = 0;
  // The item qualifies to be shown now.
  virtual bool hasSlidesToDisplay() const = 0;
  // The item waits for the search window's banner and the update notification instead.
  virtual bool isLegacyFTUX() const { return false; }
  // The drive's root folder is revealed when the item ends.
  virtual bool shouldOpenRootFolderOnClose() const { return false; }
  // Run when the item ends; none by default.
  virtual std::function<void()> windowMetricSender(const std::weak_ptr<SyncAppLink>& /*link*/) {
    return nullptr;
  }
  virtual bool isPopover() const { return false; }
  // The item's dialog window, for `owner`; none for the pop-over items.
  virtual std::shared_ptr<WindowController> createWindowController(const FTUXWindowOwner& owner) = 0;
  // Stores the item's displayed flag(s).
  virtual void markFTUXSeen() const = 0;
};

// An item shown as a menu-bar pop-over instead of a window.
class FPEPopover {
 public:
  virtual ~FPEPopover() = default;
  virtual PopoverNotificationType popoverType() const = 0;
};

// An onboarding window the sync application asks for; its closing is reported back.
class IPCManagedFTUX {
 public:
  virtual ~IPCManagedFTUX() = default;
  virtual std::string accessibilityIdentifier() const = 0;
  virtual uiipc::PopoverNotificationType::type ipcPopoverType() const = 0;
  virtual std::shared_ptr<WindowController> createWindowController(const FTUXWindowOwner& owner) = 0;
  // Tells the sync application of `link`'s application the window closed (popoverClosed with
  // ipcPopoverType()); nothing without a link, a failure only logged.
  void notifyEngineFTUXClosed(const std::weak_ptr<SyncAppLink>& link) const;
};

// The base of the window items: the window that hosts an item's view.
class FPEWhatsNewWindowMixIn {
 public:
  virtual ~FPEWhatsNewWindowMixIn() = default;
  // A window titled "Kiv" with a transparent title bar that cannot be resized, showing `view`.
  static std::shared_ptr<WindowController> createWhatsNewWindowController(
      std::function<kiv::platform::ui::Node()> view);
};

// What the modal onboarding window shows above its title.
struct FTUXImageData {
  std::string name;  // image asset name, or file name of an animated image
  double width = 0;
  bool isAnimated = false;
  std::string accessibilityIdentifier;
};
struct FTUXVideoData {
  std::string name;  // base name of the video files
  double width = 0;
  double height = 0;
  std::string accessibilityIdentifier;
};
using FTUXMediaData = std::variant<FTUXImageData, FTUXVideoData>;

// A keyboard shortcut as the view layer names it: "return", "escape", or none.
using FTUXHotkey = std::optional<std::string>;

// One button of the modal onboarding window.
struct FTUXButtonData {
  std::string label;
  std::function<void()> action;
  FTUXHotkey hotkey;
  std::string accessibilityIdentifier;
};
// Answers Return.
FTUXButtonData FTUXConfirmButton(std::string label, std::function<void()> action,
                                 std::string accessibilityIdentifier);
// Answers Escape.
FTUXButtonData FTUXCancelButton(std::string label, std::function<void()> action,
                                std::string accessibilityIdentifier);

// The displayed flags: Bool keys of the application's standard user defaults; absent is false.
namespace ftuxdefaults {
bool isSet(const std::string& key);
void set(const std::string& key);
}  // namespace ftuxdefaults

}  // namespace kiv::ui
