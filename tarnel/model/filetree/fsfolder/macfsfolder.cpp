/*
 * Passes the construction arguments on to BaseFSFolder, moving the name, and adds no state of its
 * own.
 */
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"

namespace kiv {

MacFSFolder::MacFSFolder(const FSFolderPtr& parent, boost::filesystem::path name, InodeId inodeId,
                         FolderFetchState fetchState)
    : BaseFSFolder(parent, std::move(name), inodeId, fetchState) {}

MacFSFolder::~MacFSFolder() = default;

}  // namespace kiv
