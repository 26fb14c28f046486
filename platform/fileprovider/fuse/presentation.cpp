/*
 * Shows each domain's folder as a FUSE mount while the real files sit in a backing folder named
 * "replica" under the domain's support folder. Presenting a domain renames its folder to the
 * backing path, makes an empty folder in its place and mounts there; withdrawing detaches the
 * mount and renames the files back. The constructor does this for the known domains and installs
 * hooks in the shared service state so that later changes reach the mounts. A run that stops
 * midway leaves the backing folder behind, which the next start either mounts again or moves back.
 */
#include "platform/fileprovider/fuse/presentation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <system_error>

#include "platform/dispatch/queue.h"
#include "platform/fileprovider/fuse/domainmountmodel.h"
#include "platform/fileprovider/host/replica.h"
#include "platform/fileprovider/servicestate.h"
#include "platform/fileprovider/store.h"

namespace fs = std::filesystem;

namespace kiv::platform::fileprovider::fuse {

namespace {

// A symlink to a directory does not count, since symlink_status does not follow it. An error while
// reading the folder gives false, so an unreadable folder is never taken for an empty one.
bool isEmptyFolder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec)) && fs::is_empty(path, ec) && !ec;
}

// The replica a killed run left in the backing folder goes back to the domain's folder.
void restoreLeftover(const fs::path& folder, const fs::path& backing, const Log& log) {
  std::error_code ec;
  // No backing folder means the files were never moved away or are already back, so calling this
  // twice does no harm.
  if (!fs::exists(fs::symlink_status(backing, ec))) {
    return;
  }
  std::string why;
  clearStaleMount(folder, why);
  // The checks run in order and stop at the first failure: the files are renamed only once the
  // empty mount point is gone. rmdir refuses a folder with entries, so files that appear after the
  // check are not lost. If the rename fails, the files stay in the backing folder and the mkdir
  // below puts the mount point back.
  if (!isEmptyFolder(folder) || ::rmdir(folder.c_str()) != 0 ||
      ::rename(backing.c_str(), folder.c_str()) != 0) {
    log("kivfpd: the replica left at " + backing.string() + " could not go back to " + folder.string());
    ::mkdir(folder.c_str(), 0700);
  }
}

}  // namespace

fs::path backingFolder(const std::string& domainIdentifier) {
  return store::domainSupportFolder(domainIdentifier) / "replica";
}

// The folder is the path users see, the backing is where the files really are while mounted. The
// mount may be destroyed before the two paths, which are still needed to move the files back.
struct Presentation::Presented {
  std::unique_ptr<Mount> mount;
  fs::path folder;
  fs::path backing;
};

Presentation::Presentation(std::shared_ptr<daemon::ServiceState> state, Log log)
    : state_(std::move(state)), log_(std::move(log)) {
  std::string why;
  const char* wanted = std::getenv("KIV_FP_MOUNT");
  // Only the exact value "0" turns mounting off; unset or any other value leaves the choice to
  // fuseUsable, which also supplies the reason logged below.
  if (wanted && std::string(wanted) == "0") {
    why = "KIV_FP_MOUNT=0";
  } else {
    mounting_ = fuseUsable(why);
  }
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (!mounting_) {
    log_("kivfpd: domains stay plain folders, not mounted (" + why + ")");
    // Without mounts, files that an earlier run left in a backing folder must return, or the plain
    // folder would look empty.
    for (const auto& record : state_->domains) {
      restoreLeftover(record.folder, backingFolder(record.domain.identifier), log_);
    }
    return;
  }
  for (const auto& record : state_->domains) {
    present(record.domain.identifier);
  }
  state_->present = [this](const std::string& identifier) { present(identifier); };
  state_->withdraw = [this](const std::string& identifier) { withdraw(identifier); };
  state_->contentsChanged = [this](const std::string& identifier, const std::string& path) {
    // A domain that stayed a plain folder has no entry here, so there is nothing cached to drop.
    if (const auto it = mounts_.find(identifier); it != mounts_.end()) {
      it->second->mount->dropCached(path);
    }
  };
  state_->mountCosts = [this](bool restart) {
    wire::Json all = wire::Json::object();
    for (const auto& [identifier, presented] : mounts_) {
      wire::Json costs = wire::Json::array();
      for (const Cost& cost : presented->mount->costs(restart)) {
        costs.push_back({{"what", cost.what},
                         {"count", cost.count},
                         {"seconds", cost.seconds},
                         {"longest", cost.longest}});
      }
      all[identifier] = std::move(costs);
    }
    return all;
  };
}

Presentation::~Presentation() {
  // Collects the mounts under the lock so they can be destroyed after it is released.
  std::vector<std::unique_ptr<Presented>> finished;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // The hooks capture this object, so they are cleared before it goes away.
    state_->present = nullptr;
    state_->withdraw = nullptr;
    state_->contentsChanged = nullptr;
    state_->mountCosts = nullptr;
    while (!mounts_.empty()) {
      // Copied, because erasing the entry destroys the key that is still needed for the state's
      // map.
      const std::string identifier = mounts_.begin()->first;
      host::listenToReplica(mounts_.begin()->second->backing, {});
      finished.push_back(std::move(mounts_.begin()->second));
      mounts_.erase(mounts_.begin());
      state_->backing.erase(identifier);
    }
  }
  // The mounts' threads may wait for the state's lock: they are joined without it.
  for (auto& presented : finished) {
    presented->mount->detach();
    // Copied before the reset, which destroys the struct holding both paths.
    const fs::path folder = presented->folder;
    const fs::path backing = presented->backing;
    presented.reset();
    restoreLeftover(folder, backing, log_);
  }
}

void Presentation::end() {
  for (auto& [identifier, presented] : mounts_) {
    host::listenToReplica(presented->backing, {});
    presented->mount->detach();
    state_->backing.erase(identifier);
    restoreLeftover(presented->folder, presented->backing, log_);
    // Its threads end with the process.
    static_cast<void>(presented->mount.release());
  }
  mounts_.clear();
}

// Every early return leaves the domain out of mounts_, so it counts as a plain folder and a later
// call may try again. The state's maps are used without locking here; the constructor calls this
// with the mutex held.
void Presentation::present(const std::string& identifier) {
  const store::DomainRecord* record = state_->find(identifier);
  if (!record || mounts_.count(identifier)) {
    return;
  }
  auto presented = std::make_unique<Presented>();
  presented->folder = record->folder;
  presented->backing = backingFolder(identifier);
  const auto skip = [&](const std::string& why) {
    log_("kivfpd: " + presented->folder.string() + " stays a plain folder: " + why);
  };
  std::string why;
  if (!clearStaleMount(presented->folder, why)) {
    skip(why);
    return;
  }
  std::error_code ec;
  // With the backing already in place, no rename is needed and the existing mount point is reused.
  // If the folder also holds files, neither side is touched, as one would have to overwrite the
  // other.
  if (fs::exists(fs::symlink_status(presented->backing, ec))) {
    // Left by a run that was killed; the folder is the empty mount point it left.
    if (!isEmptyFolder(presented->folder)) {
      skip("both it and " + presented->backing.string() + " hold files");
      return;
    }
  } else {
    fs::create_directories(presented->backing.parent_path(), ec);
    ::chmod(presented->backing.parent_path().c_str(), 0700);
    // Rename moves the whole tree in one step, with no copying, so a failure leaves the files
    // where they were.
    if (::rename(presented->folder.c_str(), presented->backing.c_str()) != 0) {
      skip(std::string("its files cannot move to ") + presented->backing.string() + ": " +
           std::strerror(errno));
      return;
    }
    if (::mkdir(presented->folder.c_str(), 0700) != 0) {
      skip(std::string("its mount point cannot be made: ") + std::strerror(errno));
      ::rename(presented->backing.c_str(), presented->folder.c_str());
      return;
    }
  }
  presented->mount = Mount::start(presented->backing, presented->folder,
                                  std::make_shared<DomainMountModel>(state_, identifier), log_, why);
  if (!presented->mount) {
    skip(why);
    restoreLeftover(presented->folder, presented->backing, log_);
    return;
  }
  // Recorded only once the mount has started, so the state never points to a backing folder for a
  // domain whose mount failed.
  state_->backing[identifier] = presented->backing;
  // The listener holds a raw pointer to the mount, so each teardown path replaces it with an empty
  // one before the mount is destroyed or released.
  host::listenToReplica(presented->backing,
                        [mount = presented->mount.get()](const std::string& path) { mount->changed(path); });
  if (const auto model = state_->models.find(identifier); model != state_->models.end()) {
    // The model now works on the real files, not through the mount; withdraw points it back.
    model->second->moveFolder(presented->backing);
  }
  log_("kivfpd: " + presented->folder.string() + " is mounted");
  mounts_[identifier] = std::move(presented);
}

void Presentation::withdraw(const std::string& identifier) {
  const auto it = mounts_.find(identifier);
  if (it == mounts_.end()) {
    return;
  }
  // Shared ownership lets the queued lambda below keep the mount alive after this function
  // returns.
  std::shared_ptr<Presented> presented(std::move(it->second));
  mounts_.erase(it);
  state_->backing.erase(identifier);
  host::listenToReplica(presented->backing, {});
  presented->mount->detach();
  restoreLeftover(presented->folder, presented->backing, log_);
  if (const auto model = state_->models.find(identifier); model != state_->models.end()) {
    model->second->moveFolder(presented->folder);
  }
  // Its threads may wait for the state's lock, which the caller holds.
  dispatch::Queue::global().async([presented] { presented->mount.reset(); });
}

}  // namespace kiv::platform::fileprovider::fuse
