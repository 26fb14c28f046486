/*
 * Lets the caller's callback build a node's record, then fills in ownership, flags and permission
 * bits from the node itself. Before that, the lookup refreshes the node's last-used time, unless
 * the process name is in a fixed set.
 */
#include "tarnel/fpe/manager/localdatamanager/fpe/maclocaldatamanagerutils.h"

#include "tarnel/fpe/manager/lastusedtimehandler.h"
#include "tarnel/fpe/process/baseprocessmanager.h"
#include "tarnel/model/filetree/fsnode/macfsnode.h"

namespace kiv {

namespace {

// System processes that look at every item: their lookups say nothing about the user's use.
const ProcessNameSet& processesNotUpdatingLUT() {
  static const ProcessNameSet names{"fseventsd", "tarnel", "filecoordinationd"};
  return names;
}

}  // namespace

MacLocalDataManagerUtils::MacLocalDataManagerUtils(FileTreeManager& /*fileTreeManager*/,
                                                   FpeFleSender& /*fleSender*/, FpeDatabase& /*database*/,
                                                   FpeDataModificationHandler& /*dataModificationHandler*/,
                                                   LastUsedTimeHandler& lastUsedTimeHandler)
    : lastUsedTimeHandler_(lastUsedTimeHandler) {}

bool MacLocalDataManagerUtils::isProcessNotUpdatingLastUsedTime(const std::string& processName) {
  return processesNotUpdatingLUT().contains(processName);
}

std::shared_ptr<MacNodeInfo> MacLocalDataManagerUtils::getNodeInfoPtr(
    const FSNodePtr& node, const std::string& processName,
    const std::function<MacNodeInfo(std::shared_ptr<const MacFSNode>)>& getNodeInfo) {
  if (!node) {
    return nullptr;
  }
  if (!isProcessNotUpdatingLastUsedTime(processName)) {
    lastUsedTimeHandler_.updateLastUsedTime(*node);
  }
  // An empty callback throws std::bad_function_call here, after the last-used time may already
  // have been updated.
  auto info = std::make_shared<MacNodeInfo>(getNodeInfo(node));
  // These four come from the node and replace whatever the callback put there; the other members
  // stay as the callback left them.
  info->uid = node->getUid();
  info->gid = node->getGid();
  info->flags = node->getFlags();
  info->permissionBits = node->getPermissions().getBits();
  return info;
}

}  // namespace kiv
