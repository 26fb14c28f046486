/*
 * Builds file nodes by passing parent, name and inode on to BaseFSFile; the default constructor
 * passes nothing.
 */
#include "tarnel/filesystem/filetree/fsnode/macfsfile.h"

namespace kiv {

MacFSFile::MacFSFile(const FSFolderPtr& parent, boost::filesystem::path name, InodeId inodeId)
    : BaseFSFile(parent, std::move(name), inodeId) {}

MacFSFile::MacFSFile() = default;

MacFSFile::~MacFSFile() = default;

}  // namespace kiv
