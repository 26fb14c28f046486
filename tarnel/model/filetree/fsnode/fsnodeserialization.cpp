/*
 * Turns nodes into Boost binary archives and back, in two ways that must agree byte for byte. The
 * serialize members of the node classes read both known layouts and write the current one, each
 * layer archiving its base first and then its own fields. The form templates only write: they
 * borrow a node, read it through its accessors and emit the layout of the versions given as
 * template arguments. The write functions at the end check the requested versions and pick the
 * matching form. A field added, dropped or moved in one way has to change in the other too.
 */
#include "tarnel/model/filetree/fsnode/fsnodeserialization.h"

#include <boost/archive/binary_iarchive.hpp>
#include <boost/archive/binary_oarchive.hpp>
#include <boost/serialization/base_object.hpp>
#include <boost/serialization/split_free.hpp>
#include <boost/serialization/split_member.hpp>
#include <cstdint>
#include <stdexcept>

#include "tarnel/model/filetree/fsfolder/basefsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/runtime/serialization.h"

namespace boost::serialization {

template <class Archive>
void save(Archive& archive, const boost::filesystem::path& path, unsigned int) {
  const std::string text = path.native();
  archive << text;
}

template <class Archive>
void load(Archive& archive, boost::filesystem::path& path, unsigned int version) {
  kiv::util::serialization::requireKnownClassVersion<boost::filesystem::path>(version);
  std::string text;
  archive >> text;
  path = text;
}

template <class Archive>
void serialize(Archive& archive, boost::filesystem::path& path, unsigned int version) {
  split_free(archive, path, version);
}

// The header only declares the template, so other sources link against these two instantiations;
// another archive type needs its own line here.
template void serialize(boost::archive::binary_oarchive&, boost::filesystem::path&, unsigned int);
template void serialize(boost::archive::binary_iarchive&, boost::filesystem::path&, unsigned int);

}  // namespace boost::serialization

namespace kiv {
namespace {

// Times are archived as unsigned 64-bit counts of seconds since the epoch.
std::uint64_t toArchiveTime(FSTimePoint time) {
  // A time before the epoch wraps and comes back intact: -1 second is stored as
  // 18446744073709551615, which the signed cast in fromArchiveTime turns into -1 again.
  return static_cast<std::uint64_t>(time.time_since_epoch().count());
}

FSTimePoint fromArchiveTime(std::uint64_t seconds) {
  return FSTimePoint(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
}

}  // namespace

// Every load routine refuses class versions newer than this build's.
template <class Archive>
void FSPermissions::serialize(Archive& archive, unsigned int version) {
  util::serialization::requireKnownClassVersion<FSPermissions>(version);
  archive& bits_;
}

// Parent link and deletion mark are not archived, so whoever loads a node has to attach it to its
// folder.
template <class Archive>
void BaseFSNode::save(Archive& archive, unsigned int) const {
  const std::uint64_t inodeId = inodeId_.get();
  const std::string reserved;
  const std::uint64_t created = toArchiveTime(createdAtTimestamp_);
  const std::uint64_t modified = toArchiveTime(modifiedAtTimestamp_);
  const std::uint64_t accessed = toArchiveTime(accessedAtTimestamp_);
  // Archived as a path, not as plain text, because a path brings its own class version into the
  // bytes and a string does not.
  const boost::filesystem::path name = getName();
  archive << permissions_ << name << inodeId << reserved << created << modified << accessed;
}

// The reserved string is read and dropped whatever it holds.
template <class Archive>
void BaseFSNode::load(Archive& archive, unsigned int version) {
  util::serialization::requireKnownClassVersion<BaseFSNode>(version);
  // Everything but the permissions is read into locals first, so an archive that ends early leaves
  // the node's name, inode and times as they were.
  std::uint64_t inodeId = 0;
  std::string reserved;
  std::uint64_t created = 0;
  std::uint64_t modified = 0;
  std::uint64_t accessed = 0;
  boost::filesystem::path name;
  archive >> permissions_ >> name >> inodeId >> reserved >> created >> modified >> accessed;
  name_.assign(name.native());
  inodeId_ = InodeId(inodeId);
  createdAtTimestamp_ = fromArchiveTime(created);
  modifiedAtTimestamp_ = fromArchiveTime(modified);
  accessedAtTimestamp_ = fromArchiveTime(accessed);
}

template <class Archive>
void BaseFSNode::serialize(Archive& archive, unsigned int version) {
  boost::serialization::split_member(archive, *this, version);
}

// Reading a version 0 archive leaves the flags as they were.
template <class Archive>
void MacFSNode::serialize(Archive& archive, unsigned int version) {
  util::serialization::requireKnownClassVersion<MacFSNode>(version);
  archive& boost::serialization::base_object<BaseFSNode>(*this);
  archive& uid_;
  archive& gid_;
  // The map goes through the archive by value, as a member would: same bytes either way.
  XattrMap xattrs = getXattrs();
  archive& xattrs;
  // When saving, the map is just a copy of the node's own and there is nothing to put back.
  if (Archive::is_loading::value) {
    setXattrs(xattrs);
  }
  // Boost passes the version found in the archive when loading and the class's current one when
  // saving, so this one test serves both directions.
  if (version >= 1) {
    archive& flags_;
  }
}

// Only MacFSFile archives use this routine.
template <class Archive>
void BaseFSFile::serialize(Archive& archive, unsigned int version) {
  util::serialization::requireKnownClassVersion<MacFSFile>(version);
  // Names MacFSNode directly, past CoreFSFile, because a base archived in between would add its
  // own class record to the bytes.
  archive& boost::serialization::base_object<MacFSNode>(*this);
  // The other marks and the flush time are not archived here; loading leaves them at the values
  // the object already has.
  archive& conflictCopy_;
}

template <class Archive>
void BaseFSFolder::serialize(Archive& archive, unsigned int version) {
  util::serialization::requireKnownClassVersion<BaseFSFolder>(version);
  archive& boost::serialization::base_object<MacFSNode>(*this);
  if (version >= 1) {
    // The one-byte state travels as a 32-bit integer. Loading keeps the low byte, so 4 becomes
    // Prefetched; saving assigns the same value back.
    std::int32_t state = static_cast<std::uint8_t>(fetchState_);
    archive& state;
    fetchState_ = static_cast<FolderFetchState>(static_cast<std::uint8_t>(state & 0xFF));
  } else {
    // This older form knows two states only: true loads as Fetched and false as NotFetched, so a
    // finer state such as Detached cannot come back from it.
    bool fetched = wasFetched();
    archive& fetched;
    fetchState_ = fetched ? FolderFetchState::Fetched : FolderFetchState::NotFetched;
  }
}

// The member templates are defined only in this source, so each archive type in use needs all five
// instantiated here.
#define KIV_INSTANTIATE_NODE_ARCHIVES(Archive)                    \
  template void FSPermissions::serialize(Archive&, unsigned int); \
  template void BaseFSNode::serialize(Archive&, unsigned int);    \
  template void MacFSNode::serialize(Archive&, unsigned int);     \
  template void BaseFSFile::serialize(Archive&, unsigned int);    \
  template void BaseFSFolder::serialize(Archive&, unsigned int);

KIV_INSTANTIATE_NODE_ARCHIVES(boost::archive::binary_oarchive)
KIV_INSTANTIATE_NODE_ARCHIVES(boost::archive::binary_iarchive)

namespace nodearchive {
namespace {

// Stand-ins that write the layout of one class version each. An archive of objects written
// by value names no types, so their bytes are those of the node classes at that version.
struct BaseFSNodeForm {
  // Both pointers are borrowed; the node and the string have to outlive the serialize call.
  const BaseFSNode* node;
  const std::string* reserved;

  template <class Archive>
  void serialize(Archive& archive, unsigned int) {
    const FSPermissions permissions = node->getPermissions();
    const boost::filesystem::path name = node->getName();
    const std::uint64_t inodeId = node->getInodeId().get();
    const std::uint64_t created = toArchiveTime(node->getCreatedAtTimestamp());
    const std::uint64_t modified = toArchiveTime(node->getModifiedAtTimestamp());
    const std::uint64_t accessed = toArchiveTime(node->getAccessedAtTimestamp());
    // Same fields, types and order as BaseFSNode::save, since BaseFSNode::load has to read these
    // bytes.
    archive << permissions << name << inodeId << *reserved << created << modified << accessed;
  }
};

// Version decides both whether the flags are written and, through the specialization further down,
// which class version the archive records; a reader relies on the two agreeing.
template <int Version>
struct MacFSNodeForm {
  const MacFSNode* node;
  const std::string* reserved;

  template <class Archive>
  void serialize(Archive& archive, unsigned int) {
    // The nested form takes the place of base_object in the real class, and so has to be written
    // first.
    const BaseFSNodeForm base{node, reserved};
    const std::uint32_t uid = node->getUid();
    const std::uint32_t gid = node->getGid();
    const XattrMap xattrs = node->getXattrs();
    archive << base << uid << gid << xattrs;
    if constexpr (Version >= 1) {
      const std::uint32_t flags = node->getFlags();
      archive << flags;
    }
  }
};

// Has no version specialization, so its own class version is Boost's default of 0 whichever node
// version it wraps.
template <int NodeVersion>
struct MacFSFileForm {
  const MacFSFile* file;
  const std::string* reserved;

  template <class Archive>
  void serialize(Archive& archive, unsigned int) {
    const MacFSNodeForm<NodeVersion> node{file, reserved};
    const bool conflictCopy = file->isConflictCopy();
    archive << node << conflictCopy;
  }
};

// The two versions vary independently: a folder form of version 0 may hold a node form of version
// 1, which gives a flags word inside the node part and a single fetched flag at the end.
template <int FolderVersion, int NodeVersion>
struct BaseFSFolderForm {
  const BaseFSFolder* folder;
  const std::string* reserved;

  template <class Archive>
  void serialize(Archive& archive, unsigned int) {
    const MacFSNodeForm<NodeVersion> node{folder, reserved};
    archive << node;
    if constexpr (FolderVersion >= 1) {
      // Widened to 32 bits as in BaseFSFolder::serialize, which reads that many back.
      const std::int32_t state = static_cast<std::uint8_t>(folder->getFetchState());
      archive << state;
    } else {
      const bool fetched = folder->wasFetched();
      archive << fetched;
    }
  }
};

}  // namespace
}  // namespace nodearchive
}  // namespace kiv

namespace boost::serialization {

// Written out by hand because BOOST_CLASS_VERSION takes one concrete type, not a template. It has
// to stand before the write functions, whose use of the forms would otherwise pick up the default
// version 0.
template <int Version>
struct version<kiv::nodearchive::MacFSNodeForm<Version>> {
  typedef mpl::integral_c_tag tag;
  typedef mpl::int_<Version> type;
  BOOST_STATIC_CONSTANT(int, value = Version);
};

template <int FolderVersion, int NodeVersion>
struct version<kiv::nodearchive::BaseFSFolderForm<FolderVersion, NodeVersion>> {
  typedef mpl::integral_c_tag tag;
  typedef mpl::int_<FolderVersion> type;
  BOOST_STATIC_CONSTANT(int, value = FolderVersion);
};

}  // namespace boost::serialization

namespace kiv::nodearchive {
namespace {

// Versions 0 and 1 pass. Without this check a request for 2 would fall through to the version 1
// form in the callers and yield a mislabelled archive.
void requireVersion(unsigned int version, const char* what) {
  if (version > 1) {
    throw std::invalid_argument(std::string("No archive layout for ") + what + " version " +
                                std::to_string(version));
  }
}

}  // namespace

// The version is known only at run time but the form needs it at compile time, hence one branch
// for each layout. The folder version is not looked at.
std::string writeMacFSNodeArchive(const MacFSNode& node, const NodeArchiveLayout& layout) {
  requireVersion(layout.macFSNodeVersion, "MacFSNode");
  if (layout.macFSNodeVersion == 0) {
    return util::serialization::serialize(MacFSNodeForm<0>{&node, &layout.reserved});
  }
  return util::serialization::serialize(MacFSNodeForm<1>{&node, &layout.reserved});
}

std::string writeMacFSFileArchive(const MacFSFile& file, const NodeArchiveLayout& layout) {
  requireVersion(layout.macFSNodeVersion, "MacFSNode");
  if (layout.macFSNodeVersion == 0) {
    return util::serialization::serialize(MacFSFileForm<0>{&file, &layout.reserved});
  }
  return util::serialization::serialize(MacFSFileForm<1>{&file, &layout.reserved});
}

// Both versions are checked before anything is written, then one of four forms is chosen: folder
// version 0 with node version 1, for example, gives BaseFSFolderForm<0, 1>.
std::string writeBaseFSFolderArchive(const BaseFSFolder& folder, const NodeArchiveLayout& layout) {
  requireVersion(layout.macFSNodeVersion, "MacFSNode");
  requireVersion(layout.folderVersion, "BaseFSFolder");
  const std::string* reserved = &layout.reserved;
  if (layout.folderVersion == 0) {
    return layout.macFSNodeVersion == 0
               ? util::serialization::serialize(BaseFSFolderForm<0, 0>{&folder, reserved})
               : util::serialization::serialize(BaseFSFolderForm<0, 1>{&folder, reserved});
  }
  return layout.macFSNodeVersion == 0
             ? util::serialization::serialize(BaseFSFolderForm<1, 0>{&folder, reserved})
             : util::serialization::serialize(BaseFSFolderForm<1, 1>{&folder, reserved});
}

}  // namespace kiv::nodearchive
