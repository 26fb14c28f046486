// Builds the node-information record of a lookup and counts the lookup as a use of the item,
// unless a system process that looks at every item made it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "tarnel/fpe/manager/localdatamanager/macnodeinfo.h"
#include "tarnel/model/filetree/fsnode/fsnodeptr.h"

namespace kiv {

class FileTreeManager;
class FpeDataModificationHandler;
class FpeDatabase;
class FpeFleSender;
class LastUsedTimeHandler;

// The caller holds the engine-wide mutex. Every reference must outlive the object. Only the
// last-used-time handler is kept: a lookup's record needs nothing else of the others, which the
// managers that build one hand over alike.
class MacLocalDataManagerUtils {
 public:
  MacLocalDataManagerUtils(FileTreeManager& fileTreeManager, FpeFleSender& fleSender, FpeDatabase& database,
                           FpeDataModificationHandler& dataModificationHandler,
                           LastUsedTimeHandler& lastUsedTimeHandler);

  // Null for a null node, with nothing else done.
  std::shared_ptr<MacNodeInfo> getNodeInfoPtr(
      const FSNodePtr& node, const std::string& processName,
      const std::function<MacNodeInfo(std::shared_ptr<const MacFSNode>)>& getNodeInfo);

  // Whether a lookup by that process (compared without regard to case) leaves the item's
  // last-used time alone.
  static bool isProcessNotUpdatingLastUsedTime(const std::string& processName);

 private:
  LastUsedTimeHandler& lastUsedTimeHandler_;
};

}  // namespace kiv
