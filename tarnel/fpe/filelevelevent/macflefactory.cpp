/*
 * Turns file-tree nodes into NodeMetadata records, adding the legacy package root and sync anchor
 * for nodes and choosing the item type for folders. The two getters start a fresh record and pass
 * it to the matching builder without siblings; a caller that has a FleSiblings uses the builders
 * directly. Everything but the constructor is static, so building a record needs no factory
 * instance.
 */
#include "tarnel/fpe/filelevelevent/macflefactory.h"

#include <utility>

#include "nodemetadata_types.h"
#include "tarnel/fpe/filelevelevent/flenodeidentity.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"

namespace kiv {

MacFleFactory::MacFleFactory(FpeCache& cache, std::shared_ptr<MacCounterMaintainer> counterMaintainer)
    : BaseFleFactory(cache, std::move(counterMaintainer)) {}

NodeMetadata MacFleFactory::getNodeMetadataFromFsNode(const MacFSNode& node) {
  NodeMetadata metadata;
  buildNodeMetadataFromFsNode(metadata, node, nullptr);
  return metadata;
}

NodeMetadata MacFleFactory::getNodeMetadataFromFsFolder(const MacFSFolder& folder) {
  NodeMetadata metadata;
  buildNodeMetadataFromFsFolder(metadata, folder, nullptr);
  return metadata;
}

void MacFleFactory::buildNodeMetadataFromFsNode(NodeMetadata& metadata, const MacFSNode& node,
                                                const FleSiblings* siblings) {
  metadata.type = ItemType::FILE;
  fillFleNodeIdentity(metadata, node, siblings);
  metadata.__set_packageRoot(node.getLegacyPackageRoot().toIpc());
  metadata.__set_syncAnchor(static_cast<std::int64_t>(node.getSyncAnchor()));
}

void MacFleFactory::buildNodeMetadataFromFsFolder(NodeMetadata& metadata, const MacFSFolder& folder,
                                                  const FleSiblings* siblings) {
  // The base fills the record first; the type is assigned after it, so this choice replaces
  // whatever type the base has set.
  BaseFleFactory::buildNodeMetadataFromFsFolder(metadata, folder, siblings);
  metadata.type = folder.getIsLegacyPackageRoot() ? ItemType::LEGACY_FUSE_PACKAGE : ItemType::FOLDER;
}

}  // namespace kiv
