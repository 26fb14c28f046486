/*
 * Holds the process's one log handler and passes each line to it. The shorthands add a level and
 * call XPlatformLog::log, which copies the handler out of the slot under the lock and calls it
 * after the lock is released.
 */
#include "ui/VelmarFramework/xplatformlog.h"

#include <mutex>

namespace kiv::ui::velmar {

namespace {

std::mutex logSlotLock;                                   // guards logSlot
std::shared_ptr<XPlatformLogHandler>* logSlot = nullptr;  // made on first install, never freed

}  // namespace

void XPlatformLog::configure(std::shared_ptr<XPlatformLogHandler> handler) {
  std::lock_guard<std::mutex> lock(logSlotLock);
  // A null handler is ignored and does not use up the slot, so a later call can still install a
  // real one.
  if (logSlot == nullptr && handler) {
    logSlot = new std::shared_ptr<XPlatformLogHandler>(std::move(handler));
  }
}

void XPlatformLog::log(XPlatformLogLevel level, std::string_view message, std::string_view tag,
                       std::string_view file, std::int32_t line, std::string_view function) {
  // The mutex is not recursive, so a handler that logs from within its own call would block if the
  // lock were still held. The copied pointer also keeps the handler alive during the call.
  std::shared_ptr<XPlatformLogHandler> handler;
  {
    std::lock_guard<std::mutex> lock(logSlotLock);
    if (logSlot != nullptr) {
      handler = *logSlot;
    }
  }
  if (handler) {
    handler->log(level, message, tag, file, line, function);
  }
}

void XPlatLogDebug(std::string_view message, std::string_view tag, const char* file, std::int32_t line,
                   const char* function) {
  XPlatformLog::log(XPlatformLogLevel::debug, message, tag, file, line, function);
}

void XPlatLogInfo(std::string_view message, std::string_view tag, const char* file, std::int32_t line,
                  const char* function) {
  XPlatformLog::log(XPlatformLogLevel::info, message, tag, file, line, function);
}

void XPlatLogWarn(std::string_view message, std::string_view tag, const char* file, std::int32_t line,
                  const char* function) {
  XPlatformLog::log(XPlatformLogLevel::warning, message, tag, file, line, function);
}

void XPlatLogError(std::string_view message, std::string_view tag, const char* file, std::int32_t line,
                   const char* function) {
  XPlatformLog::log(XPlatformLogLevel::error, message, tag, file, line, function);
}

}  // namespace kiv::ui::velmar
