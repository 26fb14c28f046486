// The root of the node classes: the attributes every item of the drive has (name, parent
// link, inode, permissions, times, deletion mark) and the virtual operations of all nodes.
// Nodes hold no lock: every reader and writer holds the engine-wide mutex.
#pragma once

#include <boost/filesystem/path.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "shared_enums.h"
#include "tarnel/model/filetree/fsnode/compactname.h"
#include "tarnel/model/filetree/fsnode/fsnodeptr.h"
#include "tarnel/model/filetree/fsnode/fspermissions.h"
#include "tarnel/model/filetree/fsnode/noderareattributes.h"
#include "tarnel/runtime/inodeid.h"
#include "tarnel/runtime/noncopyable.h"

namespace kiv {

// Node times are system-clock time points with a resolution of one second.
using FSTimePoint = std::chrono::sys_seconds;

class BaseFSNode : private NonCopyable {
 public:
  BaseFSNode(const FSFolderPtr& parent, boost::filesystem::path name, InodeId inodeId,
             FSPermissions permissions);
  BaseFSNode(const FSFolderPtr& parent, boost::filesystem::path name, InodeId inodeId);

  // Virtual operations, in the order every node class shares.
  virtual ~BaseFSNode();
  virtual ItemType::type getItemType() const;
  virtual std::uint16_t getNumLinks() const = 0;
  virtual bool isFolder() const = 0;
  virtual bool isFile() const = 0;
  virtual bool getIsLegacyPackageRoot() const = 0;
  virtual bool getIsLegacyPackageSubItem() const = 0;
  virtual void setMutability(bool isMutable) = 0;
  virtual bool getMutability() const = 0;
  virtual void setFSHidden(bool hidden) = 0;
  virtual bool getFSHidden() const = 0;

  // Null when there is no parent or it no longer exists.
  FSFolderPtr getParent();
  FSFolderConstPtr getParent() const;
  // Replaces the weak link only; the file tree keeps the children sets in step.
  void setParent(const FSFolderPtr& parent);

  // A copy: the name is kept in a compact form (see getNameView).
  boost::filesystem::path getName() const {
    const std::string_view name = name_.view();
    return boost::filesystem::path(name.begin(), name.end());
  }
  // The name without a copy; valid until the name changes or the node goes.
  std::string_view getNameView() const { return name_.view(); }
  void setName(const boost::filesystem::path& name) { name_.assign(name.native()); }
  // The same from the name's text, without a path of it.
  void setNameText(std::string_view name) { name_.assign(name); }
  InodeId getInodeId() const { return inodeId_; }

  // The path inside the drive: the path kept at deletion for a deleted node, "/" for a node
  // without a (living) parent, else the parent's path with this name appended.
  boost::filesystem::path getLocalPath() const;

  bool isDeleted() const { return deleted_; }
  void markAsDeleted(const boost::filesystem::path& localPath);
  void markAsNotDeleted();

  FSPermissions getPermissions() const { return permissions_; }
  void setPermissions(const FSPermissions& permissions) { permissions_ = permissions; }

  FSTimePoint getCreatedAtTimestamp() const { return createdAtTimestamp_; }
  void setCreatedAtTimestamp(FSTimePoint time) { createdAtTimestamp_ = time; }
  FSTimePoint getModifiedAtTimestamp() const { return modifiedAtTimestamp_; }
  void setModifiedAtTimestamp(FSTimePoint time) { modifiedAtTimestamp_ = time; }
  FSTimePoint getAccessedAtTimestamp() const { return accessedAtTimestamp_; }
  void setAccessedAtTimestamp(FSTimePoint time) { accessedAtTimestamp_ = time; }

 protected:
  // Only for receiving an archive: no parent, empty name, inode 0, permissions 0.
  BaseFSNode();

  // Null while the node has none of them.
  const NodeRareAttributes* rareAttributes() const { return rare_.get(); }
  // Creates them when the node has none; `change` may leave them empty, and they go again.
  template <class Change>
  void changeRareAttributes(Change change) {
    if (!rare_) {
      rare_ = std::make_unique<NodeRareAttributes>();
    }
    change(*rare_);
    if (rare_->holdsNothing()) {
      rare_.reset();
    }
  }

 private:
  friend class boost::serialization::access;
  template <class Archive>
  void save(Archive& archive, unsigned int version) const;
  template <class Archive>
  void load(Archive& archive, unsigned int version);
  template <class Archive>
  void serialize(Archive& archive, unsigned int version);

  std::weak_ptr<MacFSFolder> parent_;
  bool deleted_ = false;
  FSPermissions permissions_;
  CompactName name_;
  std::unique_ptr<NodeRareAttributes> rare_;
  InodeId inodeId_;
  FSTimePoint createdAtTimestamp_{};
  FSTimePoint modifiedAtTimestamp_{};
  FSTimePoint accessedAtTimestamp_{};
};

}  // namespace kiv
