// The concrete file node (files and file packages) of the drive's tree.
#pragma once

#include "tarnel/model/filetree/fsnode/basefsfile.h"

namespace kiv {

class MacFSFile : public BaseFSFile {
 public:
  MacFSFile(const FSFolderPtr& parent, boost::filesystem::path name, InodeId inodeId);
  // Only for receiving an archive.
  MacFSFile();
  ~MacFSFile() override;

  bool getIsLastContentChangeRemote() const { return isLastContentChangeRemote_; }
  void setIsLastContentChangeRemote(bool value) { isLastContentChangeRemote_ = value; }
  bool getMarkForOffline() const { return markForOffline_; }
  void setMarkForOffline(bool value) { markForOffline_ = value; }
};

}  // namespace kiv
