/*
 * Turns the kernel's node numbers into paths and back. nodes_ holds each item under its number,
 * with its name and its parent's number; children_ leads from parent and name to the number, so no
 * full path is stored and a rename changes one record. lookedUp() makes or reuses a node and adds
 * a reference, which forget() takes back. moved() and removed() keep the two maps in step through
 * detach(), after which a node lives on without a path until its references are gone.
 */
#include "platform/fileprovider/fuse/nodes.h"

#include <vector>

namespace kiv::platform::fileprovider::fuse {

Nodes::Nodes() {
  nodes_[kRoot] = Node{0, std::string(), 1, false, 0, {}, {}, {}};
}

std::optional<std::string> Nodes::path(std::uint64_t node) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<const std::string*> steps;
  while (node != kRoot) {
    const auto it = nodes_.find(node);
    if (it == nodes_.end() || it->second.detached) {
      return std::nullopt;
    }
    // The pointers into nodes_ hold because the mutex is kept until they are joined. They run from
    // the item upwards: a.txt, then docs, which the loop below turns into "docs/a.txt".
    steps.push_back(&it->second.name);
    node = it->second.parent;
  }
  std::string path;
  for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
    if (!path.empty()) {
      path += '/';
    }
    path += **step;
  }
  return path;
}

std::optional<std::uint64_t> Nodes::find(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::uint64_t node = kRoot;
  for (std::size_t at = 0; at < path.size();) {
    // min() turns "no further slash" into the end of the path: "docs/a.txt" gives "docs" from 0 to
    // 4, then "a.txt" from 5 to 10, and 11 ends the loop.
    const std::size_t slash = std::min(path.find('/', at), path.size());
    const auto it = children_.find(Key{node, path.substr(at, slash - at)});
    if (it == children_.end()) {
      return std::nullopt;
    }
    node = it->second;
    at = slash + 1;
  }
  return node;
}

std::optional<std::uint64_t> Nodes::child(std::uint64_t parent, const std::string& name,
                                          std::chrono::steady_clock::time_point since) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = children_.find(Key{parent, name});
  if (it == children_.end()) {
    return std::nullopt;
  }
  const auto node = nodes_.find(it->second);
  return node != nodes_.end() && node->second.lookedUp >= since ? std::optional<std::uint64_t>(it->second)
                                                                : std::nullopt;
}

std::uint64_t Nodes::lookedUp(std::uint64_t parent, const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Key key{parent, name};
  const auto now = std::chrono::steady_clock::now();
  if (const auto it = children_.find(key); it != children_.end()) {
    Node& known = nodes_[it->second];
    ++known.references;
    known.lookedUp = now;
    return it->second;
  }
  const std::uint64_t node = next_++;
  nodes_[node] = Node{parent, name, 1, false, 0, {}, now, {}};
  children_[key] = node;
  return node;
}

void Nodes::asked(std::uint64_t parent) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (const auto it = nodes_.find(parent); it != nodes_.end()) {
    ++it->second.childrenAsked;
  }
}

void Nodes::askedOf(std::uint64_t node) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (const auto it = nodes_.find(node); it != nodes_.end()) {
    if (const auto parent = nodes_.find(it->second.parent); parent != nodes_.end() && node != kRoot) {
      ++parent->second.childrenAsked;
    }
  }
}

void Nodes::attributesDropped(std::uint64_t node) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (const auto it = nodes_.find(node); it != nodes_.end()) {
    // The clock's epoch lies before a `since` taken from the running clock, so child() no longer
    // gives the node.
    it->second.lookedUp = {};
  }
}

std::uint64_t Nodes::childrenAsked(std::uint64_t folder) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = nodes_.find(folder);
  return it != nodes_.end() ? it->second.childrenAsked : 0;
}

void Nodes::forget(std::uint64_t node, std::uint64_t count) {
  if (node == kRoot) {
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = nodes_.find(node);
  if (it == nodes_.end()) {
    return;
  }
  // Stops at 0, since the unsigned count would wrap: 2 references less 5 leave 0.
  it->second.references = count >= it->second.references ? 0 : it->second.references - count;
  if (it->second.references > 0) {
    return;
  }
  // The name of a detached node may belong to a newer item by now, whose entry must stay.
  if (!it->second.detached) {
    children_.erase(Key{it->second.parent, it->second.name});
  }
  // Children keep a parent that has no path: they cannot be reached until looked up again.
  nodes_.erase(it);
}

// The caller holds mutex_. The node stays under its number, for a program may still have the item
// open, until forget() drops the last reference.
void Nodes::detach(std::uint64_t parent, const std::string& name) {
  const auto it = children_.find(Key{parent, name});
  if (it == children_.end()) {
    return;
  }
  nodes_[it->second].detached = true;
  children_.erase(it);
}

void Nodes::moved(std::uint64_t fromParent, const std::string& fromName, std::uint64_t toParent,
                  const std::string& toName) {
  std::lock_guard<std::mutex> lock(mutex_);
  // What the target name meant goes first; otherwise its node would keep a path that now leads to
  // the moved item. The two places must differ, or the item would detach itself.
  detach(toParent, toName);
  const auto it = children_.find(Key{fromParent, fromName});
  if (it == children_.end()) {
    return;
  }
  const std::uint64_t node = it->second;
  children_.erase(it);
  nodes_[node].parent = toParent;
  nodes_[node].name = toName;
  children_[Key{toParent, toName}] = node;
}

void Nodes::removed(std::uint64_t parent, const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  detach(parent, name);
}

bool Nodes::reopenedUnchanged(std::uint64_t node, const struct stat& opened) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = nodes_.find(node);
  if (it == nodes_.end()) {
    return false;
  }
  Node& n = it->second;
  // The first open meets the zeros of a new node and so counts as changed.
  const bool same = n.content == opened.st_ino && n.contentChanged.tv_sec == opened.st_ctim.tv_sec &&
                    n.contentChanged.tv_nsec == opened.st_ctim.tv_nsec;
  n.content = opened.st_ino;
  n.contentChanged = opened.st_ctim;
  return same;
}

bool Nodes::listingKept(std::uint64_t node, std::chrono::steady_clock::time_point since) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = nodes_.find(node);
  if (it == nodes_.end()) {
    return false;
  }
  // With a listing begun at 10 s, a `since` of 8 s keeps it and leaves the time at 10, so use does
  // not prolong its life; a `since` of 12 s starts a new one.
  if (it->second.listed != std::chrono::steady_clock::time_point{} && it->second.listed >= since) {
    return true;
  }
  it->second.listed = std::chrono::steady_clock::now();
  return false;
}

}  // namespace kiv::platform::fileprovider::fuse
