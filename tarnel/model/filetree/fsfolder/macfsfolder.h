// The folder node used everywhere in the engine.
#pragma once

#include "tarnel/model/filetree/fsfolder/basefsfolder.h"

namespace kiv {

class MacFSFolder : public BaseFSFolder {
 public:
  MacFSFolder(const FSFolderPtr& parent, boost::filesystem::path name, InodeId inodeId,
              FolderFetchState fetchState = FolderFetchState::NotFetched);
  ~MacFSFolder() override;
};

}  // namespace kiv
