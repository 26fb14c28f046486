/*
 * Keeps the daemon's registered domains, their item tables and their models, lets requests sleep
 * until that state changes, and reads, writes and moves the files of items. A change to the domain
 * list goes to disk through save() before it replaces the list in memory, and update() then wakes
 * the sleepers. Each sleeper in park() has an eventfd in `waiters`, which notifyWaiters() signals.
 * Tables and models are made on first use, and a model reaches back into the state through
 * closures that lock the mutex themselves, so they must not run on a thread that already holds it.
 * The item file functions at the end take a root folder and no ServiceState.
 */
#include "platform/fileprovider/servicestate.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/fileprovider/host/extensionhosts.h"
#include "platform/fileprovider/itempath.h"
#include "platform/fileprovider/materializedset.h"
#include "platform/foundation/uniquefd.h"

namespace fs = std::filesystem;

namespace kiv::platform::fileprovider::daemon {

namespace {

fs::path normalised(const fs::path& path) {
  std::error_code ec;
  fs::path result = fs::weakly_canonical(path, ec);
  // When the file system cannot be asked, the path is tidied by its text alone, so links in it
  // stay unresolved.
  return ec ? path.lexically_normal() : result;
}

}  // namespace

void ServiceState::notifyWaiters() {
  const std::uint64_t one = 1;
  for (int fd : waiters) {
    // Only an interrupted write is repeated. A full counter fails with EAGAIN on these
    // non-blocking descriptors, which loses nothing: the eventfd is readable already.
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
  announceMaterializedChanges(*this);
}

Parked ServiceState::park(int fd, const std::function<bool()>& ready,
                          std::optional<Clock::time_point> deadline) {
  const int event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (event < 0) {
    throw std::system_error(errno, std::generic_category(), "eventfd");
  }
  std::uint64_t generation;
  {
    // The drop generation is read and the eventfd registered under one lock, before the first look
    // at `ready`. A change made after that look therefore finds the eventfd in `waiters` and ends
    // the poll at once, so no wake-up is lost between checking and sleeping.
    std::lock_guard<std::mutex> lock(mutex);
    generation = dropGeneration;
    waiters.insert(event);
  }
  const auto result = [&] {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        // Readiness is tested before the drop, so a request for which both hold is answered as
        // Ready. With an empty `ready`, the wait ends only by deadline, hang-up, drop or a failed
        // poll.
        if (ready && ready()) {
          return Parked::Ready;
        }
        if (dropGeneration != generation) {
          return Parked::Dropped;
        }
      }
      int timeoutMs = -1;
      if (deadline) {
        // Rounded up, so that 0.4 ms left polls for 1 ms instead of counting as expired; zero or
        // less means the deadline has really passed.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0) {
          return Parked::TimedOut;
        }
        // The cap keeps the value within an int, and a longer wait takes several rounds: 150 s
        // left polls for at most 60 s, 60 s and then 30 s.
        timeoutMs = static_cast<int>(std::min<std::int64_t>(left, 60'000));
      }
      pollfd fds[2] = {{fd, POLLIN | POLLRDHUP, 0}, {event, POLLIN, 0}};
      // An interrupted poll is no failure: no events are reported, and the loop checks the
      // condition and the deadline again.
      if (::poll(fds, 2, timeoutMs) < 0 && errno != EINTR) {
        return Parked::PeerGone;
      }
      // A client sends nothing after its request, so anything on its connection is a hang-up.
      if (fds[0].revents != 0) {
        return Parked::PeerGone;
      }
      if (fds[1].revents != 0) {
        std::uint64_t count;
        // The first read sets the counter back to zero and the next fails with EAGAIN, ending the
        // loop. Undrained, the eventfd would stay readable and each later poll would return at
        // once. Draining comes before the next check, so a signal arriving after it causes another
        // round.
        while (::read(event, &count, sizeof count) > 0) {
        }
      }
    }
  }();
  {
    // Taken out of `waiters` before it is closed: otherwise notifyWaiters() could write to a
    // descriptor number that has since been given to something else.
    std::lock_guard<std::mutex> lock(mutex);
    waiters.erase(event);
  }
  ::close(event);
  return result;
}

// The pointer leads into `domains`, so it holds only until save() or update() replaces the list,
// and only while the mutex is held.
store::DomainRecord* ServiceState::find(const std::string& identifier) {
  auto it = std::find_if(domains.begin(), domains.end(),
                         [&](const store::DomainRecord& r) { return r.domain.identifier == identifier; });
  return it == domains.end() ? nullptr : &*it;
}

store::DomainRecord* ServiceState::match(const std::string& application, const Domain& wanted,
                                         bool anyApplication) {
  for (auto& record : domains) {
    // A given identifier decides alone: when it matches nothing, the display name and volume are
    // not tried.
    if (!wanted.identifier.empty()) {
      if (record.domain.identifier == wanted.identifier && (anyApplication || record.owner == application)) {
        return &record;
      }
    } else if (record.owner == application && record.domain.displayName == wanted.displayName &&
               record.domain.volumeURL == wanted.volumeURL) {
      return &record;
    }
  }
  return nullptr;
}

store::DomainRecord& ServiceState::domainOf(const wire::Json& args) {
  // A missing "domainId" is looked up as the empty string, and refused like any other identifier
  // that is not registered.
  const std::string identifier = args.value("domainId", std::string());
  store::DomainRecord* record = find(identifier);
  if (!record) {
    refuse(providerError(code::kNoSuchItem,
                         "No domain with the identifier \"" + identifier + "\" is registered"));
  }
  return *record;
}

store::ItemTable& ServiceState::table(const std::string& identifier) {
  auto& slot = tables[identifier];
  // If opening the table throws, the slot stays empty and the next call tries again.
  if (!slot) {
    slot = std::make_unique<store::ItemTable>(store::ItemTable::fileFor(identifier));
    // The extension enumerates the whole set when it starts: what the table holds now needs no
    // notice.
    const std::uint64_t generation = slot->materializedState().generation;
    materializedNotices[identifier] = MaterializedNotice{generation, generation, false, 0};
  }
  return *slot;
}

fs::path ServiceState::replicaFolder(const store::DomainRecord& record) const {
  const auto found = backing.find(record.domain.identifier);
  return found == backing.end() ? record.folder : found->second;
}

bool ServiceState::servedByExtension(const store::DomainRecord& record) {
  return linkFor && linkFor(record) != nullptr;
}

std::shared_ptr<host::DomainModel> ServiceState::model(const std::string& identifier) {
  auto& slot = models[identifier];
  if (slot) {
    return slot;
  }
  const store::DomainRecord* record = find(identifier);
  if (!record) {
    // The lookup above has already inserted an empty slot, which must not stay behind for a domain
    // that does not exist.
    models.erase(identifier);
    refuse(providerError(code::kNoSuchItem,
                         "No domain with the identifier \"" + identifier + "\" is registered"));
  }
  host::DomainModel::Setup setup;
  setup.domain = identifier;
  setup.folder = replicaFolder(*record);
  // Beside the tmp folder the extension is given, not in it: the extension moves the contents it is
  // handed into that folder, which fails for a file that is there already.
  setup.stagingFolder = store::domainSupportFolder(identifier) / "staging";
  // The model may outlive the state by the calls it still has out.
  std::weak_ptr<ServiceState> weak = weak_from_this();
  setup.table = [weak, identifier](const std::function<void(store::ItemTable&)>& use) {
    const auto self = weak.lock();
    if (!self) {
      throw std::runtime_error("the daemon is ending");
    }
    std::lock_guard<std::mutex> lock(self->mutex);
    // Looked up again at each use, since the domain may have been removed after the model was
    // made; table() would otherwise make a table for it anew.
    if (!self->find(identifier)) {
      throw std::runtime_error("the domain " + identifier + " was removed");
    }
    use(self->table(identifier));
    // Runs after each use, whether or not it changed a row, and still under the lock that
    // notifyWaiters() needs for `waiters`.
    self->notifyWaiters();
  };
  setup.link = [weak, identifier]() -> std::shared_ptr<host::ExtensionLink> {
    const auto self = weak.lock();
    if (!self) {
      return nullptr;
    }
    std::lock_guard<std::mutex> lock(self->mutex);
    const store::DomainRecord* current = self->find(identifier);
    return current && self->linkFor ? self->linkFor(*current) : nullptr;
  };
  setup.nonMaterializingProcesses = [weak, identifier]() -> std::vector<std::string> {
    // The owner is copied under the lock, and the process names are looked up after it is
    // released.
    std::string owner;
    if (const auto self = weak.lock()) {
      std::lock_guard<std::mutex> lock(self->mutex);
      if (const store::DomainRecord* current = self->find(identifier)) {
        owner = current->owner;
      }
    }
    return owner.empty() ? std::vector<std::string>() : host::nonMaterializingProcessNames(owner);
  };
  slot = host::DomainModel::create(std::move(setup));
  // A disconnected domain's model is told so before its timer and its pending work start.
  if (record->domain.isDisconnected) {
    slot->setConnected(false, record->disconnectReason);
  }
  slot->startTimer(std::chrono::duration_cast<std::chrono::milliseconds>(kChangeEnumerationInterval));
  slot->resumePending();
  return slot;
}

void ServiceState::resumeChanges() {
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& record : domains) {
    const std::string& identifier = record.domain.identifier;
    try {
      // The empty path stands for the whole domain, so one pending row anywhere is enough. The
      // result of model() is not needed: making the model resumes the pending changes.
      if (table(identifier).anyPendingAtOrBelow(std::string()) && servedByExtension(record)) {
        model(identifier);
      }
    } catch (const std::exception&) {
      // A table that cannot be read waits for the domain's next use.
    } catch (const Refusal&) {
    }
  }
}

void ServiceState::save(const std::vector<store::DomainRecord>& updated) {
  // If this throws, `domains` keeps the old list. Once the assignment below runs, pointers and
  // references from find(), match(), domainOf() and locate() must not be used any more.
  store::saveDomains(updated);
  domains = updated;
}

void ServiceState::update(const std::string& identifier,
                          const std::function<void(store::DomainRecord&)>& change) {
  // The change is made on a copy, so a `change` that throws leaves the state as it was. An unknown
  // identifier changes no record, but the list is still saved and the waiters woken.
  auto updated = domains;
  for (auto& record : updated) {
    if (record.domain.identifier == identifier) {
      change(record);
    }
  }
  save(updated);
  notifyWaiters();
}

std::optional<std::pair<store::DomainRecord*, std::string>> ServiceState::locate(const fs::path& path) {
  const auto inside = [&](const fs::path& wanted, bool resolved) {
    for (auto& record : domains) {
      // A mounted folder is resolved only up to its parent: looking into the mount would wait
      // for this daemon's own answer, under the lock its caller holds.
      const fs::path folder =
          resolved ? normalised(record.folder.parent_path()) / record.folder.filename() : record.folder;
      // For a folder /a/Docs, the path /a/Docs/x/y.txt gives "x/y.txt", the folder itself gives
      // ".", returned as "", and /a/Docs2 gives "../Docs2", which is outside. Whole steps are
      // compared, so an item named "..x" still counts as inside.
      const fs::path relative = wanted.lexically_relative(folder.lexically_normal());
      if (!relative.empty() && *relative.begin() != "..") {
        return std::optional(std::make_pair(&record, relative == "." ? std::string() : relative.string()));
      }
    }
    return std::optional<std::pair<store::DomainRecord*, std::string>>();
  };
  // The path as given names a domain's item without a look at the file system; a path through
  // links is resolved.
  if (auto found = inside(path.lexically_normal(), false)) {
    return found;
  }
  return inside(normalised(path), true);
}

namespace {

using Fd = platform::UniqueFd;

[[noreturn]] void refuseItemPath(const fs::path& root, const std::string& relative, const std::string& why) {
  refuse(cocoaError(code::kFileWriteInvalidFileName,
                    "\"" + relative + "\" below " + root.string() + " cannot be used: " + why));
}

[[noreturn]] void refuseItemPath(const fs::path& root, const std::string& relative, int error) {
  refuseItemPath(root, relative,
                 error == ELOOP || error == ENOTDIR ? "a link or a file lies on the way"
                                                    : std::string(std::strerror(error)));
}

using itempath::Place;

Place placeOf(const fs::path& root, const std::string& relative, bool create) {
  // Both ways through the callback throw a Refusal, so callers get a Place only for a path that
  // can be used.
  return itempath::placeOf(root, relative, create, 0777, [&](int error) {
    if (error == EINVAL) {
      refuseItemPath(root, relative, "not a relative path without \".\" or \"..\" steps");
    }
    refuseItemPath(root, relative, error);
  });
}

// -1 with errno when there is no regular file (EINVAL: something else than a regular file).
Fd openItemFile(const Place& place, int flags) {
  return itempath::openRegularFile(place, flags, 0666);
}

}  // namespace

void writeItemFile(const fs::path& root, const std::string& relative, const std::string& bytes) {
  const Place place = placeOf(root, relative, true);
  // Truncated only once it is known to be a regular file.
  const Fd file = openItemFile(place, O_WRONLY | O_CREAT);
  if (file.get() < 0) {
    refuseItemPath(root, relative, errno == EINVAL ? "it is not a regular file" : std::strerror(errno));
  }
  if (::ftruncate(file.get(), 0) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot write an item's file");
  }
  itempath::writeAll(file.get(), bytes, "cannot write an item's file");
  // Reached only when all bytes are written; a failed write throws before any notice of the
  // change.
  host::replicaChanged(root, relative);
}

bool hasItemFile(const fs::path& root, const std::string& relative) {
  try {
    return openItemFile(placeOf(root, relative, false), O_RDONLY).get() >= 0;
  } catch (const Refusal&) {
    // Only refusals turn into false; other exceptions reach the caller.
    return false;
  }
}

std::optional<std::string> readItemFile(const fs::path& root, const std::string& relative) {
  const Place place = placeOf(root, relative, false);
  const Fd file = openItemFile(place, O_RDONLY);
  if (file.get() < 0) {
    return std::nullopt;
  }
  return itempath::readAll(file.get(), "cannot read an item's file");
}

bool moveItemFile(const fs::path& root, const std::string& relative, const fs::path& to) {
  const Place place = placeOf(root, relative, false);
  // Opened only to check that a regular file is there; the descriptor is not used for the move.
  if (openItemFile(place, O_RDONLY).get() < 0) {
    return false;
  }
  fs::create_directories(to.parent_path());
  // The rename starts from the parent folder already opened, so the way to the file is not walked
  // again. A file already at `to` is replaced.
  if (::renameat(place.parent.get(), place.name.c_str(), AT_FDCWD, to.c_str()) == 0) {
    return true;
  }
  // Only a move between file systems falls back to copying, which holds the whole file in memory.
  if (errno != EXDEV) {
    throw std::system_error(errno, std::generic_category(), "cannot move " + (root / relative).string());
  }
  const auto bytes = readItemFile(root, relative);
  if (!bytes) {
    return false;
  }
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
  if (!out) {
    throw std::runtime_error("cannot write " + to.string());
  }
  ::unlinkat(place.parent.get(), place.name.c_str(), 0);
  return true;
}

}  // namespace kiv::platform::fileprovider::daemon
