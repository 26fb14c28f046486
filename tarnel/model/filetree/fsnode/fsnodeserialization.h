// Archive form of whole nodes, which databases of schema versions 1 to 6 kept per row: the
// path's form and writers of the old layouts. With util::serialization, MacFSFile and
// BaseFSFolder archives are read and written like any other value; only the early schema
// migrations (and the fixtures that build old databases for them) use this form.
#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/serialization/version.hpp>
#include <string>

namespace kiv {
class MacFSNode;
class MacFSFile;
class BaseFSFolder;
}  // namespace kiv

namespace boost::serialization {

// The path's native string; versions 0 and 1 read alike.
template <class Archive>
void serialize(Archive& archive, boost::filesystem::path& path, unsigned int version);

}  // namespace boost::serialization

BOOST_CLASS_VERSION(boost::filesystem::path, 1)

namespace kiv::nodearchive {

// The class versions and the skipped string an archive was written with. The defaults are
// this build's layout.
struct NodeArchiveLayout {
  unsigned int macFSNodeVersion = 1;  // 0: without the BSD flags word
  unsigned int folderVersion = 1;     // 0: a fetched flag instead of the fetch state
  std::string reserved;               // the string that readers of BaseFSNode skip
};

// A top-level MacFSNode archive (the file rows of schema versions 1 to 3).
std::string writeMacFSNodeArchive(const MacFSNode& node, const NodeArchiveLayout& layout = {});
// A top-level MacFSFile archive (the file rows of schema versions 4 to 6).
std::string writeMacFSFileArchive(const MacFSFile& file, const NodeArchiveLayout& layout = {});
// A top-level BaseFSFolder archive (the folder rows of schema versions 1 to 6).
std::string writeBaseFSFolderArchive(const BaseFSFolder& folder, const NodeArchiveLayout& layout = {});

}  // namespace kiv::nodearchive
