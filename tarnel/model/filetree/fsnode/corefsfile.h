// The file layer of the node classes: a file has one link, is never a folder, and keeps the
// modification time as of the last flush of its content to the database.
#pragma once

#include "tarnel/model/filetree/fsnode/macfsnode.h"

namespace kiv {

class CoreFSFile : public MacFSNode {
 public:
  CoreFSFile(const FSFolderPtr& parent, boost::filesystem::path name, InodeId inodeId);
  ~CoreFSFile() override;

  std::uint16_t getNumLinks() const override { return 1; }
  bool isFolder() const override { return false; }
  bool isFile() const override { return true; }

  FSTimePoint getModifiedAtTimestampAtFlush() const { return modifiedAtTimestampAtFlush_; }
  void setModifiedAtTimestampAtFlush(FSTimePoint time) { modifiedAtTimestampAtFlush_ = time; }

 protected:
  CoreFSFile();

  // The marks of the file classes above, which their accessors read and write. They are kept
  // here, ahead of the flush time, so that they take the bytes left free behind the node layer
  // instead of a word of their own at the end: one word per file of the drive.
  bool backgroundDownloadRequired_ = false;  // BaseFSFile
  bool conflictCopy_ = false;                // BaseFSFile
  bool isLastContentChangeRemote_ = true;    // MacFSFile
  bool markForOffline_ = false;              // MacFSFile

 private:
  FSTimePoint modifiedAtTimestampAtFlush_{};
};

}  // namespace kiv
