/*
 * Keeps a folder's children in an intrusive set ordered by name ignoring case, and tracks how far
 * the folder's listing has been fetched. Each child sits in a heap-allocated wrapper with a shared
 * pointer to the node; the set links wrappers without owning them, so code that takes one out must
 * also delete it. Adding or removing a child changes this folder's set and leaves the child's own
 * parent link alone. Walks and teardown use work lists in place of recursion. The listing state is
 * split in two: fetchState_ is what was reached, fetchingState_ the pending request that decides
 * what setFetched turns it into.
 */
#include "tarnel/model/filetree/fsfolder/basefsfolder.h"

#include <algorithm>
#include <deque>
#include <memory>

#include "tarnel/model/filetree/filetreeexceptions.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel_constants.h"

namespace kiv {
namespace {

// Passed to the set's erase calls, which only unlink. Deleting the wrapper drops its shared
// pointer, so the node lives on if somebody else holds it.
void disposeEntry(FSNodeWrapper* entry) {
  delete entry;
}

}  // namespace

BaseFSFolder::BaseFSFolder(const FSFolderPtr& parent, boost::filesystem::path name, InodeId inodeId,
                           FolderFetchState fetchState)
    : MacFSNode(parent, std::move(name), inodeId, false), fetchState_(fetchState) {}

BaseFSFolder::BaseFSFolder() = default;

// The set's own destructor would not delete the wrappers, so they have to be freed before it runs.
BaseFSFolder::~BaseFSFolder() {
  clearChildren();
}

// Frees the subtree level by level: a child folder that nobody else holds gives its own
// children to the work list before it is freed, so deep trees never recurse in destructors.
void BaseFSFolder::clearChildren() {
  std::vector<FSNodePtr> pending;
  // The node is moved out before its wrapper is deleted, so the work list takes over the reference
  // and the count does not rise.
  auto drain = [&pending](FSNodeWrapperSet& children) {
    children.clear_and_dispose([&pending](FSNodeWrapper* entry) {
      pending.push_back(std::move(entry->node));
      delete entry;
    });
  };
  drain(children_);
  while (!pending.empty()) {
    FSNodePtr node = std::move(pending.back());
    pending.pop_back();
    // A count of 1 means this local is the last owner and the node dies at the end of the pass.
    // Its children are moved to the list first, so its destructor finds an empty set. A folder
    // held elsewhere keeps its children. For a chain a/b/c the list holds a, then b, then c, never
    // more than one at a time.
    if (node.use_count() == 1) {
      if (auto* folder = dynamic_cast<BaseFSFolder*>(node.get())) {
        drain(folder->children_);
      }
    }
  }
}

// Files count as well as folders: an empty folder gives 2, one with three children 5.
std::uint16_t BaseFSFolder::getNumLinks() const {
  return static_cast<std::uint16_t>(children_.size() + 2);
}

// The node must not be null. The unique_ptr owns the wrapper until the set has linked it, and the
// name is read through the wrapper because the argument has been moved from.
void BaseFSFolder::addChild(FSNodePtr node) {
  auto entry = std::make_unique<FSNodeWrapper>(std::move(node));
  const std::string_view name = entry->node->getNameView();
  // One search finds both whether the name is taken and where a new entry goes.
  FSNodeWrapperSet::insert_commit_data position;
  if (children_.insert_unique_check(name, position).second) {
    // The position is valid only while the set is unchanged, so the commit follows the check
    // directly.
    children_.insert_unique_commit(*entry, position);
    entry.release();  // owned by the set from now on
    return;
  }
  // Erasing by name removes the equally named entries and makes the position stale, hence the full
  // insert below. If that is refused, the unique_ptr frees the new wrapper during the throw.
  children_.erase_and_dispose(name, disposeEntry);
  if (!children_.insert_unique(*entry).second) {
    KIV_THROW(ChildAddException());
  }
  entry.release();
}

// Only the entry that holds this very node is removed: a child that took the node's name
// since (addChild replaces equally named children without telling them) stays linked.
void BaseFSFolder::removeChild(const FSNodePtr& node) {
  // The lookup uses the name the node has now, so a rename has to remove the node first and change
  // its name afterwards; otherwise the old entry is not found.
  auto it = children_.find(node->getNameView());
  if (it != children_.end() && it->node == node) {
    children_.erase_and_dispose(it, disposeEntry);
  }
}

FSNodePtr BaseFSFolder::getChild(const boost::filesystem::path& name) const {
  auto it = children_.find(std::string_view(name.native()));
  return it == children_.end() ? FSNodePtr() : it->node;
}

// The copy holds shared pointers, so a caller may add or remove children while going through it,
// which forEachChild does not allow.
std::vector<FSNodePtr> BaseFSFolder::getChildrenNodes() const {
  std::vector<FSNodePtr> nodes;
  nodes.reserve(children_.size());
  for (const FSNodeWrapper& entry : children_) {
    nodes.push_back(entry.node);
  }
  return nodes;
}

std::vector<FSFilePtr> BaseFSFolder::getChildrenFileNodes() const {
  std::vector<FSFilePtr> files;
  for (const FSNodeWrapper& entry : children_) {
    if (auto file = std::dynamic_pointer_cast<MacFSFile>(entry.node)) {
      files.push_back(std::move(file));
    }
  }
  return files;
}

std::vector<FSFolderPtr> BaseFSFolder::getChildrenFolderNodes() const {
  std::vector<FSFolderPtr> folders;
  for (const FSNodeWrapper& entry : children_) {
    if (auto folder = std::dynamic_pointer_cast<MacFSFolder>(entry.node)) {
      folders.push_back(std::move(folder));
    }
  }
  return folders;
}

// The shared core of the four public walks. With A (holding x) and b as children, the queue starts
// as A, b; taking A appends x, so top-down visits A, b, x. Bottom-up collects the same list first
// and calls back in reverse: x, b, A.
void BaseFSFolder::walk(const NodeFunction& fn, const NodeFilter& filter, bool topDown) const {
  // Shared pointers in the work list keep nodes alive even when `fn` unlinks them.
  std::deque<FSNodePtr> work;
  for (const FSNodeWrapper& entry : children_) {
    work.push_back(entry.node);
  }
  std::vector<FSNodePtr> accepted;
  while (!work.empty()) {
    FSNodePtr node = std::move(work.front());
    work.pop_front();
    // Skipping before the children are queued is what drops the whole subtree.
    if (!filter(*node)) {
      continue;
    }
    if (topDown) {
      fn(*node);
    } else {
      accepted.push_back(node);
    }
    // The children are read after the top-down callback, so changes it makes to this folder still
    // count.
    if (const auto* folder = dynamic_cast<const BaseFSFolder*>(node.get())) {
      for (const FSNodeWrapper& entry : folder->children_) {
        work.push_back(entry.node);
      }
    }
  }
  // By now the selection is complete, so a callback that changes the tree cannot alter which nodes
  // are visited.
  for (auto it = accepted.rbegin(); it != accepted.rend(); ++it) {
    fn(**it);
  }
}

void BaseFSFolder::forEachLevelOfChildrenTopDown(const NodeFunction& fn) const {
  walk(
      fn, [](const MacFSNode&) { return true; }, true);
}

void BaseFSFolder::forEachLevelOfFilteredChildrenTopDown(const NodeFunction& fn,
                                                         const NodeFilter& filter) const {
  walk(fn, filter, true);
}

void BaseFSFolder::forEachLevelOfChildrenBottomUp(const NodeFunction& fn) const {
  walk(
      fn, [](const MacFSNode&) { return true; }, false);
}

void BaseFSFolder::forEachLevelOfFilteredChildrenBottomUp(const NodeFunction& fn,
                                                          const NodeFilter& filter) const {
  walk(fn, filter, false);
}

bool BaseFSFolder::wasFetched() const {
  return fetchState_ == FolderFetchState::Fetched || fetchState_ == FolderFetchState::Prefetched;
}

// Differs from wasFetched only for a detached folder, which counts here but not there.
bool BaseFSFolder::areChildrenNodesReady() const {
  return fetchState_ == FolderFetchState::Fetched || fetchState_ == FolderFetchState::Detached ||
         fetchState_ == FolderFetchState::Prefetched;
}

// The pending request chooses the new state, so it must be read before it is cleared. Without a
// request the result is Fetched.
void BaseFSFolder::setFetched(FSTimePoint fetchedAt) {
  fetchState_ = fetchingState_ == FetchingState::PrefetchRequested ? FolderFetchState::Prefetched
                                                                   : FolderFetchState::Fetched;
  fetchingState_ = FetchingState::NoRequest;
  fetchedAtTimestamp_ = fetchedAt;
}

// The children, the fetch time and the stored error are left as they are.
void BaseFSFolder::ensureNotFetchedState() {
  if (fetchState_ != FolderFetchState::Pruned) {
    fetchState_ = FolderFetchState::NotFetched;
  }
  fetchingState_ = FetchingState::NoRequest;
}

void BaseFSFolder::convertToFetchStateFromPrefetched() {
  if (fetchState_ != FolderFetchState::Prefetched) {
    KIV_THROW(NotPreFetchedStateException() << exceptionInodeIdObject(getInodeId().get()));
  }
  fetchState_ = FolderFetchState::Fetched;
}

// Setting NoRequest keeps the error, so it can still be read once the request has ended.
void BaseFSFolder::setFetchingState(FetchingState state) {
  fetchingState_ = state;
  if (state == FetchingState::PrefetchRequested || state == FetchingState::FetchRequested) {
    folderFetchError_ = TarnelFolderFetchError::NoError;
  }
}

bool BaseFSFolder::wasFetchRequested() const {
  return fetchingState_ == FetchingState::PrefetchRequested ||
         fetchingState_ == FetchingState::FetchRequested;
}

void BaseFSFolder::setFolderFetchError(const TarnelFolderFetchError& error) {
  folderFetchError_ = error;
  fetchingState_ = FetchingState::NoRequest;
}

// Climbs with a raw pointer because it starts at this; held keeps the current ancestor alive while
// it is read. With nothing fetched, a folder two levels below the root gives 2; once its parent is
// fetched, 1.
std::uint32_t BaseFSFolder::getDepthFromLastFetched() const {
  std::uint32_t depth = 0;
  FSFolderConstPtr held;
  const BaseFSFolder* folder = this;
  while (!folder->wasFetched()) {
    FSFolderConstPtr parent = folder->getParent();
    if (!parent) {
      break;
    }
    ++depth;
    held = std::move(parent);
    folder = held.get();
  }
  return depth;
}

// Decided by inode id alone, so an unlinked folder without a parent is not taken for the root.
bool BaseFSFolder::isRootFolder() const {
  return getInodeId() == getRootFolderInodeId();
}

InodeId BaseFSFolder::getRootFolderInodeId() {
  return InodeId(g_tarnel_constants.ROOT_FOLDER_INODE_ID);
}

void BaseFSFolder::setLastUsedTime(FSTimePoint time) {
  lastUsedTime_ = std::max(lastUsedTime_, time);
}

}  // namespace kiv
