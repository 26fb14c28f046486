#include "tarnel/database/migrations/oldarchives.h"

#include "tarnel/database/databaseexception.h"
#include "tarnel/filesystem/filetree/fsfolder/basefsfolder.h"
#include "tarnel/filesystem/filetree/fsnode/fsnodeserialization.h"
#include "tarnel/filesystem/filetree/fsnode/macfsfile.h"
#include "tarnel/util/serialization.h"

namespace kiv::oldarchives {

namespace {

template <class Node>
void copyNodeValues(const Node& node, OldNodeValues& values) {
  values.permissionBits = node.getPermissions().getBits();
  values.name = node.getName().string();
  values.createdAtTimestamp =
      static_cast<std::uint64_t>(node.getCreatedAtTimestamp().time_since_epoch().count());
  values.modifiedAtTimestamp =
      static_cast<std::uint64_t>(node.getModifiedAtTimestamp().time_since_epoch().count());
  values.accessedAtTimestamp =
      static_cast<std::uint64_t>(node.getAccessedAtTimestamp().time_since_epoch().count());
  values.uid = node.getUid();
  values.gid = node.getGid();
  values.xattrs = node.getXattrs();
}

}  // namespace

OldNodeValues readNode(const std::string& archive, bool isFile) {
  OldNodeValues values;
  if (isFile) {
    auto file = util::serialization::deserialize_shared<MacFSFile>(archive);
    copyNodeValues(*file, values);
    values.conflictCopy = file->isConflictCopy();
  } else {
    auto folder = util::serialization::deserialize_shared<BaseFSFolder>(archive);
    copyNodeValues(*folder, values);
    values.folderFetchState = static_cast<std::int32_t>(folder->getFetchState());
  }
  return values;
}

std::string rewriteNodeAsFile(const std::string& nodeArchive) {
  MacFSFile file;
  util::serialization::deserialize(nodeArchive, static_cast<MacFSNode&>(file));
  return nodearchive::writeMacFSFileArchive(file);
}

OldCacheRecordValues readCacheRecord(const std::string& /*archive*/, std::uint64_t /*inodeId*/) {
  KIV_THROW(
      MigrationException() << exceptionExceptionMessage("Cache-record archives cannot be read by this build")
                           << exceptionDBVersion(7));
}

}  // namespace kiv::oldarchives
