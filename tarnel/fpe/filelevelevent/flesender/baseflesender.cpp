/*
 * Turns a change to a node into file-level events and holds them until they are released. An
 * operation makes an event from the old and new records, drops it when there is nothing to report
 * or the path is ignorable, and otherwise numbers it, stores it in the database and adds it to
 * pendingFles_. sendPendingFles later hands that queue to the sync application, and
 * clearPendingFles discards it. Along the way the cache's size at the last consistent state is
 * advanced to the current size. The four event operations need the engine lock.
 */
#include "tarnel/fpe/filelevelevent/flesender/baseflesender.h"

#include <locale>
#include <utility>

#include "nodemetadata_types.h"
#include "shared/logging/log.h"
#include "sync_types.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/fpe/cache/cachesetdirtydatatx.h"
#include "tarnel/fpe/cache/fpe/fpecache.h"
#include "tarnel/fpe/filelevelevent/fpeflefactory.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/model/syncablenames.h"
#include "tarnel/ports/ipcsender.h"
#include "tarnel/runtime/exception/exceptionreporting.h"
#include "tarnel/runtime/transaction.h"
#include "tarnel/wire/fmtthrift.h"

namespace kiv {

namespace {

// Reads the node as it is now; in a move both the old and the new path are judged with these same
// values.
PlatformSpecificData platformDataOf(const MacFSNode& node) {
  return PlatformSpecificData{node.getXattrs(), node.getIsSymlinkNode()};
}

std::string lowerCase(const std::string& text) {
  const std::locale locale;
  std::string lowered;
  lowered.reserve(text.size());
  for (char c : text) {
    // This is the overload from <locale>, which takes a plain char and needs no cast to unsigned
    // char. It works byte by byte, so it does not treat a multi-byte character as a unit.
    lowered.push_back(std::tolower(c, locale));
  }
  return lowered;
}

}  // namespace

BaseFleSender::BaseFleSender(FpeFleFactory& fleFactory, FpeCache& cache, FpeDatabase& database,
                             IpcSender& ipcSender)
    : fleFactory_(fleFactory), cache_(cache), database_(database), ipcSender_(ipcSender) {}

// Defined here, where sync_types.h makes FileLevelEvent complete, as destroying the queue of
// events requires.
BaseFleSender::~BaseFleSender() = default;

namespace {

// The first steps every event operation shares: the event, if any, with the process name.
std::shared_ptr<FileLevelEvent> makeEvent(BaseFleSender& sender, const NodeMetadata& oldMetadata,
                                          const NodeMetadata& newMetadata,
                                          const boost::optional<std::string>& processName) {
  std::shared_ptr<FileLevelEvent> event = sender.maybeCreateFle(oldMetadata, newMetadata);
  // The event is null when maybeCreateFle finds nothing to report, and callers have to expect
  // that. An absent or empty process name leaves the field unset.
  if (event && processName && !processName->empty()) {
    event->__set_processName(lowerCase(*processName));
  }
  return event;
}

}  // namespace

// The size is advanced even if no event goes out, for instance for an ignorable file. The two
// records were built by the caller beforehand, so the update does not alter what the event says.
void BaseFleSender::createEvent(const MacFSNode& node, const NodeMetadata& oldMetadata,
                                const NodeMetadata& newMetadata,
                                const boost::optional<std::string>& processName) {
  KIV_ASSERT_ENGINE_LOCKED();
  std::shared_ptr<FileLevelEvent> event = makeEvent(*this, oldMetadata, newMetadata, processName);
  updateSizeIfFile(node);
  sendFleIfNotIgnoredOrFiltered(node, event, boost::none, FleOperationType::Create);
}

// For a file that grew from 10 to 25 bytes, the event carries the sizes in the caller's records.
// The cache then holds 25 as the last consistent size, and an old-side record built for the next
// edit starts from there.
void BaseFleSender::editEvent(const MacFSNode& node, const NodeMetadata& oldMetadata,
                              const NodeMetadata& newMetadata,
                              const boost::optional<std::string>& processName) {
  KIV_ASSERT_ENGINE_LOCKED();
  std::shared_ptr<FileLevelEvent> event = makeEvent(*this, oldMetadata, newMetadata, processName);
  updateSizeIfFile(node);
  sendFleIfNotIgnoredOrFiltered(node, event, boost::none, FleOperationType::Edit);
}

void BaseFleSender::deleteEvent(const MacFSNode& node, const NodeMetadata& oldMetadata,
                                const NodeMetadata& newMetadata,
                                const boost::optional<std::string>& processName) {
  KIV_ASSERT_ENGINE_LOCKED();
  std::shared_ptr<FileLevelEvent> event = makeEvent(*this, oldMetadata, newMetadata, processName);
  // A deletion is judged by the old path, where the sync application knew the node. Unlike create
  // and edit, this operation leaves the cached size alone.
  if (!event || isFleIgnorable(event->oldNode.vpath, node.isFile(), platformDataOf(node))) {
    return;
  }
  boost::optional<InodeId> parentInode;
  if (FSFolderConstPtr parent = node.getParent()) {
    parentInode = parent->getInodeId();
  }
  serializeAndSendFle(*event, parentInode, FleOperationType::Delete);
}

void BaseFleSender::moveEvent(const MacFSNode& node, const NodeMetadata& oldMetadata,
                              const NodeMetadata& newMetadata,
                              const boost::optional<std::string>& processName) {
  KIV_ASSERT_ENGINE_LOCKED();
  std::shared_ptr<FileLevelEvent> event = makeEvent(*this, oldMetadata, newMetadata, processName);
  if (!event) {
    return;
  }
  // The node decides too: a file helper handed a folder would misread it.
  if (event->oldNode.type == ItemType::FILE && node.isFile()) {
    moveFileHelper(static_cast<const MacFSFile&>(node), std::move(event));
  } else {
    // A file whose old record is not of type FILE lands here too, which is why the folder helper
    // still asks what the node is.
    moveFolderHelper(node, std::move(event));
  }
}

void BaseFleSender::sendFleIfNotIgnoredOrFiltered(const MacFSNode& node,
                                                  const std::shared_ptr<FileLevelEvent>& event,
                                                  const boost::optional<InodeId>& inodeId,
                                                  FleOperationType type) {
  // The new path decides here, in contrast to deleteEvent.
  if (!event || isFleIgnorable(event->newNode.vpath, node.isFile(), platformDataOf(node))) {
    return;
  }
  serializeAndSendFle(*event, inodeId, type);
}

// Either test is enough: the last name may be ignorable itself, or an ordinary name may lie in a
// filtered folder. BaseFleFactory applies this rule to its records as well, so a change here also
// changes which of them are marked as not sending events.
bool BaseFleSender::isFleIgnorable(const boost::filesystem::path& path, bool isFile,
                                   const PlatformSpecificData& platformSpecificData) {
  return isIgnorable(path.filename(), isFile, platformSpecificData) || isInFilteredFolder(path);
}

// The two paths give four cases. Hidden to visible is reported like an appearance, with an empty
// old side; visible to hidden like a disappearance, with an empty new side; visible to visible as
// a move. From hidden to hidden nothing is sent and the cached size stays.
void BaseFleSender::moveFileHelper(const MacFSFile& file, std::shared_ptr<FileLevelEvent> event) {
  const PlatformSpecificData data = platformDataOf(file);
  const bool oldIgnored = isFleIgnorable(event->oldNode.vpath, true, data);
  const bool newIgnored = isFleIgnorable(event->newNode.vpath, true, data);
  // Taken before the old side may be replaced by an empty record, whose parentId is 0.
  const boost::optional<InodeId> oldParent = InodeId(event->oldNode.parentId);
  CacheSetDirtyDataTx& dirtyData = TransactionsOnThread::add<CacheSetDirtyDataTx>(cache_);
  if (oldIgnored && !newIgnored) {
    event->__set_oldNode(FpeFleFactory::getEmptyNodeMetadata());
    cache_.updateSizeAtLastConsistentStateToCurrentSize(file);
    serializeAndSendFle(*event, oldParent, FleOperationType::BecameNotIgnored);
  } else if (newIgnored && !oldIgnored) {
    event->__set_newNode(FpeFleFactory::getEmptyNodeMetadata());
    // Once hidden from the sync application, the local contents are the only copy it will not
    // upload: eviction must keep them.
    dirtyData.markCacheFileDirty(file);
    cache_.updateSizeAtLastConsistentStateToCurrentSize(file);
    serializeAndSendFle(*event, oldParent, FleOperationType::BecameIgnored);
  } else if (!oldIgnored && !newIgnored) {
    cache_.updateSizeAtLastConsistentStateToCurrentSize(file);
    serializeAndSendFle(*event, oldParent, FleOperationType::Move);
  }
}

void BaseFleSender::moveFolderHelper(const MacFSNode& node, std::shared_ptr<FileLevelEvent> event) {
  const PlatformSpecificData data = platformDataOf(node);
  const bool oldIgnored = isFleIgnorable(event->oldNode.vpath, node.isFile(), data);
  const bool newIgnored = isFleIgnorable(event->newNode.vpath, node.isFile(), data);
  const boost::optional<InodeId> oldParent = InodeId(event->oldNode.parentId);
  // Null for a file, so the walks over children below are skipped.
  const auto* folder = node.isFolder() ? static_cast<const MacFSFolder*>(&node) : nullptr;
  if (oldIgnored && !newIgnored) {
    event->__set_oldNode(FpeFleFactory::getEmptyNodeMetadata());
    updateSizeIfFile(node);
    serializeAndSendFle(*event, oldParent, FleOperationType::BecameNotIgnored);
    if (folder) {
      // The folder's event has been queued already and the walk goes downward, so a folder gets a
      // lower id than what it contains: 41 for the folder, then 42 and 43 for two files in it.
      folder->forEachLevelOfChildrenTopDown([this](MacFSNode& child) {
        // A child ignorable by its own name is hidden before and after the move, so there is
        // nothing to report for it.
        if (isIgnorable(child.getName(), child.isFile(), platformDataOf(child))) {
          return;
        }
        FileLevelEvent childEvent = FpeFleFactory::manufactureFle(FpeFleFactory::getEmptyNodeMetadata(),
                                                                  fleFactory_.getCurrentNodeMetadata(child));
        updateSizeIfFile(child);
        serializeAndSendFle(childEvent, boost::none, FleOperationType::BecameNotIgnored);
      });
    }
  } else if (newIgnored && !oldIgnored) {
    if (folder) {
      // The reverse order of the case above: contents are reported before the folder that holds
      // them, so the sync application does not lose a folder while events for its children are
      // still to come.
      folder->forEachLevelOfChildrenBottomUp([this](MacFSNode& child) {
        if (isIgnorable(child.getName(), child.isFile(), platformDataOf(child))) {
          return;
        }
        if (child.isFile()) {
          cache_.markCacheFileDirty(static_cast<const MacFSFile&>(child));
        }
        FileLevelEvent childEvent = FpeFleFactory::manufactureFle(fleFactory_.getCurrentNodeMetadata(child),
                                                                  FpeFleFactory::getEmptyNodeMetadata());
        updateSizeIfFile(child);
        serializeAndSendFle(childEvent, boost::none, FleOperationType::BecameIgnored);
      });
    }
    // The moved folder's own event comes last and takes the highest id: after two children with 41
    // and 42 it gets 43.
    event->__set_newNode(FpeFleFactory::getEmptyNodeMetadata());
    updateSizeIfFile(node);
    serializeAndSendFle(*event, oldParent, FleOperationType::BecameIgnored);
  } else if (!oldIgnored && !newIgnored) {
    // One event covers the whole subtree; the children get none of their own.
    updateSizeIfFile(node);
    serializeAndSendFle(*event, oldParent, FleOperationType::Move);
  }
}

// Answers for a planned move without queuing or changing anything. It is true when the move would
// hide a file that is not completely downloaded, either the node itself or a file at any depth
// below it.
bool BaseFleSender::involvesNonCachedFileBecomingIgnorable(const MacFSNode& node,
                                                           const boost::filesystem::path& oldPath,
                                                           const boost::filesystem::path& newPath) const {
  KIV_ASSERT_ENGINE_LOCKED();
  const PlatformSpecificData data = platformDataOf(node);
  const bool oldIgnored = isFleIgnorable(oldPath, node.isFile(), data);
  const bool newIgnored = isFleIgnorable(newPath, node.isFile(), data);
  if (node.isFile() && !oldIgnored && newIgnored &&
      !cache_.isCompletelyDownloaded(static_cast<const MacFSFile&>(node))) {
    return true;
  }
  // A completely downloaded file ends here as well, and so does a folder that stays visible or was
  // hidden before.
  if (!node.isFolder() || oldIgnored || !newIgnored) {
    return false;
  }
  bool found = false;
  static_cast<const MacFSFolder&>(node).forEachLevelOfChildrenTopDown([&](MacFSNode& child) {
    // The callback cannot end the walk, so once a file is found the remaining children merely skip
    // the cache lookup. A folder without files leaves `found` false.
    if (!found && child.isFile() && !cache_.isCompletelyDownloaded(static_cast<const MacFSFile&>(child))) {
      found = true;
    }
  });
  return found;
}

void BaseFleSender::serializeAndSendFle(FileLevelEvent& event, const boost::optional<InodeId>&,
                                        FleOperationType type) {
  KIV_ASSERT_ENGINE_LOCKED();
  // The id has to be set before the event is stored and queued, as the queue takes a copy of it in
  // its present state. Storing precedes queuing, so if the insert throws, the event is not queued.
  fleFactory_.assignStreamPosition(event);
  KIV_LOG_INFO << "Serializing and queuing FLE Type: " << getLogString(type)
               << ", details: " << fmt::thriftLog(event);
  database_.insert(event);
  pendingFles_.push_back(event);
}

std::shared_ptr<FileLevelEvent> BaseFleSender::maybeCreateFle(const NodeMetadata& oldMetadata,
                                                              const NodeMetadata& newMetadata) {
  // The root itself is not reported, nor is a change that leaves both records equal, such as an
  // edit that alters no recorded field.
  if (boost::filesystem::path(oldMetadata.vpath) == boost::filesystem::path("/") ||
      oldMetadata == newMetadata) {
    return nullptr;
  }
  return std::make_shared<FileLevelEvent>(FpeFleFactory::manufactureFle(oldMetadata, newMetadata));
}

void BaseFleSender::sendPendingFles() noexcept {
  // Taken out first, so that the queue is empty whatever happens below.
  std::vector<FileLevelEvent> events;
  events.swap(pendingFles_);
  // A log record that cannot be written has nowhere else to go; the sending goes on.
  try {
    KIV_LOG_DEBUG << "Sending " << events.size() << " fle(s)";
  } catch (...) {  // NOLINT(bugprone-empty-catch)
  }
  // Failures are caught per event: if the second of three throws, the third is still handed over.
  // None is put back into the queue.
  for (const FileLevelEvent& event : events) {
    try {
      ipcSender_.newEvent(event);
    } catch (...) {
      // Writing the error can throw too, and an exception leaving a noexcept function would end
      // the process.
      try {
        KIV_LOG_ERROR << "Failed to hand file-level event " << event.eventId
                      << " to the sync application; it stays stored and is sent again at the next start: "
                      << currentExceptionDiagnosticInformation();
      } catch (...) {  // NOLINT(bugprone-empty-catch)
      }
    }
  }
}

// Empties the queue in memory. The ids the events took and their rows in the database are not
// undone here.
void BaseFleSender::clearPendingFles() noexcept {
  while (!pendingFles_.empty()) {
    pendingFles_.pop_back();
  }
}

// Makes the current size the one that the next old-side record reports. The test guards the cast,
// and folders pass through unchanged.
void BaseFleSender::updateSizeIfFile(const MacFSNode& node) {
  if (node.isFile()) {
    cache_.updateSizeAtLastConsistentStateToCurrentSize(static_cast<const MacFSFile&>(node));
  }
}

}  // namespace kiv
