// Opening a local file of the drive in its default application, at the sync application's request,
// with a metric of the outcome.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "ui/Model/metrics.h"

namespace kiv::ui {

struct LocalItemOpener {
  using MetricSender = std::function<void(Metrics::MetricName, const Metrics::Params&)>;

  // Returns at once; the opening runs on the global queue, its opened application activated.
  // `openMetricArgs` travel with the outcome metric (openInDriveOpenSuccess or
  // openInDriveOpenFailed) when their keys name metric parameters; others are dropped. A file type
  // without an application counts as opened: the system offers its application chooser. The
  // metric goes over `link`, the link of the application that asked.
  static void open(const std::string& path, const std::map<std::string, std::string>& openMetricArgs,
                   std::weak_ptr<SyncAppLink> link);
  // The same, handing the outcome metric to `sendMetric` (on the global queue).
  static void open(const std::string& path, const std::map<std::string, std::string>& openMetricArgs,
                   MetricSender sendMetric);
};

}  // namespace kiv::ui
