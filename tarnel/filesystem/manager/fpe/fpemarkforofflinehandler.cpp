/*
 * Walks a node and its subtree, setting the mark in memory and writing the row of each file or
 * folder as it goes. The earlier marks are gathered in `results`, which the recursive calls share.
 */
#include "tarnel/filesystem/manager/fpe/fpemarkforofflinehandler.h"

#include "shared/logging/log.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/filesystem/filetree/fsfolder/macfsfolder.h"
#include "tarnel/filesystem/filetree/fsnode/macfsfile.h"
#include "tarnel/filesystem/syncablenames.h"
#include "tarnel/filesystem/filetree/fsnode/fmtnode.h"

namespace kiv {

void FpeMarkForOfflineHandler::markForOfflineImpl(MacFSNode& node, bool mark,
                                                  std::vector<MarkForOfflineResult>& results) {
  KIV_LOG_INFO << fmt::log(node) << ", state: " << (mark ? "MFO" : "non-MFO");
  if (auto* file = dynamic_cast<MacFSFile*>(&node)) {
    // Online documents have no local contents to keep.
    if (isOnlineFile(file->getName())) {
      return;
    }
    // The old mark must be read before the setter below overwrites it.
    results.push_back({file, file->getMarkForOffline()});
    file->setMarkForOffline(mark);
    database_.update(*file, nullptr);
    return;
  }
  auto* folder = dynamic_cast<MacFSFolder*>(&node);
  // A node that is neither a file nor a folder is left unmarked and unrecorded.
  if (!folder) {
    return;
  }
  results.push_back({folder, folder->getMarkForOffline()});
  folder->setMarkForOffline(mark);
  database_.update(*folder, nullptr);
  for (const FSNodePtr& child : folder->getChildrenNodes()) {
    markForOfflineImpl(*child, mark, results);
  }
}

}  // namespace kiv
