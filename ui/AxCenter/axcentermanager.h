// The AX Center: the service's AI page from the bundle ("x-platform-artifacts/ai-center") in a
// native window, one new window per request, each kept until it closes.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "ui/AxCenter/xplatformwindowcontroller.h"

namespace kiv::ui {

class SyncAppLink;

inline constexpr char kAxCenterResourcePath[] = "x-platform-artifacts/ai-center";

// An AX Center window: the host with the AX Center's call handler, title, size and folder; the
// page's host is the web application's that the sync application behind `link` names.
class AxCenterWindowController : public XPlatformWindowController {
 public:
  AxCenterWindowController(const std::string& contextQuery, std::weak_ptr<SyncAppLink> link);
};

// Main thread only; made once by the application delegate and kept for the process's life. Its
// windows ask the web application's address over `link`, its application's.
class AXCenterManager : public std::enable_shared_from_this<AXCenterManager> {
 public:
  explicit AXCenterManager(std::weak_ptr<SyncAppLink> link) : link_(std::move(link)) {}
  // Cancels the close watchers of the windows still open.
  ~AXCenterManager();
  AXCenterManager(const AXCenterManager&) = delete;
  AXCenterManager& operator=(const AXCenterManager&) = delete;

  // Opens a new window for the query, brings the application forward and loads the page; the
  // window shows once the page has loaded. Failures are only logged.
  void showAxCenterWindow(const std::string& contextQuery);
  // A new window, registered until it closes; nothing when none could be made.
  std::shared_ptr<kiv::platform::ui::Window> createWindowController(const std::string& contextQuery);

  // The open windows' controllers.
  std::size_t activeWindowCount() const { return activeWindowControllers_.size(); }
  std::shared_ptr<AxCenterWindowController> windowController(const kiv::platform::ui::Window* window) const;

 private:
  // Waits for its window to close; cancelled, it does nothing more.
  struct CloseWatch {
    bool cancelled = false;
    void cancel() { cancelled = true; }
  };
  struct ActiveWindowController {
    std::shared_ptr<AxCenterWindowController> controller;
    std::shared_ptr<CloseWatch> destroyTask;
  };
  const std::weak_ptr<SyncAppLink> link_;
  // By the window's identity.
  std::map<const kiv::platform::ui::Window*, ActiveWindowController> activeWindowControllers_;
};

}  // namespace kiv::ui
