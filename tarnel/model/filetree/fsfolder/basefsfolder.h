// The folder node: its children by case-insensitive name, level-by-level walks below it,
// and the state of its listing (fetched, prefetched, detached, pruned, pending requests).
#pragma once

#include <boost/serialization/version.hpp>
#include <cstdint>
#include <functional>
#include <vector>

#include "tarnel/model/filetree/fsfolder/folderfetchstate.h"
#include "tarnel/model/filetree/fsfolder/fsnodewrapper.h"
#include "tarnel/model/filetree/fsnode/macfsnode.h"

namespace kiv {

class BaseFSFolder : public MacFSNode {
 public:
  using NodeFunction = std::function<void(MacFSNode&)>;
  using NodeFilter = std::function<bool(const MacFSNode&)>;

  BaseFSFolder(const FSFolderPtr& parent, boost::filesystem::path name, InodeId inodeId,
               FolderFetchState fetchState);
  // Only for receiving an archive.
  BaseFSFolder();
  ~BaseFSFolder() override;

  std::uint16_t getNumLinks() const override;
  bool isFolder() const override { return true; }
  bool isFile() const override { return false; }

  // Replaces (unlinks, without deleting) every child whose name equals the node's ignoring
  // case; ChildAddException if the name is still taken afterwards.
  void addChild(FSNodePtr node);
  // Removes the entry of this node, found by the node's current name.
  void removeChild(const FSNodePtr& node);
  FSNodePtr getChild(const boost::filesystem::path& name) const;
  std::vector<FSNodePtr> getChildrenNodes() const;
  std::vector<FSFilePtr> getChildrenFileNodes() const;
  std::vector<FSFolderPtr> getChildrenFolderNodes() const;
  std::size_t getChildrenCount() const { return children_.size(); }
  // Calls `fn` with each child without copying the list; `fn` must not add or remove children.
  template <class Fn>
  void forEachChild(Fn&& fn) const {
    for (const FSNodeWrapper& entry : children_) {
      fn(static_cast<const MacFSNode&>(*entry.node));
    }
  }
  bool isEmpty() const { return children_.empty(); }

  // Breadth-first walks over everything below this folder (never the folder itself) with a
  // work list instead of recursion. A node the filter rejects is skipped with its subtree.
  // Top-down calls `fn` as nodes are reached, so `fn` may change the tree; bottom-up calls it
  // deepest level first, each level in reverse order.
  void forEachLevelOfChildrenTopDown(const NodeFunction& fn) const;
  void forEachLevelOfFilteredChildrenTopDown(const NodeFunction& fn, const NodeFilter& filter) const;
  void forEachLevelOfChildrenBottomUp(const NodeFunction& fn) const;
  void forEachLevelOfFilteredChildrenBottomUp(const NodeFunction& fn, const NodeFilter& filter) const;

  FolderFetchState getFetchState() const { return fetchState_; }
  bool wasFetched() const;
  bool wasPreFetched() const { return fetchState_ == FolderFetchState::Prefetched; }
  bool wasDetached() const { return fetchState_ == FolderFetchState::Detached; }
  bool wasPruned() const { return fetchState_ == FolderFetchState::Pruned; }
  bool areChildrenNodesReady() const;
  // Prefetched when a prefetch was requested, else fetched; clears the pending request.
  void setFetched(FSTimePoint fetchedAt);
  void setDetached() { fetchState_ = FolderFetchState::Detached; }
  void setPruned() { fetchState_ = FolderFetchState::Pruned; }
  // Back to not fetched, except that a pruned folder stays pruned; clears the pending request.
  void ensureNotFetchedState();
  // Prefetched becomes fetched; any other state throws NotPreFetchedStateException.
  void convertToFetchStateFromPrefetched();
  FetchingState getFetchingState() const { return fetchingState_; }
  // A new request clears the stored fetch error.
  void setFetchingState(FetchingState state);
  bool wasFetchRequested() const;
  FSTimePoint getFetchedAtTimestamp() const { return fetchedAtTimestamp_; }
  void setFetchedAtTimestamp(FSTimePoint time) { fetchedAtTimestamp_ = time; }
  const TarnelFolderFetchError& getFolderFetchError() const { return folderFetchError_; }
  // Also ends the pending request.
  void setFolderFetchError(const TarnelFolderFetchError& error);
  // Levels up to the nearest fetched or prefetched folder, or to the top.
  std::uint32_t getDepthFromLastFetched() const;

  std::uint64_t getSize() const { return 4096; }
  bool isRootFolder() const;
  static InodeId getRootFolderInodeId();
  FSTimePoint getLastUsedTime() const { return lastUsedTime_; }
  // Never moves back: the later of the stored time and `time` is kept.
  void setLastUsedTime(FSTimePoint time);
  bool getMarkForOffline() const { return markForOffline_; }
  void setMarkForOffline(bool value) { markForOffline_ = value; }

 private:
  friend class boost::serialization::access;
  template <class Archive>
  void serialize(Archive& archive, unsigned int version);

  void clearChildren();
  void walk(const NodeFunction& fn, const NodeFilter& filter, bool topDown) const;

  // The one-byte members first: they take the bytes left free behind the node layer.
  FolderFetchState fetchState_ = FolderFetchState::NotFetched;
  FetchingState fetchingState_ = FetchingState::NoRequest;
  bool markForOffline_ = false;
  TarnelFolderFetchError folderFetchError_ = TarnelFolderFetchError::NoError;
  FSNodeWrapperSet children_;
  FSTimePoint lastUsedTime_{};
  FSTimePoint fetchedAtTimestamp_{};
};

}  // namespace kiv

// Version 1 archives the fetch state; version 0 had a fetched flag.
BOOST_CLASS_VERSION(kiv::BaseFSFolder, 1)
