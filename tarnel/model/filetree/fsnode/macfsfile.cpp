#include "tarnel/model/filetree/fsnode/macfsfile.h"

namespace kiv {

// Every file of the drive is one of these, made with its shared pointer's control block: at most
// 152 bytes keep the pair in malloc's 176-byte chunks. The layout of the node classes is what
// holds it there (see CoreFSFile).
#if defined(__x86_64__) && defined(__GLIBCXX__)
static_assert(sizeof(MacFSFile) <= 152, "a file node has outgrown its allocation size");
#endif

MacFSFile::MacFSFile(const FSFolderPtr& parent, boost::filesystem::path name, InodeId inodeId)
    : BaseFSFile(parent, std::move(name), inodeId) {}

MacFSFile::MacFSFile() = default;

MacFSFile::~MacFSFile() = default;

}  // namespace kiv
