// The inside of a mount, shared by its set-up (mount.cpp) and its request handlers
// (operations.cpp). Not for other users.
#pragma once

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/fileprovider/fuse/mount.h"
#include "platform/fileprovider/fuse/nodes.h"
#include "platform/fileprovider/fuse/profile.h"
#include "platform/foundation/uniquefd.h"

namespace kiv::platform::fileprovider::fuse {

// A file or folder a program opened (operations.cpp).
struct OpenFile {
  virtual ~OpenFile() = default;
};

struct Mount::Impl {
  std::filesystem::path backing;
  std::filesystem::path mountPoint;
  Profile profile;                    // before the model, which records into it
  std::shared_ptr<MountModel> model;  // timed into `profile`
  Log log;
  platform::UniqueFd root;  // the backing folder, O_PATH
  Nodes nodes;
  fuse_session* session = nullptr;
  std::thread loop;
  std::atomic<bool> stopping{false};
  // Taken before the unmount, to send the request that ends the loop after it.
  platform::UniqueFd poke;

  std::mutex waitingMutex;  // guards `waiting`
  std::set<Cancellation*> waiting;

  std::mutex openMutex;  // guards `openFiles`
  std::set<OpenFile*> openFiles;

  // Keeps the open file until released; its handle for the kernel.
  std::uint64_t opened(std::unique_ptr<OpenFile> file);
  // The file of the handle, no longer kept.
  std::unique_ptr<OpenFile> released(std::uint64_t handle);
  // Ends what was never released.
  void closeHandles();

  // The descriptor of the path below the backing folder, reached without following a link and
  // without leaving the folder; -1 with errno set otherwise.
  int openBelow(const std::string& path, int flags, mode_t mode = 0) const;
  // lstat of the path below the backing folder; an errno value, 0 when done. A file not fetched
  // yet shows the size the model knows of it.
  int statBelow(const std::string& path, struct stat& st) const;
  // Whether the file at the path is one whose contents are not fetched yet (the model says; only
  // empty regular files and marked folders are asked about).
  bool isDataless(const std::string& path) const;
  // Whether the folder at the path is the placeholder of a package whose contents are not fetched
  // yet: looking inside it fetches them.
  bool isDatalessPackage(const std::string& path) const;
};

// The table of request handlers.
const fuse_lowlevel_ops& operations();

}  // namespace kiv::platform::fileprovider::fuse
