/*
 * Serves the calls of the sync application and passes each to whoever does the work. Answers to
 * earlier requests go to the request manager under their id. Status calls are stored, where a late
 * delegate needs them, and fanned out to the status delegates; the other calls go to a single
 * delegate, either at once on the calling thread or through the main or background queue. Two
 * locks divide the work: fanOut_ keeps status deliveries in one sequence, and mutex_ guards the
 * stored values and delegate pointers. Where both are needed, fanOut_ is taken first, and mutex_
 * is released before a delegate is called.
 */
#include "ui/IPC/syncrequesthandler.h"

#include "platform/dispatch/queue.h"
#include "platform/ui/core/application.h"
#include "shared/logging/logvalue.h"
#include "shared/logging/lumlog.h"
#include "ui/IPC/kivipc.h"
#include "ui/IPC/syncipc.h"

namespace kiv::ui {

namespace {

// Ends a call that has no meaning here: the throw makes the call fail, so the caller gets no
// made-up value. Being noreturn, it can stand as the whole body of a handler method.
[[noreturn]] void notServedOnThisPlatform() {
  LUM_LOG_ERROR << "Should not be called on Mac";
  throw SyncRequestHandlerError();
}

}  // namespace

// The application object and the global queue are looked up when a task is handed over, not when
// the Queues are built, so building them needs neither.
SyncRequestHandler::Queues SyncRequestHandler::applicationQueues() {
  return Queues{
      [](Task task) { kiv::platform::ui::Application::shared().performOnMain(std::move(task)); },
      [](Task task) { kiv::platform::dispatch::Queue::global().async(std::move(task)); },
  };
}

// The manager may be null: handOver checks for it.
SyncRequestHandler::SyncRequestHandler(std::shared_ptr<AsyncRequestManager> asyncRequestManager,
                                       Queues queues)
    : asyncRequestManager_(std::move(asyncRequestManager)), queues_(std::move(queues)) {}

// The common end of the response methods. The id is the one the request was sent under, and the
// manager uses it to find the waiting request. Without a manager the response is dropped.
void SyncRequestHandler::handOver(std::int32_t requestId, const AsyncResponse& response) {
  if (asyncRequestManager_) {
    asyncRequestManager_->handleResponseWithRequestID(requestId, response);
  }
}

void SyncRequestHandler::searchResponse(const int32_t requestId, const uiipc::SearchResults& searchResults) {
  LUM_LOG_INFO << "Search response - requestID: " << requestId << ", code: " << searchResults.code
               << ", count: " << searchResults.results.size();
  handOver(requestId, searchResults);
}

void SyncRequestHandler::folderChildrenResponse(const int32_t requestId,
                                                const uiipc::FolderChildrenResults& folderChildrenResults) {
  LUM_LOG_INFO << "Folder Children response - requestID: " << requestId
               << ", code: " << folderChildrenResults.code << ", folder fetch required: "
               << (folderChildrenResults.folderFetchRequired ? "true" : "false")
               << ", count: " << folderChildrenResults.results.size();
  handOver(requestId, folderChildrenResults);
}

void SyncRequestHandler::recentsResponse(const int32_t requestId,
                                         const uiipc::RecentsResults& recentsResults) {
  LUM_LOG_INFO << "Recents response - requestID: " << requestId << ", code: " << recentsResults.code
               << ", count: " << recentsResults.results.size();
  handOver(requestId, recentsResults);
}

// The path and its code arrive as two arguments, so they are packed into one value for handOver;
// the code travels on as a plain integer.
void SyncRequestHandler::sysPathResponse(const int32_t requestId, const std::string& sysPath,
                                         const uiipc::ShellReturnCode::type shellReturnCode) {
  LUM_LOG_INFO << "SysPath response - requestID: " << requestId << ", code: " << shellReturnCode
               << ", sysPath: " << kiv::logging::LogValue{sysPath};
  handOver(requestId, SysPathResponse{sysPath, static_cast<std::int32_t>(shellReturnCode)});
}

void SyncRequestHandler::thumbnailResponse(const int32_t requestId, const std::string& thumbnail,
                                           const uiipc::ThumbnailRequestReturnCode::type returnCode) {
  // Logs the size of the thumbnail, not its bytes, which are binary data and can be long.
  LUM_LOG_INFO << "Thumbnail response - requestID: " << requestId << ", code: " << returnCode
               << ", thumbnail: " << thumbnail.size();
  handOver(requestId, ThumbnailResponse{thumbnail, static_cast<std::int32_t>(returnCode)});
}

void SyncRequestHandler::openFilesResponse(const int32_t requestId,
                                           const std::vector<uiipc::OpenFile>& openFiles) {
  handOver(requestId, OpenFilesResponse{openFiles});
}

// Adds a delegate and replays the stored statuses to it on the caller's thread, before returning.
// Holding fanOut_ throughout means that a status arriving meanwhile waits: the delegate sees the
// old value first and then the new one, never the reverse, and misses none. The list shares
// ownership of the delegate, and one added twice is called twice.
void SyncRequestHandler::addStatusDelegate(std::shared_ptr<SyncIPCStatusDelegate> delegate) {
  if (!delegate) {
    return;
  }
  // Recursive, because a delegate may add another delegate from inside its own callback, on the
  // thread that already holds this lock.
  std::lock_guard<std::recursive_mutex> serial(fanOut_);
  bool ready = false;
  std::optional<std::int32_t> login;
  std::optional<std::int32_t> online;
  std::optional<uiipc::EngineFeatures> features;
  {
    // Joining the list and copying the state happen in one step under mutex_. The calls below run
    // without it: it is not recursive, so a delegate that asked for lastOnlineStatus() while it
    // was held would deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    statusDelegates_.push_back(delegate);
    ready = engineIsReady_;
    // A status never received stays empty and is not replayed, so that an initial value is not
    // mistaken for a report.
    if (hasReceivedLoginStatus_) {
      login = loginStatus_;
    }
    if (hasReceivedOnlineStatus_) {
      online = onlineStatus_;
    }
    features = featureFlips_;
  }
  // What it missed, in the order the calls usually come.
  if (ready) {
    delegate->engineReady();
  }
  if (login) {
    delegate->loginStatus(*login);
  }
  if (online) {
    delegate->onlineStatus(*online);
  }
  if (features) {
    delegate->updateFeatureFlips(*features);
  }
}

// The single delegates are held weakly: the handler does not keep them alive, and a call that
// finds its delegate gone does without it. Setting one again replaces the former, and nothing
// missed is replayed.
void SyncRequestHandler::setNotificationDelegate(std::weak_ptr<SyncIPCNotificationDelegate> delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  notificationDelegate_ = std::move(delegate);
}

void SyncRequestHandler::setPromptDelegate(std::weak_ptr<SyncIPCPromptDelegate> delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  promptDelegate_ = std::move(delegate);
}

void SyncRequestHandler::setPopoverDelegate(std::weak_ptr<SyncIPCPopoverDelegate> delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  popoverDelegate_ = std::move(delegate);
}

void SyncRequestHandler::setFeedbackDelegate(std::weak_ptr<SyncIPCFeedbackDelegate> delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  feedbackDelegate_ = std::move(delegate);
}

void SyncRequestHandler::setFolderSyncDelegate(std::weak_ptr<SyncIPCFolderSyncDelegate> delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  folderSyncDelegate_ = std::move(delegate);
}

void SyncRequestHandler::setApplicationDelegate(std::weak_ptr<SyncIPCApplicationDelegate> delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  applicationDelegate_ = std::move(delegate);
}

// Queues work for the application to the main thread. The weak pointer is copied now and locked
// only when the task runs, so a delegate destroyed in between means the work is dropped, and one
// set in between is not used for this call. The task does not capture this, so it may outlive the
// handler. For the same reason, work must hold its arguments by value.
void SyncRequestHandler::onMainForApplication(std::function<void(SyncIPCApplicationDelegate&)> work) {
  const auto delegate = [this] {
    std::lock_guard<std::mutex> lock(mutex_);
    return applicationDelegate_;
  }();
  queues_.main([delegate, work = std::move(work)] {
    if (auto application = delegate.lock()) {
      work(*application);
    }
  });
}

// Takes the member by reference so that it is read under mutex_, where a setter cannot be changing
// it. The strong pointer returned keeps the delegate alive through the call that follows, which
// runs without the lock.
template <class Delegate>
std::shared_ptr<Delegate> SyncRequestHandler::single(const std::weak_ptr<Delegate>& delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  return delegate.lock();
}

// Returns a copy, so that a delegate added during a fan-out does not disturb the loop over the
// list. The newcomer is not in that copy; it gets the stored statuses from addStatusDelegate
// instead.
std::vector<std::shared_ptr<SyncIPCStatusDelegate>> SyncRequestHandler::statusDelegates() {
  std::lock_guard<std::mutex> lock(mutex_);
  return statusDelegates_;
}

// Empty until a first status has been applied on the main thread. A status still waiting in the
// queue does not show here yet.
std::optional<std::int32_t> SyncRequestHandler::lastOnlineStatus() {
  std::lock_guard<std::mutex> lock(mutex_);
  return hasReceivedOnlineStatus_ ? std::optional<std::int32_t>(onlineStatus_) : std::nullopt;
}

// Unlike lastOnlineStatus, this does not tell whether a status was received: before the first
// loginStatus call it gives the member's initial value.
std::int32_t SyncRequestHandler::loginStatusValue() {
  std::lock_guard<std::mutex> lock(mutex_);
  return loginStatus_;
}

std::optional<uiipc::EngineFeatures> SyncRequestHandler::featureFlips() {
  std::lock_guard<std::mutex> lock(mutex_);
  return featureFlips_;
}

// The flag is set before the fan-out, so a delegate added by one of the callbacks finds it set and
// is told by the replay.
void SyncRequestHandler::engineReady() {
  LUM_LOG_INFO << "Engine ready";
  std::lock_guard<std::recursive_mutex> serial(fanOut_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    engineIsReady_ = true;
  }
  for (const auto& d : statusDelegates()) {
    d->engineReady();
  }
}

// Only queues the change: both storing and delivery happen on the main thread. The weak pointer
// lets the handler go away while the task waits, and the status is then dropped. weak_from_this
// needs the handler to be owned by a shared_ptr; otherwise the pointer is empty and no status
// would be applied.
void SyncRequestHandler::onlineStatus(const uiipc::OnlineStatus::type onlineStatus) {
  const auto value = static_cast<std::int32_t>(onlineStatus);
  queues_.main([weak = weak_from_this(), value] {
    if (auto self = weak.lock()) {
      self->applyOnlineStatus(value);
    }
  });
}

void SyncRequestHandler::applyOnlineStatus(std::int32_t value) {
  {
    // Storing and delivering under one hold of fanOut_ keeps addStatusDelegate from slipping in
    // between, which would give the new delegate the same status twice, by replay and by fan-out.
    // The main thread waits here while another fan-out runs.
    std::lock_guard<std::recursive_mutex> serial(fanOut_);
    std::int32_t stored = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      onlineStatus_ = value;
      hasReceivedOnlineStatus_ = true;
      stored = onlineStatus_;
    }
    for (const auto& d : statusDelegates()) {
      d->onlineStatus(stored);
    }
  }
}

// Stores and delivers on the calling thread, unlike onlineStatus, so loginStatusValue() has the
// new value once this returns.
void SyncRequestHandler::loginStatus(const uiipc::LoginStatus::type loginStatus) {
  std::lock_guard<std::recursive_mutex> serial(fanOut_);
  std::int32_t stored = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    loginStatus_ = static_cast<std::int32_t>(loginStatus);
    hasReceivedLoginStatus_ = true;
    stored = loginStatus_;
  }
  for (const auto& d : statusDelegates()) {
    d->loginStatus(stored);
  }
}

// Nothing is stored, so a delegate added later does not learn of this status.
void SyncRequestHandler::applicationStatus(const uiipc::ApplicationStatus::type applicationStatus) {
  std::lock_guard<std::recursive_mutex> serial(fanOut_);
  for (const auto& d : statusDelegates()) {
    d->applicationStatus(static_cast<std::int32_t>(applicationStatus));
  }
}

void SyncRequestHandler::updateFeatureFlips(const uiipc::EngineFeatures& features) {
  std::lock_guard<std::recursive_mutex> serial(fanOut_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Each update replaces the whole set; nothing is merged with the former one.
    featureFlips_ = features;
  }
  for (const auto& d : statusDelegates()) {
    d->updateFeatureFlips(features);
  }
}

// Not remembered either: only the delegates registered at this moment are told.
void SyncRequestHandler::showFTUX() {
  std::lock_guard<std::recursive_mutex> serial(fanOut_);
  for (const auto& d : statusDelegates()) {
    d->showFTUX();
  }
}

void SyncRequestHandler::lastUsedLoginFlow(std::string& result) {
  LUM_LOG_INFO << "lastUsedLoginFlow";
  const auto delegate = single(promptDelegate_);
  // An empty string stands for three cases alike: no prompt delegate, no sign-in window, or a flow
  // that is itself empty.
  result = delegate ? delegate->lastUsedLoginFlow().value_or("") : "";
}

// Blocks the calling thread until the delegate has its answer. The delegate is called with no lock
// held, so other calls go on while a dialog is open.
void SyncRequestHandler::requestFeedback(uiipc::Feedback& result,
                                         const uiipc::SendFeedbackReason::type reason) {
  LUM_LOG_INFO << "Request feedback - reason: " << reason;
  std::optional<uiipc::Feedback> feedback;
  if (const auto delegate = single(feedbackDelegate_)) {
    feedback = delegate->requestFeedbackWithReason(static_cast<std::int32_t>(reason));
  }
  if (feedback) {
    result = *feedback;
    return;
  }
  // With no delegate or no answer, reply that nothing was chosen. The setters are used rather than
  // plain assignment because in Thrift they also mark a field as present, and an optional field
  // without that mark is not sent.
  result = uiipc::Feedback();
  result.__set_sendLogs(false);
  result.__set_sendSysdiagnose(false);
  result.__set_checkboxChecked(false);
  result.__set_reset(false);
  result.__set_logout(false);
}

// Returns a request id at once without waiting for the user, whose answer comes later under that
// id. The id is given out even when there is no prompt manager; the prompt is then only logged as
// not shown.
int32_t SyncRequestHandler::showPrompt(const uiipc::PromptType::type promptType,
                                       const std::map<std::string, std::string>& data) {
  LUM_LOG_INFO << "Showing prompt type " << promptType;
  std::int32_t id = 0;
  std::weak_ptr<SyncIPCPromptDelegate> delegate;
  {
    // The step to the next id and its copy are one operation under the lock, so two prompts
    // arriving together cannot both read the same former id.
    std::lock_guard<std::mutex> lock(mutex_);
    requestId_ = nextPromptRequestId(requestId_);
    id = requestId_;
    delegate = promptDelegate_;
  }
  const auto type = static_cast<std::int32_t>(promptType);
  // The captures are copies because data is the caller's reference and need not last until the
  // task runs.
  queues_.background([delegate, type, data, id] {
    if (auto prompts = delegate.lock()) {
      prompts->showPrompt(type, data, id);
    } else {
      LUM_LOG_INFO << "No prompt manager: prompt type " << type << " with requestId " << id
                   << " is not shown";
    }
  });
  LUM_LOG_INFO << "Returning requestId " << id;
  return id;
}

// The id is passed on unchecked: matching it to an open prompt is the delegate's task. Without a
// delegate the call does nothing.
void SyncRequestHandler::closePrompt(const uiipc::PromptType::type promptType, const int32_t requestId) {
  const auto delegate = [this] {
    std::lock_guard<std::mutex> lock(mutex_);
    return promptDelegate_;
  }();
  const auto type = static_cast<std::int32_t>(promptType);
  queues_.background([delegate, type, requestId] {
    if (auto prompts = delegate.lock()) {
      prompts->closePrompt(type, requestId);
    }
  });
}

// Fills the map with the texts of the ids that are known. For the ids 4, 4, 9, with 9 unknown, the
// second 4 is skipped and the result holds one entry. Without an application delegate every id
// counts as unknown and the map stays empty.
void SyncRequestHandler::getStrings(std::map<uiipc::StringID::type, std::string>& result,
                                    const std::vector<uiipc::StringID::type>& stringIds) {
  LUM_LOG_INFO << "getStrings " << kiv::logging::LogList{stringIds};
  result.clear();
  // A known id is looked up once however often it comes; an unknown one costs a comparison.
  std::size_t unknown = 0;
  const auto application = single(applicationDelegate_);
  for (const auto id : stringIds) {
    if (result.count(id) != 0) {
      continue;
    }
    const auto number = static_cast<std::int32_t>(id);
    if (auto text = application ? application->syncApplicationString(number) : std::nullopt) {
      // Counts each unknown occurrence, repeats included, but logs only the first few, so that a
      // long request cannot flood the log. If the limit were 3 and 5 were unknown, three lines
      // would be logged here and the line after the loop would report 2 more.
      result[id] = std::move(*text);
    } else if (++unknown <= kiv::logging::kMaxLogListItems) {
      // Left out: the sync application falls back to its own text for an id it misses.
      LUM_LOG_ERROR << "Unknown string id " << number;
    }
  }
  if (unknown > kiv::logging::kMaxLogListItems) {
    LUM_LOG_ERROR << "Unknown string ids: " << unknown - kiv::logging::kMaxLogListItems << " more not logged";
  }
}

// Without an application delegate the answer is false.
bool SyncRequestHandler::isUpdateAvailable() {
  const auto application = single(applicationDelegate_);
  return application && application->isUpdateAvailable();
}

// Runs the delegate on the calling thread, so the sync application's call lasts as long as the
// delegate takes.
void SyncRequestHandler::showNotification(const uiipc::NotificationType::type notificationType,
                                          const std::map<std::string, std::string>& data) {
  LUM_LOG_INFO << "Showing notification type " << notificationType;
  if (const auto delegate = single(notificationDelegate_)) {
    delegate->showNotification(static_cast<std::int32_t>(notificationType), data);
  }
}

void SyncRequestHandler::showPopoverNotification(const uiipc::PopoverNotificationType::type type) {
  LUM_LOG_INFO << "Showing popover notification type " << type;
  if (const auto delegate = single(popoverDelegate_)) {
    delegate->showPopoverNotification(static_cast<std::int32_t>(type));
  }
}

void SyncRequestHandler::sendFeedbackStatus(const uiipc::SendFeedbackInfo& info) {
  LUM_LOG_INFO << "Send feedback status callback - " << logText(info);
  const auto delegate = [this] {
    std::lock_guard<std::mutex> lock(mutex_);
    return feedbackDelegate_;
  }();
  // Copies info into the task, since the reference ends with this call. If the delegate is gone by
  // the time the main thread gets to it, the status is dropped.
  queues_.main([delegate, info] {
    if (auto feedback = delegate.lock()) {
      feedback->updateFeedbackStatus(info);
    }
  });
}

// The delegate is chosen at the time of the call but locked on the main thread, as in
// sendFeedbackStatus.
void SyncRequestHandler::folderSyncStateChanged(const uiipc::KnownFolderSyncState::type state,
                                                const uiipc::KnownFolderSyncErrorCode::type errorCode) {
  LUM_LOG_INFO << "folderSyncStateChanged state=" << state << " errorCode=" << errorCode;
  const auto delegate = [this] {
    std::lock_guard<std::mutex> lock(mutex_);
    return folderSyncDelegate_;
  }();
  queues_.main([delegate, state, errorCode] {
    if (auto folders = delegate.lock()) {
      folders->folderSyncStateChanged(static_cast<std::int32_t>(state), static_cast<std::int32_t>(errorCode));
    }
  });
}

// Returns once the wait is queued; the result goes back to the sync application in a separate call
// made by the application.
void SyncRequestHandler::waitForConfiguredVolumeMounted() {
  onMainForApplication(
      [](SyncIPCApplicationDelegate& application) { application.waitForConfiguredVolumeMounted(); });
}

void SyncRequestHandler::problemItemsChanged(const uiipc::ProblemItemCount& count) {
  LUM_LOG_INFO << "Problem items changed: " << logText(count);
  // Captures the whole count by value, as the task runs after this call's reference may have
  // ended.
  onMainForApplication([count](SyncIPCApplicationDelegate& application) {
    application.problemItemsChanged(count.all, count.localOnly);
  });
}

void SyncRequestHandler::sendSyncCleanupProgress(const uiipc::SyncCleanupProgress& progress) {
  LUM_LOG_INFO << "sendSyncCleanupProgress: " << logText(progress);
  onMainForApplication(
      [progress](SyncIPCApplicationDelegate& application) { application.syncCleanupProgress(progress); });
}

void SyncRequestHandler::searchInFolder(const ::kiv::ItemInfo& folder) {
  LUM_LOG_INFO << "Search in folder";
  onMainForApplication(
      [folder](SyncIPCApplicationDelegate& application) { application.searchInFolder(folder); });
}

// Calls the application directly on this thread, not through the main queue, so its implementation
// must return quickly. An empty path names no file and is refused before the delegate is looked
// up.
void SyncRequestHandler::openLocalItem(const std::string& sysPath,
                                       const std::map<std::string, std::string>& openMetricArgs) {
  if (sysPath.empty()) {
    LUM_LOG_WARNING << "openLocalItem called without a path";
    return;
  }
  if (const auto application = single(applicationDelegate_)) {
    application->openLocalItem(sysPath, openMetricArgs);
  }
}

void SyncRequestHandler::showPreferences() {
  onMainForApplication([](SyncIPCApplicationDelegate& application) { application.showPreferences(); });
}

void SyncRequestHandler::showDesktopAXCenter(const std::string& contextQuery) {
  // Refused here, before anything is queued, so the application is not handed an empty query.
  if (contextQuery.empty()) {
    LUM_LOG_ERROR << "Missing contextQuery in showDesktopAXCenter";
    return;
  }
  LUM_LOG_INFO << "Opening Desktop AX Center with context query: " << kiv::logging::LogValue{contextQuery};
  onMainForApplication([contextQuery](SyncIPCApplicationDelegate& application) {
    application.showDesktopAXCenter(contextQuery);
  });
}

// This and the calls below fail by exception; the result string is left untouched.
void SyncRequestHandler::getWebView2Version(std::string&) {
  notServedOnThisPlatform();
}

void SyncRequestHandler::showAboutDialog() {
  notServedOnThisPlatform();
}

void SyncRequestHandler::showKivDriveSearch() {
  notServedOnThisPlatform();
}

void SyncRequestHandler::showKivDriveProblemItems() {
  notServedOnThisPlatform();
}

void SyncRequestHandler::showTransfers() {
  notServedOnThisPlatform();
}

}  // namespace kiv::ui
