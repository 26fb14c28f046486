// A domain's replica mounted with FUSE at the domain's user-visible folder, so that every program
// uses the drive: the files live in a private backing folder, the mount shows them, and what a
// program does through it goes to the domain's model (mountmodel.h).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/fileprovider/fuse/mountmodel.h"
#include "platform/fileprovider/fuse/profile.h"

namespace kiv::platform::fileprovider::fuse {

using Log = std::function<void(const std::string&)>;

// The kernel keeps names and attributes this long. What kivfpd changes in the backing folder itself
// (a change from the extension applied, a fetch, an eviction) it has the kernel forget at once
// (Mount::changed, dropCached), and what programs change through the mount the kernel follows.
inline constexpr double kCacheSeconds = 30.0;

// Whether this machine lets us mount: /dev/fuse opens for reading and writing (and, for a user
// other than root, fusermount3 is there). Otherwise `why` says what is missing.
bool fuseUsable(std::string& why);

// A mount left behind by a process that ended without removing it ("Transport endpoint is not
// connected") is detached with `fusermount3 -u -z`. True when `path` is usable as a mount point
// afterwards (a folder with nothing mounted on it); otherwise `why` says why not.
bool clearStaleMount(const std::filesystem::path& path, std::string& why);

class Mount {
 public:
  // Mounts `backing` at `mountPoint` (an existing empty folder), for its owner alone, with the
  // kernel checking permissions. Requests are served on threads of the mount's own until it is
  // destroyed. Null, with `why` set, when the mount cannot be made.
  static std::unique_ptr<Mount> start(const std::filesystem::path& backing,
                                      const std::filesystem::path& mountPoint,
                                      std::shared_ptr<MountModel> model, Log log, std::string& why);

  // Detaches the mount at once: programs see the folder under it from now on, and waiting
  // requests are cancelled. For callers that cannot wait for the mount's threads (they may be
  // waiting for the caller); the threads end when the mount is destroyed.
  void detach();
  // Detaches the mount unless done already, then joins its threads.
  ~Mount();
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;

  // The contents of the file at `path` changed in the backing folder (it was evicted, say): the
  // kernel drops the pages and attributes it holds of it now, rather than in the open of the next
  // program to read it, and the memory is free at once.
  void dropCached(const std::string& path);
  // kivfpd made, replaced, changed or removed the item at `path` in the backing folder itself: the
  // kernel forgets the attributes it keeps of it and of its folder, and the folder's listing, which
  // it then asks for again.
  // Never waits for the mount's requests, so it may be called with any lock held.
  void changed(const std::string& path);

  // What its work cost so far, by kind (profile.h); with `restart`, counted anew afterwards.
  std::vector<Cost> costs(bool restart);

  const std::filesystem::path& mountPoint() const;
  const std::filesystem::path& backing() const;

  struct Impl;

 private:
  explicit Mount(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kiv::platform::fileprovider::fuse
