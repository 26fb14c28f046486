/*
 * Turns a metric into the flat C arrays of the metrics library and serves that library's callbacks
 * for posting and logging. Records get the "track" tag on their way through RecordMetric, and
 * AUDeviceIdMetrics feeds the device identifier's events into the same path. HttpPostCallback
 * makes an asynchronous transfer look synchronous: it starts a task on a shared session, then
 * blocks on a condition variable until the completion or the time limit comes first.
 */
#include "autoupdater/mac/KivAutoupdater/aumetrics.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <vector>

#include "autoupdater/mac/KivAutoupdater/kivupgradeinfo.h"
#include "platform/countwell/countwell.h"
#include "platform/dispatch/queue.h"
#include "platform/kivlogger/kivlogger.h"
#include "platform/net/urlsession.h"
#include "shared/logging/lumlog.h"

namespace kiv::au {

namespace kc = kiv::platform::countwell;
namespace kl = kiv::platform::kivlogger;
namespace net = kiv::platform::net;

namespace {

// Milliseconds, 30 s by default. Atomic, as a post may read it on another thread than the one that
// sets it.
std::atomic<std::int64_t> postWaitMs{30000};

// The library's flat form: key, value, …, null, null. The strings live in `dict`.
std::vector<const char*> DictToArray(const MetricsDict& dict) {
  std::vector<const char*> array;
  // Two slots for each entry and two for the closing nulls: the single tag {"track": "NA"} takes
  // 4. The pointers stay valid only while `dict` lives unchanged.
  array.reserve(2 * dict.size() + 2);
  for (const auto& [key, value] : dict) {
    array.push_back(key.c_str());
    array.push_back(value.c_str());
  }
  array.push_back(nullptr);
  array.push_back(nullptr);
  return array;
}

// "/src/au/file.cpp" gives "file.cpp"; a path that ends in a slash gives an empty string.
std::string lastComponent(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The posts' session: its completions run on the shared pool, never on the waiting thread.
net::UrlSession& postSession() {
  // Created on first use and never deleted, so a transfer that outlasts its post, even up to the
  // exit of the process, still finds its session.
  static net::UrlSession* session = [] {
    net::UrlSessionConfiguration configuration;
    configuration.resourceTimeout = std::chrono::minutes(2);
    configuration.maxDataBytes = 1 << 20;
    return new net::UrlSession(configuration, [](std::function<void()> task) {
      kp::dispatch::Queue::global().async(std::move(task));
    });
  }();
  return *session;
}

}  // namespace

void Metrics::InitializeMetrics(const std::string& version, const std::string& deviceId) {
  kc::InitializeCountwell({deviceId.c_str(),
                           kMetricsApplicationName,
                           version.c_str(),
                           kMetricsEndpoint,
                           kMetricsDatabasePath,
                           &HttpPostCallback,
                           &LogCallback,
                           {}});
}

// Replaces a "track" tag the caller has set. A null helper and a helper without a track name both
// give "NA".
void Metrics::AddStandardTags(MetricsDict& tags, const MetricsHelper* helper) {
  const auto track = helper ? helper->getUpdateTrackName() : std::nullopt;
  tags["track"] = track.value_or("NA");
}

void Metrics::RecordMetric(const std::string& name, const std::string& moduleName,
                           const std::optional<MetricsDict>& keyValues,
                           const std::optional<MetricsDict>& tags, const MetricsHelper* helper) {
  // These copies own the strings the arrays below point into, so they must outlive the library
  // call; an array made from a temporary would dangle.
  const MetricsDict kv = keyValues.value_or(MetricsDict{});
  MetricsDict allTags = tags.value_or(MetricsDict{});
  AddStandardTags(allTags, helper);
  const std::string module = lastComponent(moduleName);
  const auto kvArray = DictToArray(kv);
  const auto tagArray = DictToArray(allTags);
  LUM_LOG_INFO << "Metric " << name;
  kc::RecordMetric(module.c_str(), name.c_str(), 0, 1, kvArray.data(), tagArray.data());
}

void Metrics::Shutdown() {
  kc::ShutdownCountwell();
}

void setHttpPostWaitForTesting(std::chrono::milliseconds wait) {
  postWaitMs = wait.count();
}

std::int32_t HttpPostCallback(void*, const char* url, const char* body, const char* const* headers) {
  try {
    if (url == nullptr) {
      LUM_LOG_ERROR << "[KQUpgradeManager HttpPostCallback:] - bad url string: (null)";
      return 999;
    }
    net::UrlRequest request = AUURLRequest::requestWithURL(url);
    // The list is name, value, …, null. Both places of a pair are tested, so a name followed by
    // the null ends the walk without a header.
    for (std::size_t i = 0; headers && headers[i] && headers[i + 1]; i += 2) {
      request.headers.emplace_back(headers[i], headers[i + 1]);
    }
    request.postBody = body ? std::string(body) : std::string();
    // Counted in bytes; a null body is sent as an empty one, with length 0.
    request.headers.emplace_back("Content-Length", std::to_string(request.postBody->size()));

    struct Wait {
      std::mutex mutex;
      std::condition_variable done;
      std::optional<long> status;
      bool finished = false;
    };
    // Shared with the completion, which can run after this function has given up and returned; a
    // local variable would be gone by then.
    auto wait = std::make_shared<Wait>();
    auto task = postSession().dataTask(
        std::move(request),
        [wait](std::string, std::optional<net::UrlResponse> response, std::optional<net::UrlError>) {
          std::lock_guard<std::mutex> lock(wait->mutex);
          if (response) {
            wait->status = response->statusCode;
          }
          wait->finished = true;
          wait->done.notify_all();
        });
    if (!task) {
      LUM_LOG_ERROR << "[KQUpgradeManager HttpPostCallback:] - bad url string: " << url;
      return 999;
    }
    task->resume();
    // Past the wait the transfer goes on alone; the session's time-out ends it.
    std::unique_lock<std::mutex> lock(wait->mutex);
    // The predicate covers a completion that finished before the wait began, as well as wake-ups
    // without a cause. wait_for frees the mutex meanwhile, which the completion needs to store its
    // result.
    wait->done.wait_for(lock, std::chrono::milliseconds(postWaitMs.load()), [&] { return wait->finished; });
    // A transfer that finished with an error and no response leaves `status` unset, so it gives 0
    // just like a time-out.
    return wait->finished && wait->status ? static_cast<std::int32_t>(*wait->status) : 0;
  } catch (const std::exception& e) {
    LUM_LOG_ERROR << "[KQUpgradeManager HttpPostCallback:] - threw exception posting: " << e.what();
    return 999;
  }
}

void LogCallback(void*, unsigned level, const char* message, const char* function, unsigned line,
                 const char* file) {
  // Levels 0, 1 and 2 move up to 1, 2 and 3; from 3 on they are logged as errors.
  const int loggerLevel = level <= 2 ? static_cast<int>(level) + 1 : kl::kKivLogError;
  kl::KivLogMessage(loggerLevel, file ? file : "", static_cast<int>(line), function ? function : "",
                    message ? message : "");
}

void AUDeviceIdMetrics::recordNewDeviceIdCreated(const std::string& filePath) {
  Metrics::RecordMetric("DeviceIdNew", filePath, &metricsHelper_);
}

// The metric's "status" carries the previous identifier, not the new one.
void AUDeviceIdMetrics::recordDeviceIdChanged(const std::string& oldDeviceId, const std::string& filePath) {
  Metrics::RecordMetric("DeviceIdChanged", filePath, MetricsDict{{"status", oldDeviceId}}, std::nullopt,
                        &metricsHelper_);
}

void AUDeviceIdMetrics::recordDeviceIdGeneratorError(const std::string& errorInfo,
                                                     const std::string& filePath) {
  Metrics::RecordMetric("DeviceIdError", filePath, MetricsDict{{"status", errorInfo}}, std::nullopt,
                        &metricsHelper_);
}

void AUDeviceIdMetrics::recordCheckSkippedNewerVersionFound(const std::string& filePath) {
  Metrics::RecordMetric("DeviceIdNewerVersionFound", filePath, &metricsHelper_);
}

}  // namespace kiv::au
