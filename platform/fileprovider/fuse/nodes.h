// The mount's inode numbers: each names a path below the domain's folder by its parent and its
// name, so that a rename moves everything below it at once. Thread-safe.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace kiv::platform::fileprovider::fuse {

class Nodes {
 public:
  static constexpr std::uint64_t kRoot = 1;

  Nodes();

  // The path of the node ("" for the root); none for an unknown node or one that was removed.
  std::optional<std::string> path(std::uint64_t node) const;
  // The node the kernel knows by the path ("" for the root); none when it never looked it up or
  // forgot it.
  std::optional<std::uint64_t> find(const std::string& path) const;
  // The node of the parent's child `name` the kernel holds still, when the kernel was last given it
  // (looked up) at `since` or later; none otherwise.
  std::optional<std::uint64_t> child(std::uint64_t parent, const std::string& name,
                                     std::chrono::steady_clock::time_point since) const;
  // The node of the parent's child `name`, made when there is none; the kernel holds one more
  // reference to it. Numbers are never used again, so a number always means one item.
  std::uint64_t lookedUp(std::uint64_t parent, const std::string& name);
  // A program asked for the attributes of an item the kernel had not (or no longer) from the
  // mount: a lookup of it, or its attributes after they expired. Counted for the item's folder.
  void asked(std::uint64_t parent);
  void askedOf(std::uint64_t node);
  // The kernel was told to forget what it keeps of the node's attributes: a listing gives them again.
  void attributesDropped(std::uint64_t node);
  // How often programs asked for the attributes of the folder's items so far (asked, askedOf).
  std::uint64_t childrenAsked(std::uint64_t folder) const;
  // The kernel dropped `count` references; the node goes when none is left.
  void forget(std::uint64_t node, std::uint64_t count);
  // The child moved; what `to` named before is no longer reachable.
  void moved(std::uint64_t fromParent, const std::string& fromName, std::uint64_t toParent,
             const std::string& toName);
  // The child is gone; its node keeps its references but has no path any more.
  void removed(std::uint64_t parent, const std::string& name);
  // Whether the backing file `opened` describes is the one the node's previous open found, unchanged
  // since (same file, same change time); it is recorded for the next open. Only then may the kernel
  // keep the pages it cached: a fetch or a remote change replaces the backing file under the node.
  bool reopenedUnchanged(std::uint64_t node, const struct stat& opened);
  // Whether the kernel may list the folder from what it cached of its last listing: when that
  // listing began at `since` or later. Otherwise the listing that begins now is the one it caches.
  bool listingKept(std::uint64_t node, std::chrono::steady_clock::time_point since);

 private:
  struct Node {
    std::uint64_t parent = 0;
    std::string name;
    std::uint64_t references = 0;
    bool detached = false;
    // The backing file the last open found.
    ino_t content = 0;
    timespec contentChanged{};
    std::chrono::steady_clock::time_point lookedUp;  // when the kernel was last given it
    std::chrono::steady_clock::time_point listed;    // when the listing it caches began
    std::uint64_t childrenAsked = 0;
  };
  using Key = std::pair<std::uint64_t, std::string>;
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept {
      return std::hash<std::string>{}(key.second) ^
             (std::hash<std::uint64_t>{}(key.first) * 0x9e3779b97f4a7c15ull);
    }
  };

  void detach(std::uint64_t parent, const std::string& name);

  mutable std::mutex mutex_;  // guards everything below
  std::unordered_map<std::uint64_t, Node> nodes_;
  // Looked up for every entry a listing gives the kernel, among every node the kernel holds.
  std::unordered_map<Key, std::uint64_t, KeyHash> children_;
  std::uint64_t next_ = kRoot + 1;
};

// The path of the child `name` of the folder at `parent`.
inline std::string childPath(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "/" + name;
}

}  // namespace kiv::platform::fileprovider::fuse
