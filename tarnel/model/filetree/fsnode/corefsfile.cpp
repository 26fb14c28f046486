/*
 * Hands construction to MacFSNode; the flush time starts at the epoch whichever constructor runs.
 */
#include "tarnel/model/filetree/fsnode/corefsfile.h"

namespace kiv {

CoreFSFile::CoreFSFile(const FSFolderPtr& parent, boost::filesystem::path name, InodeId inodeId)
    : MacFSNode(parent, std::move(name), inodeId, true) {}

CoreFSFile::CoreFSFile() = default;

CoreFSFile::~CoreFSFile() = default;

}  // namespace kiv
