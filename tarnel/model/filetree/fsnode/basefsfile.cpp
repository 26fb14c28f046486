/*
 * Forwards construction to CoreFSFile, which also holds the marks this layer's accessors read and
 * write.
 */
#include "tarnel/model/filetree/fsnode/basefsfile.h"

namespace kiv {

BaseFSFile::BaseFSFile(const FSFolderPtr& parent, boost::filesystem::path name, InodeId inodeId)
    : CoreFSFile(parent, std::move(name), inodeId) {}

BaseFSFile::BaseFSFile() = default;

BaseFSFile::~BaseFSFile() = default;

}  // namespace kiv
