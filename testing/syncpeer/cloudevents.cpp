// The engine's file-level events applied to the cloud: creations, edits, moves and deletions
// made on the drive, with the engine's content uploaded and conflicting cloud copies kept aside.
#include "testing/syncpeer/cloudpackages.h"
#include "testing/syncpeer/cloudserver.h"
#include "testing/syncpeer/uitransfers.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <thrift/transport/TTransportException.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

#include "platform/foundation/text.h"

namespace kiv::peers::cloud {

namespace fs = std::filesystem;
using apache::thrift::transport::TTransportException;
using nlohmann::json;

namespace {

// A path an event named that does not lie inside the cloud folder.
class RefusedPath : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool isEmptyNode(const kiv::NodeMetadata& node) {
  return node.inodeId == 0 && node.vpath.empty();
}

// Copies `from` over `to` through a temporary file beside `to`, so that a reader never sees half
// of it. The temporary's name is short whatever the name of `to`: a name of the longest length
// the cloud holds leaves no room for a suffix.
void copyInto(const fs::path& from, const fs::path& to) {
  const fs::path temporary =
      to.parent_path() /
      ("." + std::to_string(std::hash<std::string>{}(to.filename().string())) + ".syncpeer-tmp");
  fs::copy_file(from, temporary, fs::copy_options::overwrite_existing);
  fs::rename(temporary, to);
}

}  // namespace

void CloudPeer::queueEvent(const kiv::FileLevelEvent& event) {
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(eventsMutex_);
    first = queuedEvents_.empty();
    queuedEvents_.push_back(event);
  }
  if (first) {
    post([this] { applyQueuedEvents(); });
  }
}

void CloudPeer::applyQueuedEvents() {
  std::vector<kiv::FileLevelEvent> events;
  {
    std::lock_guard<std::mutex> lock(eventsMutex_);
    events.swap(queuedEvents_);
  }
  // Acknowledged a few dozen at a time, so that the first of a long run need not wait for the last.
  constexpr std::size_t kAcknowledgedTogether = 64;
  std::size_t applied = 0;
  std::vector<int64_t> taken;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (applyEvent(events[i])) {
      ++applied;
      if (events[i].__isset.eventId) {
        taken.push_back(events[i].eventId);
      }
    }
    if (applied == 0 || (taken.size() < kAcknowledgedTogether && i + 1 < events.size())) {
      continue;
    }
    saveIndex();
    applied = 0;
    // Taken over either way: a refused or failed event is not retried, and the extension's
    // operation must not wait for it forever. The events came in the order of their ids.
    if (!taken.empty()) {
      engine().reportFileLevelEventsCompleted(taken);
      engine().reportFlesProcessed(taken.back());
      taken.clear();
    }
  }
}

bool CloudPeer::applyEvent(const kiv::FileLevelEvent& event) {
  const bool hasId = event.__isset.eventId;
  json rec = {{"op", "event"}};
  if (hasId) {
    rec["eventId"] = event.eventId;
  }
  // A sync application that stops before it takes events over: neither applied nor acknowledged,
  // so the engine keeps them for its next start.
  if (holdEvents_) {
    rec["result"] = "held";
    record(rec);
    return false;
  }
  const bool hasOld = event.__isset.oldNode && !isEmptyNode(event.oldNode);
  const bool hasNew = event.__isset.newNode && !isEmptyNode(event.newNode);
  // Why the item could not be put in the cloud, when it could not.
  std::optional<::ProblemItemReason::type> problem;
  try {
    if (!hasOld && hasNew) {
      rec["kind"] = "create";
      rec["path"] = event.newNode.vpath;
      applyLocalCreate(event.newNode);
    } else if (hasOld && !hasNew) {
      rec["kind"] = "delete";
      rec["path"] = event.oldNode.vpath;
      applyLocalDelete(event.oldNode);
    } else if (hasOld && hasNew && event.oldNode.vpath != event.newNode.vpath) {
      rec["kind"] = "move";
      rec["path"] = event.newNode.vpath;
      rec["from"] = event.oldNode.vpath;
      applyLocalMove(event.oldNode, event.newNode);
    } else if (hasOld && hasNew) {
      rec["kind"] = "edit";
      rec["path"] = event.newNode.vpath;
      applyLocalEdit(event.newNode);
    } else {
      throw std::runtime_error("an event without nodes");
    }
    rec["result"] = "applied";
  } catch (const RefusedPath& e) {
    rec["result"] = "refused";
    rec["error"] = e.what();
    problem = ::ProblemItemReason::UNSUPPORTED_NAME;
  } catch (const kiv::FSOperationException& e) {
    rec["result"] = "failed";
    rec["error"] = describe(e);
    problem = ::ProblemItemReason::UNKNOWN;
  } catch (const TTransportException&) {
    throw;  // the engine is gone: nothing to acknowledge to
  } catch (const fs::filesystem_error& e) {
    rec["result"] = "failed";
    rec["error"] = e.what();
    // A path longer than the cloud's folder can hold.
    problem = e.code() == std::errc::filename_too_long ? ::ProblemItemReason::UNSUPPORTED_NAME
                                                       : ::ProblemItemReason::UNKNOWN;
  } catch (const std::exception& e) {
    rec["result"] = "failed";
    rec["error"] = e.what();
    problem = ::ProblemItemReason::UNKNOWN;
  }
  record(rec);
  if (hasNew) {
    reportItemState(event.newNode, problem);
  }
  return true;
}

void CloudPeer::reportItemState(const kiv::NodeMetadata& node,
                                std::optional<::ProblemItemReason::type> problem) {
  // The engine hears of an item only when its state changes: a new problem, or the end of one.
  const bool had = problemItems_.count(node.inodeId) != 0;
  if (!problem && !had) {
    return;
  }
  json rec = {{"op", "itemState"}, {"path", node.vpath}, {"problem", problem ? *problem : 0}};
  try {
    if (problem) {
      engine().itemIconStatusChanged(node.vpath, ::SyncIconOverlay::Problem, *problem);
      problemItems_.insert(node.inodeId);
    } else {
      engine().itemIconStatusChanged(node.vpath, ::SyncIconOverlay::Synced, ::ProblemItemReason::NONE);
      problemItems_.erase(node.inodeId);
    }
  } catch (const kiv::FSOperationException& e) {
    rec["error"] = describe(e);  // gone from the engine meanwhile
  }
  record(rec);
}

std::string CloudPeer::pathOfEvent(const kiv::NodeMetadata& node) const {
  const auto path = cloudPathOfVpath(node.vpath);
  if (!path) {
    throw RefusedPath("the path " + json(node.vpath).dump() + " is not inside the cloud");
  }
  // The engine names items decomposed, whatever the cloud calls them.
  return cloudSpelling(*path);
}

std::string CloudPeer::cloudSpelling(const std::string& path) const {
  std::string spelled;
  fs::path folder = cloudRoot_;
  for (std::size_t at = 0; at < path.size();) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    std::string step = path.substr(at, slash - at);
    std::error_code ec;
    const bool plain = std::all_of(step.begin(), step.end(), [](char c) { return (c & 0x80) == 0; });
    if (!plain && fs::symlink_status(folder / step, ec).type() == fs::file_type::not_found) {
      const auto wanted = kiv::platform::text::toNFD(step);
      for (fs::directory_iterator it(folder, ec), end; wanted && !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (kiv::platform::text::toNFD(name) == wanted) {
          step = name;
          break;
        }
      }
    }
    spelled += (spelled.empty() ? "" : "/") + step;
    folder /= step;
    at = slash + 1;
  }
  return spelled;
}

fs::path CloudPeer::diskPathOfEvent(const std::string& path) {
  try {
    return onDisk(cloudRoot_, path);
  } catch (const std::runtime_error& e) {
    throw RefusedPath(e.what());
  }
}

void CloudPeer::uploadInto(int64_t inode, const fs::path& target, bool package) {
  const int64_t requestId = ++uploadRequests_;
  ListedTransfer listed(true, target.filename().string(), -1);
  engine().reportUploadStarting(requestId, inode);
  kiv::FileCopyResult copy;
  engine().copyFileToTempStorage(copy, inode, (stagingFolder_ / std::to_string(requestId)).string());
  std::error_code ignored;
  if (package) {
    // A package travels as its archive; the cloud keeps the folder it opens to.
    const fs::path opened = stagingFolder_ / (std::to_string(requestId) + ".package");
    fs::remove_all(opened, ignored);
    const PackageOutcome outcome = unzipArchive(copy.destSysPath, opened);
    fs::remove(copy.destSysPath, ignored);
    if (outcome.code != ::ZipUnzipErrorReason::NONE) {
      throw std::runtime_error("the package's archive does not open: " + outcome.error);
    }
    if (fs::symlink_status(target).type() != fs::file_type::not_found) {
      fs::remove_all(target);  // checked on the way by diskPathOfEvent, and remove_all follows no link
    }
    fs::rename(opened, target);
  } else {
    copyInto(copy.destSysPath, target);
    fs::remove(copy.destSysPath, ignored);
  }
  engine().reportUploadSucceeded(requestId, inode);
}

void CloudPeer::keepConflictCopy(const std::string& path) {
  const auto copyPath = conflictCopyPath(path, [&](const std::string& p) {
    return index_.byPath(p) != nullptr ||
           fs::symlink_status(cloudRoot_ / p).type() != fs::file_type::not_found;
  });
  const auto from = diskPathOfEvent(path);
  const auto to = diskPathOfEvent(copyPath);
  fs::rename(from, to);
  const auto item = scanOne(copyPath);
  Entry e;
  e.path = copyPath;
  e.folder = item && item->folder;
  e.package = item && item->package;
  e.checksum = item ? item->checksum : std::string();
  e.size = item ? item->size : 0;
  e.modified = item ? item->modified : nowSeconds();
  changeIndex([&](CloudIndex& index) {
    if (index.byPath(path) && index.byPath(path)->folder) {
      index.move(path, copyPath);  // a folder keeps its cloud id and those of its contents
    } else {
      index.put(e);
    }
  });
  record({{"op", "conflictCopy"}, {"path", path}, {"copy", copyPath}});
  announce(copyPath);
}

bool CloudPeer::changedOutside(const std::string& path) {
  const auto item = scanOne(path);
  if (!item) {
    return false;
  }
  const auto* e = index_.byPath(path);
  return !e || e->folder != item->folder || e->package != item->package ||
         (!item->folder && e->checksum != item->checksum);
}

void CloudPeer::writeFile(const std::string& path, const kiv::NodeMetadata& node) {
  const auto target = diskPathOfEvent(path);
  fs::create_directories(target.parent_path());
  diskPathOfEvent(path);  // the folders just made hold no links, but check the whole way again
  if (changedOutside(path)) {
    keepConflictCopy(path);
  }
  const bool package = node.type == ::ItemType::MAC_PACKAGE;
  uploadInto(node.inodeId, target, package);
  if (node.modifiedAtTimestamp > 0) {
    // The cloud's copy shows when the user last changed it, as the engine says.
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(node.modifiedAtTimestamp), 0}};
    ::utimensat(AT_FDCWD, target.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  const auto item = scanOne(path);
  Entry e;
  if (const auto* old = index_.byPath(path); old && !old->folder && old->package == package) {
    e = *old;
    e.version += 1;
  }
  e.path = path;
  e.folder = false;
  e.package = package;
  e.checksum = item ? item->checksum : std::string();
  e.size = item ? item->size : 0;
  e.modified = node.modifiedAtTimestamp != 0 ? node.modifiedAtTimestamp : nowSeconds();
  e.inode = node.inodeId;
  changeIndex([&](CloudIndex& index) { index.put(e); });
}

void CloudPeer::applyLocalCreate(const kiv::NodeMetadata& node) {
  const auto path = pathOfEvent(node);
  if (node.type != ::ItemType::FOLDER) {
    writeFile(path, node);
    return;
  }
  const auto target = diskPathOfEvent(path);
  if (fs::symlink_status(target).type() != fs::file_type::directory &&
      fs::exists(fs::symlink_status(target))) {
    keepConflictCopy(path);
  }
  fs::create_directories(target);
  Entry e;
  if (const auto* old = index_.byPath(path); old && old->folder) {
    e = *old;
  }
  e.path = path;
  e.folder = true;
  e.modified = node.modifiedAtTimestamp != 0 ? node.modifiedAtTimestamp : nowSeconds();
  e.inode = node.inodeId;
  changeIndex([&](CloudIndex& index) { index.put(e); });
}

void CloudPeer::applyLocalEdit(const kiv::NodeMetadata& node) {
  const auto path = pathOfEvent(node);
  if (node.type == ::ItemType::FOLDER) {
    return;  // nothing of a folder's own is kept in the cloud
  }
  writeFile(path, node);
}

void CloudPeer::applyLocalMove(const kiv::NodeMetadata& oldNode, const kiv::NodeMetadata& newNode) {
  const auto from = pathOfEvent(oldNode);
  const auto to = pathOfEvent(newNode);
  const auto source = diskPathOfEvent(from);
  const auto target = diskPathOfEvent(to);
  if (fs::symlink_status(source).type() == fs::file_type::not_found) {
    applyLocalCreate(newNode);  // the cloud lost it meanwhile: the engine's copy comes back
    return;
  }
  if (fs::symlink_status(target).type() != fs::file_type::not_found) {
    keepConflictCopy(to);
  }
  fs::create_directories(target.parent_path());
  diskPathOfEvent(to);
  fs::rename(source, target);
  changeIndex([&](CloudIndex& index) {
    if (!index.byPath(from)) {
      Entry e;
      e.path = from;
      e.folder = newNode.type == ::ItemType::FOLDER;
      e.package = newNode.type == ::ItemType::MAC_PACKAGE;
      index.put(e);
    }
    index.move(from, to);
    index.setInode(to, newNode.inodeId);
  });
  if (newNode.type != ::ItemType::FOLDER) {
    const auto item = scanOne(to);
    changeIndex([&](CloudIndex& index) {
      auto* e = index.byPath(to);
      if (item && e->checksum != item->checksum) {
        e->checksum = item->checksum;
        e->size = item->size;
      }
    });
  }
}

void CloudPeer::applyLocalDelete(const kiv::NodeMetadata& node) {
  const auto path = pathOfEvent(node);
  const auto target = diskPathOfEvent(path);
  fs::remove_all(target);
  changeIndex([&](CloudIndex& index) { index.remove(path); });
}

}  // namespace kiv::peers::cloud
