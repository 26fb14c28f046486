/*
 * Supplies the parts the onboarding items share: the owner's lookups, the host window, the button
 * records and the stored displayed flags. The owner's lookups lock the weak application reference
 * on each call and fall back to defaults once it is gone, so a window may outlive the application.
 * A view function travels through a small content controller into the window controller that the
 * coordinator later shows.
 */
#include "ui/FTUX/ftuxitem.h"

#include "platform/defaults/userdefaults.h"
#include "platform/ui/core/statusitem.h"
#include "platform/ui/core/window.h"
#include "shared/logging/lumlog.h"
#include "ui/Model/appcontext.h"
#include "ui/Model/synclink.h"

namespace kiv::ui {

namespace kp = kiv::platform;
namespace kpui = kiv::platform::ui;

namespace {

// A content controller around one view function.
class FTUXHostingController : public ViewController {
 public:
  explicit FTUXHostingController(std::function<kpui::Node()> view) : view_(std::move(view)) {}
  // An empty function gives an empty box, so the window still has content to host.
  kpui::Node view() const override { return view_ ? view_() : kpui::Node(kpui::kind::kBox, {}); }

 private:
  std::function<kpui::Node()> view_;
};

}  // namespace

FTUXColorScheme FTUXWindowOwner::colorScheme() const {
  const auto delegate = context.lock();
  const auto item = delegate ? delegate->statusItem() : nullptr;
  return item && item->isDarkAppearance() ? FTUXColorScheme::dark : FTUXColorScheme::light;
}

std::string FTUXWindowOwner::helpSiteBaseURL() const {
  const auto delegate = context.lock();
  return delegate ? delegate->helpSiteBaseURL : std::string(kDefaultHelpSiteBaseURL);
}

ProductNames FTUXWindowOwner::names() const {
  // The locked pointer is a temporary that lives until the call returns, which keeps the raw
  // pointer valid meanwhile; without the application it is null.
  return ProductNames::of(context.lock().get());
}

void FTUXWindowOwner::close() const {
  if (closeWindow) {
    closeWindow();
  }
}

void IPCManagedFTUX::notifyEngineFTUXClosed(const std::weak_ptr<SyncAppLink>& link) const {
  auto client = synclink::client(link);
  if (!client) {
    return;
  }
  // Read before the call so that the lambda carries a plain value and not this item.
  const auto type = ipcPopoverType();
  try {
    client->call([type](auto& c) { c.popoverClosed(type); });
  } catch (const std::exception& e) {
    LUM_LOG_ERROR << "Failed to notify enginge that FTUX closed for " << uiipc::to_string(type) << ": "
                  << e.what();
  }
}

std::shared_ptr<WindowController> FPEWhatsNewWindowMixIn::createWhatsNewWindowController(
    std::function<kpui::Node()> view) {
  auto window = kpui::Window::create();
  // No resizable style is in the mask, which fixes the window's size for the user.
  window->setStyleMask(kpui::Window::kTitled | kpui::Window::kClosable | kpui::Window::kMiniaturizable |
                       kpui::Window::kFullSizeContentView);
  window->setTitlebarAppearsTransparent(true);
  window->setTitle("Kiv");
  return std::make_shared<WindowController>(window, std::make_shared<FTUXHostingController>(std::move(view)));
}

FTUXButtonData FTUXConfirmButton(std::string label, std::function<void()> action,
                                 std::string accessibilityIdentifier) {
  return {std::move(label), std::move(action), "return", std::move(accessibilityIdentifier)};
}

FTUXButtonData FTUXCancelButton(std::string label, std::function<void()> action,
                                std::string accessibilityIdentifier) {
  return {std::move(label), std::move(action), "escape", std::move(accessibilityIdentifier)};
}

namespace ftuxdefaults {

bool isSet(const std::string& key) {
  auto defaults = kp::UserDefaults::standard();
  // Missing defaults read as "not displayed yet".
  return defaults && defaults->boolValue(key);
}

void set(const std::string& key) {
  if (auto defaults = kp::UserDefaults::standard()) {
    defaults->set(key, kp::Value(true));
  }
}

}  // namespace ftuxdefaults

}  // namespace kiv::ui
