/*
 * Builds the Thrift processors for both directions of the connection, each with a hook that logs
 * failed calls. The hook only writes an error line; replying to the caller stays with the
 * generated processor.
 */
#include "ui/IPC/synctouiprocessor.h"

#include <thrift/TProcessor.h>

#include <string>

#include "platform/kivlogger/kivlogger.h"

namespace kiv::ui {

namespace {

namespace kl = kiv::platform::kivlogger;

// Logs a handler's failure by method name; the generated processor answers it.
class FailureLog : public apache::thrift::TProcessorEventHandler {
 public:
  // Receives the method's name but not the exception, so the log line cannot say why the call
  // failed.
  void handlerError(void*, const char* fn_name) override {
    const std::string text = std::string("IPC handler failed: ") + fn_name;
    kl::KivLogMessage(kl::kKivLogError, __FILE__, __LINE__, __func__, text);
  }
};

template <class Processor, class Handler>
std::shared_ptr<apache::thrift::TProcessor> withFailureLog(std::shared_ptr<Handler> handler) {
  auto processor = std::make_shared<Processor>(std::move(handler));
  // Set before the processor is handed out, so no call runs without the log.
  processor->setEventHandler(std::make_shared<FailureLog>());
  return processor;
}

}  // namespace

std::shared_ptr<apache::thrift::TProcessor> makeSyncToUIProcessor(
    std::shared_ptr<uiipc::SyncToUIIf> handler) {
  return withFailureLog<uiipc::SyncToUIProcessor>(std::move(handler));
}

std::shared_ptr<apache::thrift::TProcessor> makeUIToSyncProcessor(
    std::shared_ptr<uiipc::UIToSyncIf> handler) {
  return withFailureLog<uiipc::UIToSyncProcessor>(std::move(handler));
}

}  // namespace kiv::ui
