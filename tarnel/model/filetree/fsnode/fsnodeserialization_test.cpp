/*
 * Pins the Boost archive form of file and folder nodes byte by byte. NodeFields supplies one set
 * of attribute values, which applyFields puts on a live node, the archive builders spell out as
 * expected bytes, and expectFields compares with a node that was read back. Checking both writing
 * and reading against hand-built bytes means that a change made to both sides at once still shows
 * up. The tests also cover older class versions, class versions above the supported ones and a
 * truncated archive.
 */
#include "tarnel/model/filetree/fsnode/fsnodeserialization.h"

#include <gtest/gtest.h>

#include <boost/archive/archive_exception.hpp>

#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/runtime/serialization.h"
#include "tarnel/runtime/serializationtesting.h"

namespace kiv {
namespace {

using util::serialization::test::ArchiveBytes;
namespace archives = util::serialization;

FSTimePoint at(std::int64_t seconds) {
  return FSTimePoint(std::chrono::seconds(seconds));
}

// The archived attributes of a node, as the hand-built archives below spell them.
struct NodeFields {
  // 0x1A4 is 0644 in octal. It includes group and other read bits, for which FSPermissions has no
  // named mask, so the tests also see that the whole word survives.
  std::uint16_t permissions = 0x1A4;
  std::string name = "Report.pdf";
  std::uint64_t inode = 1234;
  std::string reserved;
  std::int64_t created = 1600000000;
  std::int64_t modified = 1600000100;
  std::int64_t accessed = 1600000200;
  std::uint32_t uid = 501;
  std::uint32_t gid = 20;
  XattrMap xattrs;
  std::uint32_t flags = 0x8000;
};

// The name and the inode are not set here; the caller must have passed the same ones to the node's
// constructor.
template <class Node>
void applyFields(Node& node, const NodeFields& fields) {
  node.setPermissions(FSPermissions(fields.permissions));
  node.setCreatedAtTimestamp(at(fields.created));
  node.setModifiedAtTimestamp(at(fields.modified));
  node.setAccessedAtTimestamp(at(fields.accessed));
  node.setUid(fields.uid);
  node.setGid(fields.gid);
  node.setXattrs(fields.xattrs);
  node.setFlags(fields.flags);
}

// Pass withFlags as false for archives of MacFSNode version 0, which carry no flags word; the
// caller then checks the flags itself.
void expectFields(const MacFSNode& node, const NodeFields& fields, bool withFlags = true) {
  EXPECT_EQ(node.getPermissions().getBits(), fields.permissions);
  EXPECT_EQ(node.getName(), fields.name);
  EXPECT_EQ(node.getInodeId(), InodeId(fields.inode));
  EXPECT_EQ(node.getCreatedAtTimestamp(), at(fields.created));
  EXPECT_EQ(node.getModifiedAtTimestamp(), at(fields.modified));
  EXPECT_EQ(node.getAccessedAtTimestamp(), at(fields.accessed));
  EXPECT_EQ(node.getUid(), fields.uid);
  EXPECT_EQ(node.getGid(), fields.gid);
  EXPECT_EQ(node.getXattrs(), fields.xattrs);
  if (withFlags) {
    EXPECT_EQ(node.getFlags(), fields.flags);
  }
}

// The MacFSNode object of an archive (its class information included, as the first node
// object of the archive) in the given class version.
ArchiveBytes& macFSNode(ArchiveBytes& bytes, const NodeFields& f, std::uint32_t version) {
  bytes.classInfo(version)
      .classInfo(0)  // BaseFSNode
      .classInfo(0)  // FSPermissions
      .u16(f.permissions)
      .classInfo(1)  // boost::filesystem::path
      .str(f.name)
      .u64(f.inode)
      .str(f.reserved)
      .u64(f.created)
      .u64(f.modified)
      .u64(f.accessed)
      .u32(f.uid)
      .u32(f.gid)
      .classInfo(0)  // the xattr map
      .collection(f.xattrs.size());
  // The pair type's class information goes out once, ahead of the first pair. An empty map
  // therefore ends after its collection header, while the two entries of kXattrs give one class
  // information followed by name, value, name, value.
  bool first = true;
  for (const auto& [name, value] : f.xattrs) {
    if (first) {
      bytes.classInfo(0);  // its pairs
      first = false;
    }
    bytes.str(name).str(value);
  }
  // The flags word comes last in the node object, so version 0 differs only by the version number
  // and by ending earlier.
  if (version >= 1) {
    bytes.u32(f.flags);
  }
  return bytes;
}

std::string fileArchive(const NodeFields& f, std::uint32_t nodeVersion, bool conflictCopy) {
  ArchiveBytes bytes;
  bytes.header().classInfo(0);  // MacFSFile
  macFSNode(bytes, f, nodeVersion).boolean(conflictCopy);
  return bytes.bytes();
}

std::string nodeArchive(const NodeFields& f, std::uint32_t nodeVersion) {
  ArchiveBytes bytes;
  bytes.header();
  return macFSNode(bytes, f, nodeVersion).bytes();
}

std::string folderArchive(const NodeFields& f, std::uint32_t folderVersion, std::int32_t stateOrFlag) {
  ArchiveBytes bytes;
  bytes.header().classInfo(folderVersion);  // BaseFSFolder
  // The node part stays at version 1 whatever the folder version, so folderVersion alone decides
  // how the last field is spelled: a 32-bit state from version 1 on, a boolean before.
  macFSNode(bytes, f, 1);
  if (folderVersion >= 1) {
    bytes.i32(stateOrFlag);
  } else {
    bytes.boolean(stateOrFlag != 0);
  }
  return bytes.bytes();
}

// The explicit length of 10 keeps the two NUL bytes after the eight letters. A plain literal would
// end at the first NUL, and the tests would no longer show that values may be binary.
const XattrMap kXattrs{{"com.apple.FinderInfo", std::string("TEXTttxt\0\0", 10)}, {"user.tag", "red"}};

TEST(NodeArchive, FilesAndFoldersRoundTripInThePinnedLayout) {
  for (const XattrMap& xattrs : {XattrMap(), kXattrs}) {
    SCOPED_TRACE(xattrs.size());
    NodeFields fields;
    fields.xattrs = xattrs;

    MacFSFile file(FSFolderPtr(), fields.name, InodeId(fields.inode));
    applyFields(file, fields);
    file.setConflictCopy(true);
    const std::string fileBytes = archives::serialize(file);
    EXPECT_EQ(fileBytes, fileArchive(fields, 1, true));
    auto readFile = archives::deserialize_shared<MacFSFile>(fileBytes);
    expectFields(*readFile, fields);
    EXPECT_TRUE(readFile->isConflictCopy());

    MacFSFolder folder(FSFolderPtr(), fields.name, InodeId(fields.inode), FolderFetchState::Prefetched);
    applyFields(folder, fields);
    // Folders are archived as BaseFSFolder, the type they are read back as, so the cast is needed
    // to get the layout that folderArchive spells. Prefetched is stored as 4.
    const std::string folderBytes = archives::serialize(static_cast<const BaseFSFolder&>(folder));
    EXPECT_EQ(folderBytes, folderArchive(fields, 1, 4));
    auto readFolder = archives::deserialize_shared<BaseFSFolder>(folderBytes);
    expectFields(*readFolder, fields);
    EXPECT_EQ(readFolder->getFetchState(), FolderFetchState::Prefetched);
  }
}

TEST(NodeArchive, OnlyTheArchivedAttributesComeBack) {
  MacFSFile file(FSFolderPtr(), "a", InodeId(9));
  // These setters move the attributes away from their defaults. None of them is in the archive, so
  // the copy read back shows the values of a newly made file; changing such a default also changes
  // what reading an archive gives.
  file.setSyncAnchor(7);
  file.setMarkForOffline(true);
  file.setIsLastContentChangeRemote(false);
  file.setIsPackageNode(true);
  file.setLegacyPackageRoot(InodeId(9));
  file.markAsDeleted("/x/a");
  auto read = archives::deserialize_shared<MacFSFile>(archives::serialize(file));
  EXPECT_EQ(read->getSyncAnchor(), 0u);
  EXPECT_FALSE(read->getMarkForOffline());
  EXPECT_TRUE(read->getIsLastContentChangeRemote());
  EXPECT_FALSE(read->getIsPackageNode());
  EXPECT_EQ(read->getLegacyPackageRoot(), InodeId());
  EXPECT_FALSE(read->isDeleted());
  EXPECT_TRUE(read->getIsExtensionHidden());
}

TEST(NodeArchive, RootWithEmptyNameRoundTrips) {
  NodeFields fields;
  fields.name = "";
  fields.inode = 2;
  ArchiveBytes expected;
  const std::string bytes = folderArchive(fields, 1, 1);
  auto root = archives::deserialize_shared<BaseFSFolder>(bytes);
  EXPECT_TRUE(root->getName().empty());
  EXPECT_TRUE(root->isRootFolder());
  EXPECT_EQ(archives::serialize(static_cast<const BaseFSFolder&>(*root)), bytes);
}

TEST(NodeArchive, OldLayoutsRead) {
  NodeFields fields;
  fields.xattrs = kXattrs;
  fields.reserved = "written by an older build";

  // A file row of schema 1 to 3: a MacFSNode archive, read into the node part of a new file.
  // Without the flags word (class version 0) the file keeps the flags it had.
  for (std::uint32_t version : {0u, 1u}) {
    MacFSFile file;
    // 0x20 differs from both the default 0 and the archived 0x8000, so the check below can tell a
    // kept word from a reset or an overwritten one.
    file.setFlags(0x20);
    archives::deserialize(nodeArchive(fields, version), static_cast<MacFSNode&>(file));
    expectFields(file, fields, version >= 1);
    EXPECT_EQ(file.getFlags(), version >= 1 ? fields.flags : 0x20u) << version;
  }

  // A file row of schema 4 to 6 whose node part was written at MacFSNode version 0.
  auto file = archives::deserialize_shared<MacFSFile>(fileArchive(fields, 0, false));
  expectFields(*file, fields, false);
  // Here the reader makes the file itself, so the missing flags word leaves the 0 a new node
  // starts with.
  EXPECT_EQ(file->getFlags(), 0u);

  // Folder rows: version 0 had a fetched flag, version 1 keeps the state's low byte.
  const struct {
    std::uint32_t folderVersion;
    std::int32_t stored;
    FolderFetchState state;
  } folders[] = {
      {0, 0, FolderFetchState::NotFetched}, {0, 1, FolderFetchState::Fetched},
      {1, 4, FolderFetchState::Prefetched}, {1, 2, FolderFetchState::Detached},
      {1, 0x103, FolderFetchState::Pruned},
  };
  // The row with 0x103 shows the low byte at work: 0x103 & 0xFF is 3, which is Pruned, and the
  // upper bytes are dropped.
  for (const auto& c : folders) {
    auto folder =
        archives::deserialize_shared<BaseFSFolder>(folderArchive(fields, c.folderVersion, c.stored));
    EXPECT_EQ(folder->getFetchState(), c.state) << c.folderVersion << " " << c.stored;
    expectFields(*folder, fields);
  }
}

TEST(NodeArchive, WritersOfOldLayoutsMatchTheirPinnedBytes) {
  NodeFields fields;
  fields.xattrs = kXattrs;
  fields.reserved = "legacy";
  MacFSFile file(FSFolderPtr(), fields.name, InodeId(fields.inode));
  applyFields(file, fields);
  MacFSFolder folder(FSFolderPtr(), fields.name, InodeId(fields.inode), FolderFetchState::Fetched);
  applyFields(folder, fields);

  nodearchive::NodeArchiveLayout layout;
  layout.reserved = fields.reserved;
  EXPECT_EQ(nodearchive::writeMacFSNodeArchive(file, layout), nodeArchive(fields, 1));
  EXPECT_EQ(nodearchive::writeMacFSFileArchive(file, layout), fileArchive(fields, 1, false));
  EXPECT_EQ(nodearchive::writeBaseFSFolderArchive(folder, layout), folderArchive(fields, 1, 1));
  layout.macFSNodeVersion = 0;
  EXPECT_EQ(nodearchive::writeMacFSNodeArchive(file, layout), nodeArchive(fields, 0));
  EXPECT_EQ(nodearchive::writeMacFSFileArchive(file, layout), fileArchive(fields, 0, false));

  // This build's layout, written by the class's own routine and by the stand-in alike.
  EXPECT_EQ(nodearchive::writeMacFSFileArchive(file), archives::serialize(file));
  EXPECT_EQ(nodearchive::writeBaseFSFolderArchive(folder),
            archives::serialize(static_cast<const BaseFSFolder&>(folder)));

  nodearchive::NodeArchiveLayout folderV0;
  folderV0.folderVersion = 0;
  // folderV0 keeps its reserved text at the default, so the expected bytes need it empty too.
  fields.reserved.clear();
  ArchiveBytes expected;
  expected.header().classInfo(0);
  // Only the folder version is old: the node part still carries its flags word, and Fetched is
  // written as a true boolean.
  macFSNode(expected, fields, 1).boolean(true);
  EXPECT_EQ(nodearchive::writeBaseFSFolderArchive(folder, folderV0), expected.bytes());
}

TEST(NodeArchive, NewerClassVersionsAndDamagedArchivesAreRefused) {
  NodeFields fields;
  const struct {
    const char* what;
    std::string archive;
    bool folder;
  } newer[] = {
      {"MacFSNode version 2", fileArchive(fields, 2, false), false},
      {"BaseFSFolder version 2", folderArchive(fields, 2, 1), true},
  };
  for (const auto& c : newer) {
    // EXPECT_THROW would check the exception type only, and a truncated archive throws the same
    // type. Catching it here lets the test compare the code, so a refusal for the version is not
    // confused with another failure.
    try {
      if (c.folder) {
        archives::deserialize_shared<BaseFSFolder>(c.archive);
      } else {
        archives::deserialize_shared<MacFSFile>(c.archive);
      }
      ADD_FAILURE() << c.what << " is newer than this build";
    } catch (const boost::archive::archive_exception& e) {
      EXPECT_EQ(e.code, boost::archive::archive_exception::unsupported_class_version) << c.what;
    }
  }
  const std::string valid = fileArchive(fields, 1, false);
  // The flags word and the conflict mark end the archive, so with five bytes gone the start still
  // reads normally and the failure comes only when the input runs out.
  EXPECT_THROW(archives::deserialize_shared<MacFSFile>(valid.substr(0, valid.size() - 5)),
               boost::archive::archive_exception);
}

}  // namespace
}  // namespace kiv
