/*
 * Adds the package root and sync anchor to the base record and settles the type of a folder. The
 * base folder builder calls back into getNodeMetadataFromFsNode here, so folders get both fields
 * too.
 */
#include "tarnel/filesystem/filelevelevent/macflefactory.h"

#include <utility>

#include "nodemetadata_types.h"
#include "tarnel/filesystem/filetree/fsfolder/macfsfolder.h"

namespace kiv {

MacFleFactory::MacFleFactory(FpeCache& cache, std::shared_ptr<MacCounterMaintainer> counterMaintainer)
    : BaseFleFactory(cache, std::move(counterMaintainer)) {}

NodeMetadata MacFleFactory::getNodeMetadataFromFsNode(const MacFSNode& node) {
  NodeMetadata metadata = BaseFleFactory::getNodeMetadataFromFsNode(node);
  metadata.__set_packageRoot(node.getLegacyPackageRoot().toIpc());
  metadata.__set_syncAnchor(static_cast<std::int64_t>(node.getSyncAnchor()));
  return metadata;
}

NodeMetadata MacFleFactory::getNodeMetadataFromFsFolder(const MacFSFolder& folder) {
  NodeMetadata metadata = BaseFleFactory::getNodeMetadataFromFsFolder(folder);
  // Must follow the base builder, which sets FOLDER on every folder and would overwrite the
  // package type.
  metadata.type = folder.getIsLegacyPackageRoot() ? ItemType::LEGACY_FUSE_PACKAGE : ItemType::FOLDER;
  return metadata;
}

}  // namespace kiv
