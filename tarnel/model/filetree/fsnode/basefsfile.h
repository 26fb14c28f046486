// The file node's background-download and conflict-copy marks, and the archive routine that
// every file node uses.
#pragma once

#include "tarnel/model/filetree/fsnode/corefsfile.h"

namespace kiv {

class BaseFSFile : public CoreFSFile {
 public:
  BaseFSFile(const FSFolderPtr& parent, boost::filesystem::path name, InodeId inodeId);
  ~BaseFSFile() override;

  bool isBackgroundDownloadRequired() const { return backgroundDownloadRequired_; }
  void setBackgroundDownloadRequired(bool value) { backgroundDownloadRequired_ = value; }
  bool isConflictCopy() const { return conflictCopy_; }
  void setConflictCopy(bool value) { conflictCopy_ = value; }

 protected:
  BaseFSFile();

  // Archives of MacFSFile use this routine; the file layers do not appear as classes in them.
  friend class boost::serialization::access;
  template <class Archive>
  void serialize(Archive& archive, unsigned int version);
};

}  // namespace kiv
