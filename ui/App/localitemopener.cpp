/*
 * Opens a file through the workspace and turns the result into exactly one metric. The overload
 * with a link wraps it in a sender and passes on to the other one, which does the work. That one
 * translates the caller's arguments into metric parameters and builds the report block, which
 * picks the metric from the error, if there is one. A path refused up front goes through the same
 * block.
 */
#include "ui/App/localitemopener.h"

#include "platform/dispatch/queue.h"
#include "platform/ui/core/workspace.h"
#include "shared/logging/logvalue.h"
#include "shared/logging/lumlog.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;

namespace {

// Domain "D", code 5 and description "gone" give: Error Domain=D Code=5 "gone". An underlying
// error is not included.
std::string describe(const kpui::WorkspaceError& error) {
  return "Error Domain=" + error.domain + " Code=" + std::to_string(error.code) + " \"" + error.description +
         "\"";
}

}  // namespace

void LocalItemOpener::open(const std::string& path, const std::map<std::string, std::string>& openMetricArgs,
                           std::weak_ptr<SyncAppLink> link) {
  open(path, openMetricArgs,
       [link = std::move(link)](Metrics::MetricName name, const Metrics::Params& params) {
         Metrics::send(link, name, params);
       });
}

void LocalItemOpener::open(const std::string& path, const std::map<std::string, std::string>& openMetricArgs,
                           MetricSender sendMetric) {
  LUM_LOG_INFO << "Opening local item " << kiv::logging::LogValue{path};
  Metrics::Params params;
  for (const auto& [key, value] : openMetricArgs) {
    if (const auto param = Metrics::metricParam(key)) {
      params[*param] = value;
    }
  }
  // The block outlives this call, so it owns copies of the parameters and the sender. It is
  // mutable because the outcome is written into its copy of the parameters.
  auto report = [params,
                 sendMetric = std::move(sendMetric)](std::optional<kpui::WorkspaceError> error) mutable {
    if (!error) {
      sendMetric(Metrics::MetricName::openInDriveOpenSuccess, params);
      return;
    }
    // The workspace may wrap the real reason in a more general error, so the decision looks one
    // level down when there is an underlying one.
    const kpui::WorkspaceError& cause = error->underlying ? *error->underlying : *error;
    if (cause.domain == kpui::kOSStatusErrorDomain && cause.code == kpui::kLSApplicationNotFoundErr) {
      LUM_LOG_INFO << "No application can open the file, the OS application chooser is shown";
      // Replaces a status that the caller passed in its arguments, so this outcome can be told
      // from a plain success.
      params[Metrics::MetricParam::status] = "APPLICATION_CHOOSER_SHOWN";
      sendMetric(Metrics::MetricName::openInDriveOpenSuccess, params);
      return;
    }
    // Logs the outer error, although the choice above was made on the underlying one.
    LUM_LOG_ERROR << "File was unable to be opened: " << describe(*error);
    params[Metrics::MetricParam::failure_reason] = "OS_HANDOFF_FAILED";
    sendMetric(Metrics::MetricName::openInDriveOpenFailed, params);
  };
  if (path.empty() || path.front() != '/') {
    // A relative path would be taken from wherever this process happens to run.
    kpui::WorkspaceError error{kpui::kCocoaErrorDomain, kpui::kFileReadNoSuchFileError,
                               "Not an absolute path: " + path, nullptr};
    // Reported through the queue and not directly, so that the sender runs on the global queue
    // here too and never inside open().
    kiv::platform::dispatch::Queue::global().async([report, error]() mutable { report(error); });
    return;
  }
  kpui::Workspace::shared().openFile(path, true, std::move(report));
}

}  // namespace kiv::ui
