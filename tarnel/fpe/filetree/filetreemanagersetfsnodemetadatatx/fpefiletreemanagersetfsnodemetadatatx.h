// The File Provider form of the node-metadata change record: its static file setter also takes
// the package mark from the record's item type.
#pragma once

#include "tarnel/fpe/filetree/filetreemanagersetfsnodemetadatatx/basefiletreemanagersetfsnodemetadatatx.h"

namespace kiv {

class FpeFileTreeManagerSetFSNodeMetadataTx : public BaseFileTreeManagerSetFSNodeMetadataTx {
 public:
  // The base's setter, then the package mark: set exactly when the record's type is MAC_PACKAGE.
  static void setFileMetadataNoTx(const std::shared_ptr<MacFSFile>& file, const NodeMetadata& metadata);
};

}  // namespace kiv
