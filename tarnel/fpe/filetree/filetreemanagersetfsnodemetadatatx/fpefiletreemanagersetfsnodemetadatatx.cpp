/*
 * The setter is static, so the class named at the call decides whether the package mark changes;
 * the inherited setFileMetadata still uses the base version.
 */
#include "tarnel/fpe/filetree/filetreemanagersetfsnodemetadatatx/fpefiletreemanagersetfsnodemetadatatx.h"

#include "tarnel/model/filetree/fsnode/macfsfile.h"

namespace kiv {

void FpeFileTreeManagerSetFSNodeMetadataTx::setFileMetadataNoTx(const std::shared_ptr<MacFSFile>& file,
                                                                const NodeMetadata& metadata) {
  BaseFileTreeManagerSetFSNodeMetadataTx::setFileMetadataNoTx(file, metadata);
  file->setIsPackageNode(metadata.type == ItemType::MAC_PACKAGE);
}

}  // namespace kiv
