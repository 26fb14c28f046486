// The sync application's requests for its onboarding pop-overs: only the share onboarding window
// opens at its request; the other kinds are shown on this application's own schedule.
#pragma once

#include <cstdint>

#include "ui/IPC/syncipcdelegates.h"

namespace kiv::ui {

class PopoverManager : public SyncIPCPopoverDelegate {
 public:
  // The kind whose window opens.
  static constexpr std::int32_t kShareFTUX = 9;

  // On the request thread; the share window opens later on the main thread.
  void showPopoverNotification(std::int32_t type) override;
};

}  // namespace kiv::ui
