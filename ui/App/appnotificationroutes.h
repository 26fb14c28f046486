// The notifications' routes into the application's onboarding and updates, which the
// notifications cannot reach themselves.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ui/Notifications/notificationmanager.h"

namespace kiv::ui {

class AppNotificationRoutes : public NotificationRoutes {
 public:
  explicit AppNotificationRoutes(std::weak_ptr<AppContext> context)
      : NotificationRoutes(context), context_(std::move(context)) {}

  void showFTUX() override;
  std::optional<std::string> currentVersion() override;
  std::optional<std::string> availableUpdateVersion() override;

 private:
  const std::weak_ptr<AppContext> context_;
};

}  // namespace kiv::ui
