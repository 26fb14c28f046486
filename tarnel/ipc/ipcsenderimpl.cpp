/*
 * Carries the engine's calls to the sync application through a Thrift client that can be replaced
 * during the run. Calls that return an answer, and the two that report the engine's start, run on
 * the caller's thread through client() or requireClient(). The others copy their arguments into a
 * closure that queue() hands to the executor, and runQueued() looks up the client only when the
 * closure's turn comes. A call may therefore be queued before a client is set, but is dropped if
 * there is still none by then. A transport failure there triggers the exit signal unless an exit
 * is already under way.
 */
#include "tarnel/ipc/ipcsenderimpl.h"

#include <thrift/transport/TTransportException.h>
#include <boost/chrono/duration.hpp>
#include <boost/exception_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/mutex.hpp>
#include <sstream>

#include "TarnelToSync.h"
#include "shared/IPC/messageboundedtransport.h"
#include "shared/logging/log.h"
#include "shared/threads/mutex.h"
#include "tarnel/runtime/exception/enumexception.h"
#include "tarnel/runtime/exception/exceptionreporting.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"

namespace kiv {

using logging::Level;

namespace {

// Names both the executor and the thread in the report of a lost connection.
const char kExecutorName[] = "IpcSender";

}  // namespace

// quitGrace is how long a queued call that lost its connection waits for an exit before the loss
// itself is made the reason for one.
IpcSenderImpl::IpcSenderImpl(ExitSignal& exitSignal, std::chrono::milliseconds quitGrace)
    : exitSignal_(exitSignal), quitGrace_(quitGrace), executor_(kExecutorName, exitSignal) {}

IpcSenderImpl::~IpcSenderImpl() {
  KIV_LOG_INFO;
}

// Returns the client together with a shared lock on clientMutex_. Several threads can use the
// client at once, but it cannot be replaced while any ClientUse is alive. A thread that holds one
// must not call addSyncClient(), which would wait for that same lock.
IpcSenderImpl::ClientUse IpcSenderImpl::client() const {
  // The caller's use keeps the lock; the analysis follows it only here.
  std::shared_lock<std::shared_mutex> lock(clientMutex_.native());
  clientMutex_.assumeHeldShared();
  std::shared_ptr<TarnelToSyncIf> current = client_;
  // The lock is moved into the result, not released and taken again, so there is no gap in which
  // the client could be replaced.
  return {std::move(lock), std::move(current)};
}

// For calls that cannot go on without a peer: a missing client becomes an exception that names the
// operation. Callers use the result as a temporary, which lives to the end of the full expression,
// so the lock is held until the remote call has returned.
IpcSenderImpl::ClientUse IpcSenderImpl::requireClient(const char* operation) const {
  ClientUse current = client();
  if (!current) {
    KIV_THROW(NoSyncClientException()
              << exceptionExceptionMessage(std::string("No sync application client for ") + operation));
  }
  return current;
}

void IpcSenderImpl::addSyncClient(std::shared_ptr<TarnelToSyncIf> client) {
  // Waits until every ClientUse is gone, including that of a call still in progress, so a client
  // is never exchanged in the middle of a call.
  ExclusiveLock lock(clientMutex_);
  client_ = std::move(client);
}

// The operation name is kept as a bare pointer and read when the task runs, so it must outlive the
// task; the callers here pass string literals. Errors of the call do not come back to the caller
// but are handled in runQueued().
void IpcSenderImpl::queue(const char* operation, Call&& call) {
  executor_.pushTask([this, operation, call = std::move(call)] { runQueued(operation, call); });
}

// Runs one queued call and decides what its failure means. An interruption passes through, a
// transport failure puts the whole connection in doubt, and any other exception costs only this
// call.
void IpcSenderImpl::runQueued(const char* operation, const Call& call) {
  // Both are declared outside the block below because they are needed after the client and its
  // lock have been released.
  boost::exception_ptr lost;
  std::string why;
  {
    const ClientUse current = client();
    if (!current) {
      KIV_LOG_WARNING << "Dropped " << operation << ": no sync application client is set";
      return;
    }
    try {
      call(*current.client);
      return;
    } catch (const boost::thread_interrupted&) {
      // Has to leave this function so that the executor's thread can be stopped; the catch-all
      // below would otherwise log it as a dropped call and swallow it.
      throw;
    } catch (const apache::thrift::transport::TTransportException& e) {
      // Taken here because it describes the exception being handled, which is no longer current
      // once this handler is left.
      why = currentExceptionDiagnosticInformation();
      try {
        // Thrift throws without Boost's support for copying exceptions, so current_exception()
        // might not keep the real type. Throwing a copy wrapped by enable_current_exception()
        // gives it one that it can store in lost.
        throw boost::enable_current_exception(e);
      } catch (...) {
        lost = boost::current_exception();
      }
    } catch (...) {
      // The transport did not fail, so the connection is taken to be still usable and the next
      // queued call gets its turn.
      KIV_LOG_ERROR << "Dropped " << operation << ": " << currentExceptionDiagnosticInformation();
      return;
    }
  }
  // The client is let go first: whoever replaces it does not wait for the grace.
  if (!exitSignal_.isExitTriggered()) {
    KIV_LOG_INFO << "The connection to the sync application failed while sending " << operation
                 << "; waiting up to " << quitGrace_.count() << " ms for it to end";
  }
  // A sync application that quits closes its socket, and the exit may reach the engine slightly
  // later than the failed write. Without this wait an ordinary shutdown would be reported as a
  // lost connection.
  if (exitFollows()) {
    KIV_LOG_WARNING << operation << " failed during shutdown: " << why;
    return;
  }
  // The socket is gone while the sync application runs on: every later call would fail the same
  // way, and the engine cannot work without the sync application.
  KIV_LOG_ERROR << "Lost the connection to the sync application while sending " << operation << ": " << why;
  // The report is given only the thread's name, so the stored exception is thrown again to make it
  // the current one while the report is written.
  try {
    boost::rethrow_exception(lost);
  } catch (...) {
    printExceptionForEngineForThread(kExecutorName);
  }
  // Ends the run, with the original exception passed along as the cause.
  exitSignal_("Lost the connection to the sync application", lost);
}

// Tells whether an exit is triggered before quitGrace_ runs out. With a grace of 500 ms, an exit
// after 100 ms gives true at about that time, no exit gives false after 500 ms, and an exit
// triggered beforehand gives true without waiting.
bool IpcSenderImpl::exitFollows() const {
  struct Wake {
    BoostMutex mutex;
    boost::condition_variable cv;
  };
  // Shared with the slot, which holds its own copy of the pointer: a notification still running
  // when this function returns does not touch a destroyed condition variable.
  const auto wake = std::make_shared<Wake>();
  BoostMutexLock lock(wake->mutex);
  // Declared after the lock and so destroyed before it, with the mutex still held.
  const ScopedExitSignalConnection connection(
      exitSignal_.connect([wake] { wake->cv.notify_all(); }, &wake->mutex));
  // An interruption point: stopping the sender does not wait for the grace.
  return wake->cv.wait_for(lock.native(), boost::chrono::milliseconds(quitGrace_.count()),
                           [this] { return exitSignal_.isExitTriggered(); });
}

// Metrics.

void IpcSenderImpl::sendMetric(const MetricData& data) {
  // A metric with no item goes out with a default InodeId and the type FILE. The qualified name
  // turns virtual dispatch off, so an override of sendMetricForInode() in a derived class would
  // not be reached from here.
  IpcSenderImpl::sendMetricForInode(InodeId(), ItemType::FILE, data);
}

void IpcSenderImpl::sendMetricForItemType(ItemType::type itemType, const MetricData& data) {
  IpcSenderImpl::sendMetricForInode(InodeId(), itemType, data);
}

void IpcSenderImpl::sendMetricForInode(InodeId inodeId, ItemType::type itemType, const MetricData& data) {
  // The closure holds its own copy of data, as the caller's object may be gone when the task runs.
  queue("sendMetric", [this, inodeId, itemType, data](TarnelToSyncIf& client) {
    sendMetricTask(client, inodeId, itemType, data);
  });
}

void IpcSenderImpl::sendMetricTask(TarnelToSyncIf& client, InodeId inodeId, ItemType::type itemType,
                                   const MetricData& data) const {
  // The text is put together only if it will be written; metrics sent with the level off skip the
  // formatting.
  if (logging::isEnabled(Level::info)) {
    std::ostringstream text;
    text << "sendMetric moduleName: " << data.moduleName << ", metricName: " << data.metricName
         << ", metricType: " << data.metricType << ", metricValue: " << data.metricValue
         << ", inodeId: " << inodeId << ", inodeIdType: " << itemType;
    // Not every metric has a numeric value, so it is looked up with find() and left out of the log
    // when absent.
    if (const auto numeric = data.keyValuePairs.find(MetricField::NUMERIC_VALUE);
        numeric != data.keyValuePairs.end()) {
      text << ", metricNumericValue: " << numeric->second;
    }
    logging::write(Level::info, __FILE__, __LINE__, "sendMetric", text.str());
  }
  // The channel takes string keys, so each enum key is translated. An unknown one throws before
  // anything is sent, and runQueued() then drops this metric alone.
  std::map<std::string, std::string> keyValuePairs;
  for (const auto& [field, value] : data.keyValuePairs) {
    keyValuePairs[metricFieldToString(field)] = value;
  }
  client.sendMetric(data.moduleName, data.metricName, data.metricType, data.metricValue, data.pointTags,
                    keyValuePairs, inodeId.toIpc(), itemType);
}

std::string IpcSenderImpl::metricFieldToString(MetricField field) const {
  // There is no default case, which lets a compiler that checks enum switches point out a field
  // added without a name here. A value outside the enum falls through to the throw.
  switch (field) {
    case MetricField::SOURCE:
      return "source";
    case MetricField::ITEM_NAME:
      return "item_name";
    case MetricField::NUMERIC_VALUE:
      return "numeric_value";
    case MetricField::SYNCABILITY_REASON:
      return "syncability_reason";
    case MetricField::FOLDER_GROUP:
      return "folder_group";
    case MetricField::FAILURE_REASON:
      return "failure_reason";
    case MetricField::ERROR_CODE:
      return "error_code";
    case MetricField::TIME_SINCE_LAST:
      return "time_since_last";
    case MetricField::ITEM_TYPE:
      return "item_type";
  }
  KIV_THROW(EnumException() << exceptionExceptionMessage("Invalid MetricField value " +
                                                         std::to_string(static_cast<int>(field))));
}

// Direct calls.

void IpcSenderImpl::tarnelReady(const TarnelInfo& tarnelInfo) {
  KIV_LOG_INFO;
  // Without a client this call is left out silently, unlike the calls that go through
  // requireClient(). An exception from the call itself does reach the caller.
  if (const ClientUse current = client()) {
    current->tarnelReady(tarnelInfo);
  }
}

void IpcSenderImpl::initFileSystemInfo(const NodeMetadata& rootNode,
                                       const std::vector<std::int64_t>& msyncCollection,
                                       const std::vector<MfoTreeItem>& mfoItemCollection,
                                       const std::vector<MfoTreeItem>& partialMfoCollection,
                                       const std::vector<std::int64_t>& detachedCollection) {
  KIV_LOG_INFO;
  // Throws if no client is set, so addSyncClient() has to come before this call.
  requireClient("initFileSystemInfo")
      ->initFileSystemInfo(rootNode, msyncCollection, mfoItemCollection, partialMfoCollection,
                           detachedCollection);
}

std::int32_t IpcSenderImpl::getSyncPid() {
  const std::int32_t pid = requireClient("getSyncPid")->getSyncPid();
  KIV_LOG_INFO << "pid: " << pid;
  return pid;
}

std::int64_t IpcSenderImpl::zipFolderContents(const std::string& contentPath, const std::string& pathToZip) {
  // The shared lock is held until the answer arrives, so replacing the client waits for as long as
  // the zipping takes.
  return requireClient("zipFolderContents")->zipFolderContents(contentPath, pathToZip);
}

std::int64_t IpcSenderImpl::unzipPackage(const std::string& contentPath, const std::string& pathToUnzip) {
  return requireClient("unzipPackage")->unzipPackage(contentPath, pathToUnzip);
}

CloudProviderIconAndMenu IpcSenderImpl::iconAndMenuForNodeMetadata(const NodeMetadata& nodeMetadata,
                                                                   bool isMfo) {
  // Thrift hands a struct back through a first output parameter, not as a return value, hence the
  // local result.
  CloudProviderIconAndMenu result;
  requireClient("iconAndMenuForNodeMetadata")->iconAndMenuForNodeMetadata(result, nodeMetadata, isMfo);
  return result;
}

std::optional<std::string> IpcSenderImpl::getKivItemChecksum(InodeId inodeId, ItemType::type itemType) {
  std::string checksum;
  requireClient("getKivItemChecksum")->getKivItemChecksum(checksum, inodeId.toIpc(), itemType);
  // A string result has no "absent" on the wire, so an empty checksum stands for none and becomes
  // nullopt.
  if (checksum.empty()) {
    return std::nullopt;
  }
  return checksum;
}

// Queued calls.

void IpcSenderImpl::newEvent(const FileLevelEvent& event) {
  // The event is captured by copy, as are the arguments of the other queued calls: the references
  // received here need not outlive this function.
  queue("newEvent", [event](TarnelToSyncIf& client) {
    // The name is given explicitly because the current function inside the lambda is its call
    // operator.
    KIV_LOG_AS(Level::debug, "newEvent") << event;
    client.newEvent(event);
  });
}

void IpcSenderImpl::fetchFolder(const FolderFetchParams& folderFetchParams) {
  queue("fetchFolder", [folderFetchParams](TarnelToSyncIf& client) {
    KIV_LOG_AS(Level::debug, "fetchFolder") << "Fetching folder for: " << folderFetchParams;
    client.fetchFolder(folderFetchParams);
  });
}

void IpcSenderImpl::requestFileDownload(std::int64_t requestId, std::int64_t itemInodeId, std::int64_t size,
                                        ItemType::type type, DownloadReason::type downloadReason,
                                        const std::string& processName, bool isDescendantOfRedirectedFolder,
                                        const std::optional<std::string>& cookie) {
  // The default capture copies the reference parameters too, so processName and cookie belong to
  // the closure.
  queue("requestFileDownload", [=](TarnelToSyncIf& client) {
    KIV_LOG_AS(Level::info, "requestFileDownload")
        << "Starting download request: " << requestId << ", inodeId: " << itemInodeId << ", size: " << size
        << ", downloadReason: " << downloadReason << ", processName: " << processName
        << ", isDescendantOfRedirectedFolder: " << isDescendantOfRedirectedFolder
        << ", cookie: " << (cookie ? " " + *cookie : std::string("--"));
    // The two forms are separate methods of the interface. What counts is whether a cookie is
    // present, not what it holds: an empty string still takes the first branch, and only nullopt
    // takes the second.
    if (cookie) {
      client.requestFileDownloadWithCookie(requestId, itemInodeId, size, type, downloadReason, processName,
                                           *cookie, isDescendantOfRedirectedFolder);
    } else {
      client.requestFileDownload(requestId, itemInodeId, size, type, downloadReason, processName,
                                 isDescendantOfRedirectedFolder);
    }
  });
}

void IpcSenderImpl::cancelFileDownload(std::int64_t requestId, bool cancelMFODownloadsOnly) {
  queue("cancelFileDownload", [=](TarnelToSyncIf& client) {
    KIV_LOG_AS(Level::info, "cancelFileDownload")
        << "Cancel download request: " << requestId << ", cancelMFODownloadsOnly: " << cancelMFODownloadsOnly;
    client.cancelFileDownload(requestId, cancelMFODownloadsOnly);
  });
}

void IpcSenderImpl::getThumbnailAsync(std::int64_t fileInodeId, std::int64_t size,
                                      ThumbnailFormat::type format) {
  queue("getThumbnailAsync",
        [=](TarnelToSyncIf& client) { client.getThumbnailAsync(fileInodeId, size, format); });
}

void IpcSenderImpl::removeCachedThumbnail(std::int64_t fileInodeId, std::int64_t size,
                                          ThumbnailFormat::type format) {
  queue("removeCachedThumbnail",
        [=](TarnelToSyncIf& client) { client.removeCachedThumbnail(fileInodeId, size, format); });
}

void IpcSenderImpl::pruneFolder(std::int64_t folderInodeId, std::int64_t pruneMarker,
                                PruneFolderReason::type pruneReason) {
  queue("pruneFolder", [=](TarnelToSyncIf& client) {
    KIV_LOG_AS(Level::info, "pruneFolder") << "Pruning folder for inodeId: " << folderInodeId
                                           << " marker: " << pruneMarker << ", reason: " << pruneReason;
    client.pruneFolder(folderInodeId, pruneMarker, pruneReason);
  });
}

void IpcSenderImpl::notifyMarkForOffline(std::int64_t itemInodeId, ItemType::type itemType, bool state) {
  queue("notifyMarkForOffline", [=](TarnelToSyncIf& client) {
    KIV_LOG_AS(Level::debug, "notifyMarkForOffline")
        << "NotifyMarkForOffline itemInodeId: " << itemInodeId << ", state: " << state;
    client.notifyMarkForOffline(itemInodeId, itemType, state);
  });
}

void IpcSenderImpl::retryFailedDownloads(const std::vector<DownloadErrorReason::type>& downloadReasons) {
  queue("retryFailedDownloads", [downloadReasons](TarnelToSyncIf& client) {
    // Checked first so that the loop over the reasons runs only when its text will be logged.
    if (logging::isEnabled(Level::debug)) {
      std::ostringstream text;
      text << "RetryFailedDownloads downloadErrorReasons:";
      for (const auto reason : downloadReasons) {
        text << " " << reason;
      }
      logging::write(Level::debug, __FILE__, __LINE__, "retryFailedDownloads", text.str());
    }
    client.retryFailedDownloads(downloadReasons);
  });
}

void IpcSenderImpl::promptUserBlockedProcess(const std::string& processName) {
  queue("promptUserBlockedProcess", [processName](TarnelToSyncIf& client) {
    KIV_LOG_AS(Level::debug, "promptUserBlockedProcess")
        << "PromptUserBlockedProcess, processName: " << processName;
    client.promptUserBlockedProcess(processName);
  });
}

void IpcSenderImpl::notifyExclusiveFileHandleClosed(std::uint64_t inodeId) {
  queue("notifyExclusiveFileHandleClosed", [inodeId](TarnelToSyncIf& client) {
    // Thrift has no unsigned integers. An id of 2^63 or more would arrive as a negative number
    // with the same bits.
    client.notifyExclusiveFileHandleClosed(static_cast<std::int64_t>(inodeId));
  });
}

void IpcSenderImpl::notifyFileOpenCloseStateChanged(InodeId inodeId, const boost::filesystem::path& path,
                                                    FileOpenCloseState::type state) {
  // Built on the caller's thread, so the closure carries one finished struct and needs neither the
  // path nor the InodeId.
  OpenedClosedFile file;
  file.__set_inodeId(inodeId.toIpc());
  file.__set_filePath(path.string());
  file.__set_state(state);
  queue("notifyFileOpenCloseStateChanged", [file](TarnelToSyncIf& client) {
    KIV_LOG_AS(Level::debug, "notifyFileOpenCloseStateChanged")
        << "NotifyFileOpenCloseStateChanged, openedClosedFile: " << file;
    client.notifyFileOpenCloseStateChanged(file);
  });
}

void IpcSenderImpl::notifyCoAuthFileStateChanged(const std::string& url, CoAuthFileAction::type action) {
  CoAuthFileEvent event;
  event.__set_url(url);
  event.__set_action(action);
  queue("notifyCoAuthFileStateChanged", [event](TarnelToSyncIf& client) {
    KIV_LOG_AS(Level::debug, "notifyCoAuthFileStateChanged")
        << "notifyCoAuthFileStateChanged, CoAuthFileEvent: " << event;
    client.notifyCoAuthFileStateChanged(event);
  });
}

void IpcSenderImpl::getContextMenuForNodeMetadataAsync(const std::vector<NodeMetadata>& nodeMetadataList,
                                                       std::int64_t requestId, bool isMfo) {
  // The whole list is copied into the closure, so later changes to the caller's vector do not show
  // in the request.
  queue("getContextMenuForNodeMetadataAsync", [nodeMetadataList, requestId, isMfo](TarnelToSyncIf& client) {
    client.getContextMenuForNodeMetadataAsync(nodeMetadataList, requestId, isMfo);
  });
}

void IpcSenderImpl::getItemStateForNodeMetadataAsync(const NodeMetadata& nodeMetadata) {
  queue("getItemStateForNodeMetadataAsync",
        [nodeMetadata](TarnelToSyncIf& client) { client.getItemStateForNodeMetadataAsync(nodeMetadata); });
}

void IpcSenderImpl::sendConflictFsChangeNotification(const ConflictFsNotification& notification) {
  queue("sendConflictFsChangeNotification", [notification](TarnelToSyncIf& client) {
    KIV_LOG_AS(Level::debug, "sendConflictFsChangeNotification")
        << "Sending UI notification for conflict copy creation";
    client.sendConflictFsChangeNotification(notification);
  });
}

void IpcSenderImpl::sendStaleOfficeFileNotification(InodeId inodeId,
                                                    const StaleOfficeFileNotification& notification) {
  // The inode id is captured for the log line only; the notification is what the sync application
  // receives.
  queue("sendStaleOfficeFileNotification", [inodeId, notification](TarnelToSyncIf& client) {
    KIV_LOG_AS(Level::info, "sendStaleOfficeFileNotification")
        << "Sending stale office file notification for: " << notification.name << " (inodeId=" << inodeId
        << ")";
    client.sendStaleOfficeFileNotification(notification);
  });
}

void IpcSenderImpl::performAction(const std::vector<NodeMetadata>& nodesMetadata,
                                  CloudProviderContextMenuItem::type menuItem,
                                  const std::string& sourceType) {
  queue("performAction", [nodesMetadata, menuItem, sourceType](TarnelToSyncIf& client) {
    client.performAction(nodesMetadata, menuItem, sourceType);
  });
}

void IpcSenderImpl::notifyRenameBlocked(RenameBlockedReason::type reason, const std::string& filename) {
  queue("notifyRenameBlocked",
        [reason, filename](TarnelToSyncIf& client) { client.notifyRenameBlocked(reason, filename); });
}

void IpcSenderImpl::getNormalizedPackageChecksumAsync(InodeId inodeId, std::int64_t requestId) {
  queue("getNormalizedPackageChecksumAsync", [inodeId, requestId](TarnelToSyncIf& client) {
    KIV_LOG_AS(Level::debug, "getNormalizedPackageChecksumAsync")
        << "Requesting normalized package checksum for inodeId: " << inodeId << ", requestId: " << requestId;
    // Converted to the wire integer only here, so the log line above can print the InodeId in its
    // own form.
    client.getNormalizedPackageChecksumAsync(inodeId.toIpc(), requestId);
  });
}

// Sends the status as a group of one, or adds it to the held ones between holdFileDataStatuses()
// and releaseFileDataStatuses(). The inner block lets go of the mutex before anything is queued.
void IpcSenderImpl::reportSendFileDataAsyncStatus(std::int64_t requestId,
                                                  const SendFileDataAsyncStatus& status) {
  {
    MutexLock lock(heldStatusesMutex_);
    if (holdingStatuses_) {
      heldStatuses_.emplace_back(requestId, status);
      return;
    }
  }
  queueFileDataStatuses({{requestId, status}});
}

void IpcSenderImpl::holdFileDataStatuses() {
  MutexLock lock(heldStatusesMutex_);
  // A flag and not a count: after two holds in a row, the first release already ends the holding.
  holdingStatuses_ = true;
}

// Ends the holding and sends what has gathered as one queued task. The flag and the list change
// under the same lock, so a status reported at the same moment is either in the swapped list or
// queued by its own caller, never left behind.
void IpcSenderImpl::releaseFileDataStatuses() {
  FileDataStatuses held;
  {
    MutexLock lock(heldStatusesMutex_);
    holdingStatuses_ = false;
    held.swap(heldStatuses_);
  }
  // An empty group must not be queued, as the task reads statuses.back(). Releasing without any
  // held status therefore sends nothing.
  if (!held.empty()) {
    queueFileDataStatuses(std::move(held));
  }
}

// Needs at least one status. The group travels as a single task, so if one call throws, the
// statuses after it are not sent.
void IpcSenderImpl::queueFileDataStatuses(FileDataStatuses statuses) {
  queue("reportSendFileDataAsyncStatus", [statuses = std::move(statuses)](TarnelToSyncIf& client) {
    {
      // The sync application wakes once for the group: the calls before the last one stay in the
      // channel's buffer, and the last one's flush writes them all.
      const ipc::FlushesTogether together;
      // Stops before the last element: with three statuses it sends 0 and 1, with one it sends
      // none. Writing i + 1 on the left avoids size() - 1, which would wrap around for an empty
      // vector.
      for (std::size_t i = 0; i + 1 < statuses.size(); ++i) {
        client.reportSendFileDataAsyncStatus(statuses[i].first, statuses[i].second);
      }
    }
    // Stands outside the block so that the grouping object is already destroyed and this call
    // flushes; inside it, the whole group could stay in the buffer.
    client.reportSendFileDataAsyncStatus(statuses.back().first, statuses.back().second);
  });
}

void IpcSenderImpl::cfMigrationStarting() {
  // Nothing is captured: the closure uses the client that runQueued() passes in, which is the one
  // kept under the lock for the length of the call.
  queue("cfMigrationStarting", [](TarnelToSyncIf& client) { client.cfMigrationStarting(); });
}

void IpcSenderImpl::cfMigrationFinished() {
  queue("cfMigrationFinished", [](TarnelToSyncIf& client) { client.cfMigrationFinished(); });
}

// Only asks. The function returns nothing, so the decision is not known to the caller when it
// comes back.
void IpcSenderImpl::requestApprovalToDeleteFolderAsync(std::int64_t inodeId, const std::string& folderPath) {
  queue("requestApprovalToDeleteFolderAsync", [inodeId, folderPath](TarnelToSyncIf& client) {
    client.requestApprovalToDeleteFolderAsync(inodeId, folderPath);
  });
}

// Queued as a call of its own. It does not take back an approval request that is still waiting in
// the queue; the sync application is sent both.
void IpcSenderImpl::cancelDeleteApprovalRequest(std::int64_t inodeId, const std::string& folderPath) {
  queue("cancelDeleteApprovalRequest", [inodeId, folderPath](TarnelToSyncIf& client) {
    client.cancelDeleteApprovalRequest(inodeId, folderPath);
  });
}

void IpcSenderImpl::openWebApp(const std::string& urlPath) {
  queue("openWebApp", [urlPath](TarnelToSyncIf& client) { client.openWebApp(urlPath); });
}

void IpcSenderImpl::showAboutDialog() {
  queue("showAboutDialog", [](TarnelToSyncIf& client) { client.showAboutDialog(); });
}

void IpcSenderImpl::showSearchUI() {
  queue("showSearchUI", [](TarnelToSyncIf& client) { client.showSearchUI(); });
}

void IpcSenderImpl::showKivDriveProblemItems() {
  queue("showKivDriveProblemItems", [](TarnelToSyncIf& client) { client.showKivDriveProblemItems(); });
}

void IpcSenderImpl::showTransfers() {
  queue("showTransfers", [](TarnelToSyncIf& client) { client.showTransfers(); });
}

void IpcSenderImpl::knownFolderRedirectionResult(KnownFolderRedirectionResultCode::type resultCode,
                                                 const std::string& preservedContentPath) {
  queue("knownFolderRedirectionResult", [resultCode, preservedContentPath](TarnelToSyncIf& client) {
    // The log line gives only the result code; the preserved content path is sent but not written
    // to the log.
    KIV_LOG_AS(Level::info, "knownFolderRedirectionResult")
        << "Known Folder Redirection result: " << resultCode;
    client.knownFolderRedirectionResult(resultCode, preservedContentPath);
  });
}

void IpcSenderImpl::knownFolderRedirectionParentEvent(KnownFolderRedirectionParentEvent::type event) {
  queue("knownFolderRedirectionParentEvent", [event](TarnelToSyncIf& client) {
    KIV_LOG_AS(Level::info, "knownFolderRedirectionParentEvent")
        << "Known Folder Redirection parent event: " << event;
    client.knownFolderRedirectionParentEvent(event);
  });
}

}  // namespace kiv
