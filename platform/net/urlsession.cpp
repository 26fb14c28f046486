/*
 * Runs URL transfers for a session on one thread around a libcurl multi handle. A session makes
 * tasks suspended; resume() puts a task on the engine's incoming list, and the transfer thread
 * prepares an easy handle for it, drives it, and turns libcurl's result into a response and an
 * error. Other threads reach the transfer thread through mutex-guarded or atomic state plus a
 * wake-up. Received bytes go to memory or to a temporary file, and completions and progress
 * reports leave through the session's Deliver function.
 */
#include "platform/net/urlsession.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/foundation/paths.h"
#include "platform/foundation/uniquefd.h"
#include "platform/net/reachability.h"

namespace kiv::platform::net {

namespace {

constexpr long kMaxRedirects = 10;
constexpr auto kProgressInterval = std::chrono::milliseconds(100);
constexpr const char* kTlsAnchors = "/etc/kiv/tls-anchors.pem";

// Ends the process because running tasks could never complete once the transfer thread is gone,
// and their callers would wait forever. stderr is flushed first, since abort() need not write out
// buffered output.
[[noreturn]] void reportAndAbort(const std::string& what) {
  std::fprintf(stderr, "UrlSession: the transfer thread failed: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

std::string schemeOf(const std::string& url) {
  const auto colon = url.find("://");
  if (colon == std::string::npos) {
    return {};
  }
  std::string scheme = url.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return scheme;
}

bool isNetworkScheme(const std::string& scheme) {
  return scheme == "http" || scheme == "https";
}

// Each Engine passes through here before its first libcurl call; call_once makes sessions built at
// the same time on several threads wait for a single global initialisation.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      reportAndAbort("libcurl could not be initialised");
    }
  });
}

enum class Kind { data, download };

}  // namespace

class TaskImpl;

// Owns the multi handle and the transfer thread. Other threads only touch the fields under the
// mutex and call wake(); adding, removing and performing transfers stays on the transfer thread,
// because a multi handle must not be driven from two threads at once.
struct UrlSession::Engine {
  explicit Engine(Deliver d) : deliver(std::move(d)) {
    initCurlOnce();
    multi = curl_multi_init();
    if (multi == nullptr) {
      reportAndAbort("no multi handle");
    }
    // Started last, as run() uses the multi handle and the other members at once.
    thread = std::thread([this] { run(); });
  }
  // stop() must have joined the thread before this runs: destroying a joinable std::thread
  // terminates the process, and run() would still be using the multi handle.
  ~Engine() { curl_multi_cleanup(multi); }

  // Hands a resumed task to the transfer thread; false once the session is invalidated.
  bool add(std::shared_ptr<TaskImpl> task);
  // curl_multi_wakeup may be called from another thread. A wake-up sent while the transfer thread
  // is not polling makes its next poll return at once, so none is lost between the loop's snapshot
  // and its poll.
  void wake() { curl_multi_wakeup(multi); }
  // Cancels the tasks but leaves the thread looping; only stop() ends it.
  void invalidate() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      invalidated = true;
    }
    wake();
  }
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      invalidated = true;
      stopping = true;
    }
    wake();
    if (thread.joinable()) {
      thread.join();
    }
  }

  void run();

  // Copied into each task, so a task can still deliver its completion after the engine is gone.
  const Deliver deliver;
  CURLM* multi = nullptr;
  std::mutex mutex;  // guards incoming, invalidated and stopping
  std::vector<std::shared_ptr<TaskImpl>> incoming;
  bool invalidated = false;
  bool stopping = false;
  std::thread thread;
  // The transfer thread's own: the running tasks by their easy handle.
  std::map<CURL*, std::shared_ptr<TaskImpl>> active;
};

// One transfer and its state machine: suspended, running, completed. While it is in the engine's
// active map, the map's shared_ptr keeps it alive for the raw pointers to it that libcurl holds as
// callback data.
class TaskImpl : public UrlSessionTask, public std::enable_shared_from_this<TaskImpl> {
 public:
  TaskImpl(Kind kind, UrlRequest request, const UrlSessionConfiguration& configuration,
           std::weak_ptr<UrlSession::Engine> engine, UrlSession::Deliver deliver,
           UrlSession::DataCompletion dataCompletion, UrlSession::DownloadCompletion downloadCompletion)
      : kind_(kind),
        request_(std::move(request)),
        configuration_(configuration),
        engine_(std::move(engine)),
        deliver_(std::move(deliver)),
        dataCompletion_(std::move(dataCompletion)),
        downloadCompletion_(std::move(downloadCompletion)),
        delivered_(std::make_shared<std::atomic<bool>>(false)) {}

  // Frees the handle of a task whose prepare() failed, which complete() leaves in place, and
  // removes a download file that was never passed on to a completion.
  ~TaskImpl() override {
    releaseHandle();
    if (!location_.empty()) {
      ::unlink(location_.c_str());
    }
  }

  void resume() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (state_ != State::suspended) {
        return;
      }
      // Leaving suspended under the lock lets exactly one of several racing resume() and cancel()
      // calls take the task over.
      state_ = State::running;
    }
    // The override is asked on each resume, so a change to it applies to the next task started.
    // File URLs skip the check.
    if (isNetworkScheme(schemeOf(request_.url)) && reachabilityOverride() == false) {
      complete(UrlError{kUrlErrorNotConnectedToInternet, "The Internet connection appears to be offline."});
      return;
    }
    // The weak pointer is empty once the session is destroyed, and add() refuses once it is
    // invalidated. Either way the task still completes, as cancelled, from the calling thread.
    const auto engine = engine_.lock();
    if (!engine || !engine->add(shared_from_this())) {
      complete(UrlError{kUrlErrorCancelled, "cancelled"});
    }
  }

  void cancel() override {
    bool suspended;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      suspended = state_ == State::suspended;
      if (suspended) {
        // Claims the task so that a later resume() returns early instead of starting it;
        // complete() then moves it on to completed.
        state_ = State::running;
      }
    }
    if (suspended) {
      complete(UrlError{kUrlErrorCancelled, "cancelled"});
      return;
    }
    // Set before the wake-up so the transfer thread finds it when its poll returns. After
    // completion the flag has no effect.
    cancelRequested_ = true;
    if (const auto engine = engine_.lock()) {
      engine->wake();
    }
  }

  void setProgressHandler(ProgressHandler handler) override {
    std::lock_guard<std::mutex> lock(mutex_);
    progress_ = std::make_shared<ProgressHandler>(std::move(handler));
  }
  std::uint64_t bytesReceived() const override { return received_; }
  std::int64_t bytesExpected() const override { return expected_; }

  bool cancelRequested() const { return cancelRequested_; }
  // On the transfer thread, for a task taken out of its transfer: completes it as cancelled.
  void abort() {
    // Makes finish() report a cancellation even when the session was invalidated and nobody called
    // cancel() on this task.
    cancelRequested_ = true;
    finish(CURLE_ABORTED_BY_CALLBACK);
  }

  // On the transfer thread: a handle set up for the request, or the error that prevents one.
  std::optional<UrlError> prepare(CURL*& handle) {
    // Stored in the task at once, so the early error returns below leave the handle to the
    // destructor.
    easy_ = curl_easy_init();
    if (easy_ == nullptr) {
      return UrlError{kUrlErrorUnknown, "no transfer handle"};
    }
    if (kind_ == Kind::download) {
      if (auto error = createFile()) {
        return error;
      }
    }
    // libcurl reads a time-out of 0 as no limit or as its default, so zero and negative durations
    // become 1 ms.
    const auto ms = [](std::chrono::milliseconds d) {
      return static_cast<long>(std::max<std::int64_t>(1, d.count()));
    };
    curl_easy_setopt(easy_, CURLOPT_URL, request_.url.c_str());
    curl_easy_setopt(easy_, CURLOPT_PRIVATE, this);
    // Keeps libcurl from using signals for time-outs, which would be unsound in a process with
    // several threads.
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https,file");
    // Narrower than the list above: a server may not redirect to a file URL. Such a redirect ends
    // in CURLE_UNSUPPORTED_PROTOCOL.
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, ms(configuration_.resourceTimeout));
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, ms(configuration_.requestTimeout));
    const auto limit = kind_ == Kind::data ? configuration_.maxDataBytes : configuration_.maxDownloadBytes;
    // Refuses a body whose declared length is over the limit. write() counts the bytes as well,
    // which covers bodies that declare no length.
    curl_easy_setopt(easy_, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &TaskImpl::onWrite);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    // libcurl calls the progress function only when NOPROGRESS is 0. Cancellation during a
    // transfer and the idle time-out both depend on those calls.
    curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &TaskImpl::onProgress);
    curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, this);
    std::error_code ec;
    const auto anchors = sysPath(kTlsAnchors);
    // The error_code overload reports a missing or unreadable path as false instead of throwing;
    // libcurl then keeps its default certificate settings.
    if (std::filesystem::is_regular_file(anchors, ec)) {
      curl_easy_setopt(easy_, CURLOPT_CAINFO, anchors.c_str());
    }
    for (const auto& [name, value] : request_.headers) {
      const std::string line = name + ": " + value;
      // A CR or LF would let a name or value start another header line, so the task fails before
      // anything is sent.
      if (line.find_first_of("\r\n") != std::string::npos) {
        return UrlError{kUrlErrorBadUrl, "a request header holds a line break"};
      }
      headers_ = curl_slist_append(headers_, line.c_str());
    }
    // libcurl does not copy this list, so it stays in the task until releaseHandle() has cleaned
    // up the easy handle.
    if (headers_ != nullptr) {
      curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    }
    if (request_.postBody) {
      // The size has to be set before COPYPOSTFIELDS, which copies that many bytes; without it
      // libcurl would stop at the first zero byte of the body.
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request_.postBody->size()));
      curl_easy_setopt(easy_, CURLOPT_COPYPOSTFIELDS, request_.postBody->data());
    }
    handle = easy_;
    return std::nullopt;
  }

  // On the transfer thread, once the transfer has ended with `result`.
  void finish(CURLcode result) {
    std::optional<UrlResponse> response;
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    // A status means a response began, even if the transfer then failed: 10 of 100 declared bytes
    // gives status 200 and an error. A file URL that succeeds has status 0 and still gets a
    // response; a refused connection has neither.
    if (status != 0 || result == CURLE_OK) {
      UrlResponse r;
      r.statusCode = status;
      char* url = nullptr;
      if (curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) {
        // Copied here because the string belongs to the easy handle, which releaseHandle() frees
        // below.
        r.url = url;
      }
      curl_off_t length = -1;
      if (curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK) {
        r.expectedContentLength = length;
      }
      response = std::move(r);
    }
    std::optional<UrlError> error;
    // Cancellation comes first, so a transfer that reached its end just as cancel() was called
    // still reports kUrlErrorCancelled.
    if (cancelRequested_) {
      error = UrlError{kUrlErrorCancelled, "cancelled"};
    } else if (result != CURLE_OK) {
      error = errorFor(result);
    }
    releaseHandle();
    complete(std::move(error), std::move(response));
  }

  // Delivers the completion once; later calls do nothing.
  void complete(std::optional<UrlError> error, std::optional<UrlResponse> response = std::nullopt) {
    {
      // The lock covers only the change of state. The one caller that gets past it owns the rest,
      // and that is another thread than the transfer thread only if the engine never took the
      // task.
      std::lock_guard<std::mutex> lock(mutex_);
      if (state_ == State::completed) {
        return;
      }
      state_ = State::completed;
    }
    // Closes the download file before the handler may read or move it.
    fd_.reset();
    auto delivered = delivered_;
    if (kind_ == Kind::data) {
      // The block holds the results and the completion but not the task, so the task may be
      // destroyed before the block runs.
      deliver_([completion = std::move(dataCompletion_), body = std::move(body_),
                response = std::move(response), error = std::move(error), delivered]() mutable {
        delivered->store(true);
        // Bytes that arrived before a failure are dropped, so a caller never sees part of a body
        // next to an error.
        if (error) {
          body.clear();
        }
        completion(std::move(body), std::move(response), std::move(error));
      });
      return;
    }
    std::filesystem::path location;
    if (!error) {
      // Emptying location_ hands the file to the block below; otherwise the task's destructor
      // could remove it before the handler has run.
      location = std::exchange(location_, {});
    } else if (!location_.empty()) {
      ::unlink(location_.c_str());
      location_.clear();
    }
    deliver_([completion = std::move(downloadCompletion_), location, response = std::move(response),
              error = std::move(error), delivered]() mutable {
      delivered->store(true);
      completion(location, std::move(response), std::move(error));
      if (!location.empty()) {
        ::unlink(location.c_str());
      }
    });
  }

 private:
  enum class State { suspended, running, completed };

  std::optional<UrlError> createFile() {
    std::error_code ec;
    auto folder = configuration_.temporaryFolder;
    if (folder.empty()) {
      folder = std::filesystem::temp_directory_path(ec);
      if (ec) {
        return UrlError{kUrlErrorCannotCreateFile, ec.message()};
      }
    }
    // mkostemp replaces the six X characters in place, so the name must be a writable buffer, and
    // creates the file under a name not yet in use. O_CLOEXEC keeps the descriptor out of programs
    // the process starts.
    std::string name = (folder / "kiv-download-XXXXXX").string();
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
      return UrlError{kUrlErrorCannotCreateFile,
                      std::string("cannot create a download file: ") + std::strerror(errno)};
    }
    fd_.reset(fd);
    location_ = name;
    return std::nullopt;
  }

  // May be called repeatedly, as both pointers are cleared. The easy handle goes first because it
  // refers to the header list, and the engine must already have removed it from the multi handle.
  void releaseHandle() {
    if (easy_ != nullptr) {
      curl_easy_cleanup(easy_);
      easy_ = nullptr;
    }
    if (headers_ != nullptr) {
      curl_slist_free_all(headers_);
      headers_ = nullptr;
    }
  }

  UrlError errorFor(CURLcode result) const {
    const std::string text = curl_easy_strerror(result);
    // The three flags come before the code because libcurl reports a failing callback only as
    // aborted or as a write error, which does not say why it failed.
    if (idleTimedOut_) {
      return {kUrlErrorTimedOut, "no data arrived in time"};
    }
    if (overLimit_) {
      return {kUrlErrorDataLengthExceedsMaximum, "the body is longer than allowed"};
    }
    if (!writeError_.empty()) {
      return {kUrlErrorCannotWriteToFile, writeError_};
    }
    switch (result) {
      case CURLE_OPERATION_TIMEDOUT:
        return {kUrlErrorTimedOut, text};
      case CURLE_UNSUPPORTED_PROTOCOL:
        return {kUrlErrorUnsupportedUrl, text};
      case CURLE_URL_MALFORMAT:
        return {kUrlErrorBadUrl, text};
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_CONNECT:
        // A failed lookup or connection counts as offline only when no connection is reachable;
        // otherwise it is the host's own error.
        if (!Reachability::forInternetConnection()->isReachable()) {
          return {kUrlErrorNotConnectedToInternet, text};
        }
        return {result == CURLE_COULDNT_CONNECT ? kUrlErrorCannotConnectToHost : kUrlErrorCannotFindHost,
                text};
      case CURLE_TOO_MANY_REDIRECTS:
        return {kUrlErrorHttpTooManyRedirects, text};
      case CURLE_FILE_COULDNT_READ_FILE:
        return {kUrlErrorFileDoesNotExist, text};
      case CURLE_REMOTE_ACCESS_DENIED:
        return {kUrlErrorNoPermissionsToReadFile, text};
      case CURLE_FILESIZE_EXCEEDED:
        return {kUrlErrorDataLengthExceedsMaximum, text};
      case CURLE_PEER_FAILED_VERIFICATION:
        return {kUrlErrorServerCertificateUntrusted, text};
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
        return {kUrlErrorSecureConnectionFailed, text};
      case CURLE_PARTIAL_FILE:
      case CURLE_RECV_ERROR:
      case CURLE_SEND_ERROR:
      case CURLE_GOT_NOTHING:
        return {kUrlErrorNetworkConnectionLost, text};
      default:
        return {kUrlErrorUnknown, text};
    }
  }

  static size_t onWrite(char* bytes, size_t size, size_t count, void* self) {
    return static_cast<TaskImpl*>(self)->write(bytes, size * count);
  }

  size_t write(const char* bytes, size_t n) {
    const auto limit = kind_ == Kind::data ? configuration_.maxDataBytes : configuration_.maxDownloadBytes;
    // Compares with the room left, not with a sum that could overflow. With a limit of 1024 and
    // 1000 bytes received, 24 fit, so a chunk of 100 is refused. The min keeps the unsigned
    // subtraction from wrapping.
    if (n > limit - std::min<std::uint64_t>(limit, received_)) {
      overLimit_ = true;
      // Returning anything but n makes libcurl end the transfer with a write error.
      return 0;
    }
    if (kind_ == Kind::data) {
      body_.append(bytes, n);
    } else {
      // write() may take only part of the chunk, so the loop goes on from `done`; an interrupted
      // call is repeated.
      for (size_t done = 0; done < n;) {
        const auto written = ::write(fd_.get(), bytes + done, n - done);
        if (written < 0 && errno == EINTR) {
          continue;
        }
        if (written <= 0) {
          writeError_ = std::string("cannot write the download file: ") + std::strerror(errno);
          return 0;
        }
        done += static_cast<size_t>(written);
      }
    }
    received_ += n;
    lastData_ = std::chrono::steady_clock::now();
    return n;
  }

  static int onProgress(void* self, curl_off_t total, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<TaskImpl*>(self)->progress(total);
  }

  int progress(curl_off_t total) {
    if (cancelRequested_) {
      return 1;
    }
    // libcurl passes 0 while the length is unknown, so expected_ then keeps its -1.
    if (total > 0) {
      expected_ = total;
    }
    // libcurl calls here at least once a second, which bounds the wait for data within a second.
    const auto now = std::chrono::steady_clock::now();
    // The first call starts the idle clock, so the wait for the first byte is bounded too; write()
    // restarts it with each chunk.
    if (lastData_ == std::chrono::steady_clock::time_point{}) {
      lastData_ = now;
    } else if (now - lastData_ > configuration_.requestTimeout) {
      idleTimedOut_ = true;
      return 1;
    }
    // Skips a report that comes too soon or has no new bytes. The last bytes may therefore go
    // unreported before the completion.
    if (now - lastProgress_ < kProgressInterval || received_ == lastReported_) {
      return 0;
    }
    std::shared_ptr<ProgressHandler> handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Copying the pointer under the lock keeps this handler alive for the queued block even if
      // another one is set meanwhile.
      handler = progress_;
    }
    if (handler && *handler) {
      lastProgress_ = now;
      lastReported_ = received_;
      deliver_([handler, received = lastReported_, expected = expected_.load(), delivered = delivered_] {
        if (!delivered->load()) {
          (*handler)(received, expected);
        }
      });
    }
    return 0;
  }

  const Kind kind_;
  const UrlRequest request_;
  const UrlSessionConfiguration configuration_;
  // Weak, because the engine holds its running tasks; a strong pointer back would form a cycle.
  const std::weak_ptr<UrlSession::Engine> engine_;
  const UrlSession::Deliver deliver_;
  // Only the one that matches kind_ is set; the other is empty.
  UrlSession::DataCompletion dataCompletion_;
  UrlSession::DownloadCompletion downloadCompletion_;
  // Set on the delegate's thread when the completion runs, so later progress reports are dropped.
  const std::shared_ptr<std::atomic<bool>> delivered_;

  mutable std::mutex mutex_;  // guards state_ and progress_
  State state_ = State::suspended;
  std::shared_ptr<ProgressHandler> progress_;
  std::atomic<bool> cancelRequested_{false};
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::int64_t> expected_{-1};

  // The transfer thread's own.
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string body_;
  UniqueFd fd_;
  std::filesystem::path location_;
  bool overLimit_ = false;
  bool idleTimedOut_ = false;
  std::chrono::steady_clock::time_point lastData_{};
  std::string writeError_;
  std::chrono::steady_clock::time_point lastProgress_{};
  std::uint64_t lastReported_ = 0;
};

bool UrlSession::Engine::add(std::shared_ptr<TaskImpl> task) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Checked under the same lock that run() takes for its snapshot: once run() has seen
    // `invalidated`, no task can enter `incoming` any more.
    if (invalidated) {
      return false;
    }
    incoming.push_back(std::move(task));
  }
  wake();
  return true;
}

// Each pass takes new tasks, removes cancelled ones, lets libcurl work, finishes what has ended
// and then waits. An exception that reached the top of the thread would terminate the process
// without a message, hence the handlers at the end.
void UrlSession::Engine::run() {
  try {
    for (;;) {
      std::vector<std::shared_ptr<TaskImpl>> added;
      bool cancelAll;
      bool stop;
      {
        std::lock_guard<std::mutex> lock(mutex);
        // The list and both flags are read under one lock, so a pass that sees `stop` also holds
        // the last tasks ever added and completes them before returning.
        added.swap(incoming);
        cancelAll = invalidated;
        stop = stopping;
      }
      for (auto& task : added) {
        if (cancelAll) {
          task->complete(UrlError{kUrlErrorCancelled, "cancelled"});
          continue;
        }
        CURL* handle = nullptr;
        if (auto error = task->prepare(handle)) {
          task->complete(std::move(error));
          continue;
        }
        curl_multi_add_handle(multi, handle);
        active.emplace(handle, std::move(task));
      }
      // Runs after the new tasks are added, so one cancelled between resume() and this pass ends
      // before libcurl performs any work for it.
      for (auto it = active.begin(); it != active.end();) {
        if (cancelAll || it->second->cancelRequested()) {
          // The handle must leave the multi handle before abort() cleans it up.
          curl_multi_remove_handle(multi, it->first);
          it->second->abort();
          it = active.erase(it);
        } else {
          ++it;
        }
      }
      if (stop) {
        return;
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg != CURLMSG_DONE) {
          continue;
        }
        CURL* handle = message->easy_handle;
        // Read before the removal below, which invalidates the message.
        const CURLcode result = message->data.result;
        curl_multi_remove_handle(multi, handle);
        const auto it = active.find(handle);
        if (it != active.end()) {
          // Holds the task while finish() runs, as erasing the entry may drop the last other
          // reference.
          auto task = std::move(it->second);
          active.erase(it);
          task->finish(result);
        }
      }
      // Returns on socket activity, on a wake-up, or after one second at the latest.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  } catch (const std::exception& e) {
    reportAndAbort(e.what());
  } catch (...) {
    reportAndAbort("an unknown exception");
  }
}

UrlSession::UrlSession(UrlSessionConfiguration configuration, std::shared_ptr<dispatch::Queue> delegateQueue)
    : UrlSession(std::move(configuration), [queue = std::move(delegateQueue)](std::function<void()> task) {
        queue->async(std::move(task));
      }) {}

UrlSession::UrlSession(UrlSessionConfiguration configuration, Deliver deliver)
    : configuration_(std::move(configuration)), engine_(std::make_shared<Engine>(std::move(deliver))) {}

UrlSession::~UrlSession() {
  // Joins the transfer thread, so a session must not be destroyed on that thread, as could happen
  // with a Deliver that runs its blocks inline.
  engine_->stop();
}

bool UrlSession::accepts(const UrlRequest& request) const {
  const auto scheme = schemeOf(request.url);
  if (!isNetworkScheme(scheme) && scheme != "file") {
    return false;
  }
  // Only a snapshot: the session may be invalidated right after, and add() checks again when the
  // task is resumed.
  std::lock_guard<std::mutex> lock(engine_->mutex);
  return !engine_->invalidated;
}

std::shared_ptr<UrlSessionTask> UrlSession::dataTask(UrlRequest request, DataCompletion completion) {
  if (!accepts(request)) {
    return nullptr;
  }
  return std::make_shared<TaskImpl>(Kind::data, std::move(request), configuration_, engine_, engine_->deliver,
                                    std::move(completion), nullptr);
}

std::shared_ptr<UrlSessionTask> UrlSession::downloadTask(UrlRequest request, DownloadCompletion completion) {
  if (!accepts(request)) {
    return nullptr;
  }
  return std::make_shared<TaskImpl>(Kind::download, std::move(request), configuration_, engine_,
                                    engine_->deliver, nullptr, std::move(completion));
}

void UrlSession::invalidateAndCancel() {
  // Returns without waiting. Tasks not yet resumed stay suspended and complete as cancelled when
  // they are resumed.
  engine_->invalidate();
}

}  // namespace kiv::platform::net
