#include "ui/App/runningapplication.h"

#include <atomic>

namespace kiv::ui {

namespace {

std::atomic<AppContext*> gAppContext{nullptr};

}  // namespace

std::shared_ptr<AppContext> appContext() {
  AppContext* context = gAppContext.load();
  return context ? context->weak_from_this().lock() : nullptr;
}

void registerAppContext(AppContext* context) {
  AppContext* expected = nullptr;
  gAppContext.compare_exchange_strong(expected, context);
}

void clearAppContext(AppContext* context) {
  gAppContext.compare_exchange_strong(context, nullptr);
}

}  // namespace kiv::ui
