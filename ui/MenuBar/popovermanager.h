// The sync application's requests for its onboarding pop-overs: only the share onboarding window
// opens at its request; the other kinds are shown on this application's own schedule.
#pragma once

#include <cstdint>
#include <memory>

#include "ui/IPC/syncipcdelegates.h"

namespace kiv::ui {

class AppContext;

class PopoverManager : public SyncIPCPopoverDelegate {
 public:
  // The onboarding manager that shows the share window is the context's.
  explicit PopoverManager(std::weak_ptr<AppContext> context) : context_(std::move(context)) {}

  // The kind whose window opens.
  static constexpr std::int32_t kShareFTUX = 9;

  // On the request thread; the share window opens later on the main thread.
  void showPopoverNotification(std::int32_t type) override;

 private:
  const std::weak_ptr<AppContext> context_;
};

}  // namespace kiv::ui
