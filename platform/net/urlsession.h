// URL loading: data tasks that keep a response body in memory and download tasks that write it to
// a temporary file, over http, https and file URLs, each bounded in size and time and cancellable.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/dispatch/queue.h"

namespace kiv::platform::net {

inline constexpr char kUrlErrorDomain[] = "NSURLErrorDomain";
// The URL-loading error codes our callers tell apart; a failure without its own code is kUnknown.
enum UrlErrorCode : std::int64_t {
  kUrlErrorUnknown = -1,
  kUrlErrorCancelled = -999,
  kUrlErrorBadUrl = -1000,
  kUrlErrorTimedOut = -1001,
  kUrlErrorUnsupportedUrl = -1002,
  kUrlErrorCannotFindHost = -1003,
  kUrlErrorCannotConnectToHost = -1004,
  kUrlErrorNetworkConnectionLost = -1005,
  kUrlErrorHttpTooManyRedirects = -1007,
  kUrlErrorNotConnectedToInternet = -1009,
  kUrlErrorFileDoesNotExist = -1100,
  kUrlErrorNoPermissionsToReadFile = -1102,
  kUrlErrorDataLengthExceedsMaximum = -1103,
  kUrlErrorSecureConnectionFailed = -1200,
  kUrlErrorServerCertificateUntrusted = -1202,
  kUrlErrorCannotCreateFile = -3000,
  kUrlErrorCannotWriteToFile = -3003,
};

struct UrlError {
  std::int64_t code = kUrlErrorUnknown;
  std::string description;
  static const char* domain() { return kUrlErrorDomain; }
};

struct UrlRequest {
  std::string url;
  // Sent as given, in order (http and https only).
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, the request is a POST of these bytes (http and https only).
  std::optional<std::string> postBody = std::nullopt;
};

struct UrlResponse {
  // Where the body came from, after redirects.
  std::string url;
  // The HTTP status; 0 for a file URL. Never judged here: a 404 page is a body like any other.
  long statusCode = 0;
  // The declared length of the body, -1 when none was declared.
  std::int64_t expectedContentLength = -1;
};

struct UrlSessionConfiguration {
  // Bounds a whole task, from resume() to its last byte.
  std::chrono::milliseconds resourceTimeout = std::chrono::hours(24 * 7);
  // Bounds the connection's set-up and each wait for more data.
  std::chrono::milliseconds requestTimeout = std::chrono::seconds(60);
  // The largest body a data task keeps in memory, and the largest file a download task writes;
  // a longer body fails the task with kUrlErrorDataLengthExceedsMaximum.
  std::uint64_t maxDataBytes = 64u << 20;
  std::uint64_t maxDownloadBytes = std::uint64_t{4} << 30;
  // Where download tasks write their files; empty for the system's temporary folder.
  std::filesystem::path temporaryFolder;
};

// One transfer. Made suspended by its session; completes exactly once, on the session's queue.
// Thread-safe.
class UrlSessionTask {
 public:
  // Received bytes and the declared total (-1 when unknown), on the session's queue, at most about
  // ten times a second and never after the completion.
  using ProgressHandler = std::function<void(std::uint64_t received, std::int64_t expected)>;

  virtual ~UrlSessionTask() = default;
  // Starts the transfer; later calls do nothing.
  virtual void resume() = 0;
  // Ends the transfer with kUrlErrorCancelled unless it has already completed; a task cancelled
  // before resume() completes as soon as it is cancelled.
  virtual void cancel() = 0;
  // Set before resume().
  virtual void setProgressHandler(ProgressHandler handler) = 0;
  virtual std::uint64_t bytesReceived() const = 0;
  virtual std::int64_t bytesExpected() const = 0;
};

// Runs its transfers on one thread of its own that waits in libcurl's poll: a blocking wait on
// many sockets has no place on the shared dispatch pool. Completions run on the queue given, in
// the order the transfers end. Thread-safe.
//
// http and https follow up to ten redirects, never to another scheme; https trusts the system's
// certificate authorities and, when the file exists, those in sysPath("/etc/kiv/tls-anchors.pem").
// While sysPath("/etc/kiv/network") says "offline", http and https tasks fail with
// kUrlErrorNotConnectedToInternet, as do failed connections while no default route exists.
class UrlSession {
 public:
  // The body, the response (none when no response began) and the error (none on success).
  using DataCompletion = std::function<void(std::string body, std::optional<UrlResponse> response,
                                            std::optional<UrlError> error)>;
  // The temporary file holding the body (empty on error), which is removed once the handler
  // returns: move it elsewhere to keep it.
  using DownloadCompletion =
      std::function<void(const std::filesystem::path& location, std::optional<UrlResponse> response,
                         std::optional<UrlError> error)>;
  using Deliver = std::function<void(std::function<void()>)>;

  UrlSession(UrlSessionConfiguration configuration, std::shared_ptr<dispatch::Queue> delegateQueue);
  // Completions are handed to `deliver`, which runs them later on a thread of the caller's choice
  // (a run loop's perform(), say), one at a time and in order.
  UrlSession(UrlSessionConfiguration configuration, Deliver deliver);
  // invalidateAndCancel(); waits for the transfer thread, not for completions still queued.
  ~UrlSession();
  UrlSession(const UrlSession&) = delete;
  UrlSession& operator=(const UrlSession&) = delete;

  const UrlSessionConfiguration& configuration() const { return configuration_; }

  // A suspended task, or null when the session is invalidated or the URL has no scheme this
  // session loads.
  std::shared_ptr<UrlSessionTask> dataTask(UrlRequest request, DataCompletion completion);
  std::shared_ptr<UrlSessionTask> downloadTask(UrlRequest request, DownloadCompletion completion);

  // Cancels every task and makes no new ones.
  void invalidateAndCancel();

  struct Engine;

 private:
  // Whether a task for `request` may start: a scheme this session loads, and not invalidated.
  bool accepts(const UrlRequest& request) const;
  UrlSessionConfiguration configuration_;
  std::shared_ptr<Engine> engine_;
};

}  // namespace kiv::platform::net

namespace kp = kiv::platform;
