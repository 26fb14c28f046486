// Decides whether a local change is reported to the main sync application, completes and
// stores its file-level event, and queues it until the unit of work that made the change ends:
// FleSenderTx sends the queue when the unit commits and drops it when the unit rolls back.
#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>
#include <memory>
#include <string>
#include <vector>

#include "tarnel/fpe/filelevelevent/fleoperationtype.h"
#include "tarnel/runtime/inodeid.h"
#include "tarnel/runtime/noncopyable.h"

namespace kiv {

class FileLevelEvent;
class FpeCache;
class FpeDatabase;
class FpeFleFactory;
class IpcSender;
class MacFSFile;
class MacFSNode;
class NodeMetadata;
struct PlatformSpecificData;

// No lock of its own: callers hold the engine-wide mutex and have a TransactionsOnThread scope
// open, and the unit that fills the queue is the one that commits or drops it, on one thread.
// Every reference must outlive the sender.
class BaseFleSender : public NonCopyable {
 public:
  BaseFleSender(FpeFleFactory& fleFactory, FpeCache& cache, FpeDatabase& database, IpcSender& ipcSender);
  virtual ~BaseFleSender();

  // The node, its record before and after the change, and the process that made the change.
  // Creations and edits are judged by the new path, deletions by the old one; whether an event
  // resulted is not reported. Database errors propagate, so that the unit rolls back.
  void createEvent(const MacFSNode& node, const NodeMetadata& oldMetadata, const NodeMetadata& newMetadata,
                   const boost::optional<std::string>& processName);
  void editEvent(const MacFSNode& node, const NodeMetadata& oldMetadata, const NodeMetadata& newMetadata,
                 const boost::optional<std::string>& processName);
  void deleteEvent(const MacFSNode& node, const NodeMetadata& oldMetadata, const NodeMetadata& newMetadata,
                   const boost::optional<std::string>& processName);
  // A move into or out of an ignorable name or a filtered folder is reported as the item (and,
  // for a folder, every descendant) becoming ignored or not ignored.
  void moveEvent(const MacFSNode& node, const NodeMetadata& oldMetadata, const NodeMetadata& newMetadata,
                 const boost::optional<std::string>& processName);

  // Nothing for an empty event or one whose new path is ignorable or filtered.
  void sendFleIfNotIgnoredOrFiltered(const MacFSNode& node, const std::shared_ptr<FileLevelEvent>& event,
                                     const boost::optional<InodeId>& inodeId, FleOperationType type);

  // An ignorable last name, or a path inside a filtered folder.
  static bool isFleIgnorable(const boost::filesystem::path& path, bool isFile,
                             const PlatformSpecificData& platformSpecificData);

  // The move helpers need a TransactionsOnThread scope (NoTransactionInProgressException for
  // files). The folder helper also takes package files, which are reported alone.
  void moveFileHelper(const MacFSFile& file, std::shared_ptr<FileLevelEvent> event);
  void moveFolderHelper(const MacFSNode& node, std::shared_ptr<FileLevelEvent> event);

  // Whether a rename from `oldPath` to `newPath` would hide from the sync application a file
  // whose contents are not all here (the node itself, or a file below a folder).
  bool involvesNonCachedFileBecomingIgnorable(const MacFSNode& node, const boost::filesystem::path& oldPath,
                                              const boost::filesystem::path& newPath) const;

  // Gives the event its id, stores it in the caller's database transaction and queues a copy.
  virtual void serializeAndSendFle(FileLevelEvent& event, const boost::optional<InodeId>& inodeId,
                                   FleOperationType type);
  // Empty when no event is to be made: the root's, or an unchanged item's.
  virtual std::shared_ptr<FileLevelEvent> maybeCreateFle(const NodeMetadata& oldMetadata,
                                                         const NodeMetadata& newMetadata);

  // Hands every queued event to the IPC sender, in queue order, and empties the queue. Never
  // throws: the events are stored already, so one the IPC sender refuses is logged and sent
  // again at the next start.
  void sendPendingFles() noexcept;
  // Drops every queued event.
  void clearPendingFles() noexcept;

 protected:
  FpeFleFactory& getFleFactory() const { return fleFactory_; }
  FpeCache& getCache() const { return cache_; }
  FpeDatabase& getDatabase() const { return database_; }

 private:
  // The size the sync application last saw becomes the file's current size; not for folders.
  void updateSizeIfFile(const MacFSNode& node);

  FpeFleFactory& fleFactory_;
  FpeCache& cache_;
  FpeDatabase& database_;
  IpcSender& ipcSender_;
  std::vector<FileLevelEvent> pendingFles_;  // in queuing order, only during a unit of work
};

}  // namespace kiv
