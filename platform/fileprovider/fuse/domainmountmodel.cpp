#include "platform/fileprovider/fuse/domainmountmodel.h"

#include <cerrno>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

#include "platform/fileprovider/servicestate.h"

namespace kiv::platform::fileprovider::fuse {

namespace {

using host::DomainModel;

// Waits for the model's answer to a call it was handed. An edit is applied on this thread when the
// model's queue is idle: the program waits for no other thread.
int answerOf(const std::function<void(DomainModel::Done)>& start, DomainModel* edits = nullptr) {
  auto promise = std::make_shared<std::promise<std::optional<Error>>>();
  auto answer = promise->get_future();
  start([promise](std::optional<Error> error) { promise->set_value(std::move(error)); });
  if (edits) {
    edits->applyWaitingEdits();
  }
  const auto error = answer.get();
  return error ? errnoOf(*error) : 0;
}

}  // namespace

int errnoOf(const Error& error) {
  if (error.domain == kCocoaErrorDomain) {
    switch (error.code) {
      case code::kNoSuchFile:
        return ENOENT;
      case code::kFileWriteFileExists:
        return EEXIST;
      case code::kFileWriteInvalidFileName:
        return EINVAL;
      case code::kFileWriteOutOfSpace:
        return ENOSPC;
      case code::kWriteNoPermission:
      case code::kFileReadNoPermission:
        return EACCES;
      case code::kUserCancelled:
        return ECANCELED;
      default:
        return EIO;
    }
  }
  if (error.domain == kFileProviderErrorDomain && error.code == code::kNoSuchItem) {
    return ENOENT;
  }
  return EIO;
}

DomainMountModel::DomainMountModel(std::weak_ptr<daemon::ServiceState> state, std::string domain)
    : state_(std::move(state)), domain_(std::move(domain)) {}

std::optional<std::uint64_t> DomainMountModel::datalessSize(const std::string& path) {
  const auto s = state_.lock();
  if (!s) {
    return std::nullopt;
  }
  std::lock_guard<std::mutex> lock(s->mutex);
  if (!s->find(domain_)) {
    return std::nullopt;
  }
  try {
    return s->table(domain_).datalessSize(path);
  } catch (const std::exception&) {
    return std::nullopt;  // an item table that cannot be read shows the plain file
  }
}

std::map<std::string, std::uint64_t> DomainMountModel::datalessSizes(const std::string& folder) {
  std::map<std::string, std::uint64_t> sizes;
  const auto s = state_.lock();
  if (!s) {
    return sizes;
  }
  std::lock_guard<std::mutex> lock(s->mutex);
  if (!s->find(domain_)) {
    return sizes;
  }
  try {
    store::ItemTable& table = s->table(domain_);
    std::string parent = kRootContainerItemIdentifier;
    if (!folder.empty()) {
      const auto row = table.byPath(folder);
      if (!row || !row->folder) {
        return sizes;
      }
      parent = row->identifier;
    }
    const std::string prefix = folder.empty() ? std::string() : folder + "/";
    for (auto& [path, size] : table.datalessSizesOf(parent)) {
      if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
          path.find('/', prefix.size()) == std::string::npos) {
        sizes.emplace(path.substr(prefix.size()), size);
      }
    }
  } catch (const std::exception&) {
  }
  return sizes;
}

void DomainMountModel::startListings(const std::shared_ptr<Folders>& folders,
                                     const std::shared_ptr<DomainModel>& model,
                                     const std::optional<std::string>& path, bool urgent,
                                     bool behindMayStart) {
  std::optional<std::string> now;  // a listing a program waits for, started at once
  std::vector<std::string> behind;
  {
    std::lock_guard<std::mutex> lock(folders->mutex);
    if (path) {
      auto& folder = folders->byPath[*path];
      if (folder.running.valid() && !folder.started) {
        if (urgent) {
          folder.started = true;
          now = *path;
        } else {
          folders->queued.push_back(*path);
        }
      }
    }
    while (behindMayStart && folders->behind < kListingsBehind && !folders->queued.empty()) {
      std::string next = std::move(folders->queued.front());
      folders->queued.pop_front();
      auto& folder = folders->byPath[next];
      if (folder.running.valid() && !folder.started) {
        folder.started = true;
        ++folders->behind;
        behind.push_back(std::move(next));
      }
    }
  }
  const auto list = [&](const std::string& folderPath, bool counted) {
    model->list(folderPath, kListingPageSize,
                [folders, folderPath, counted](DomainModel::Listing, std::optional<Error> error) {
                  std::shared_ptr<std::promise<bool>> done;
                  {
                    std::lock_guard<std::mutex> lock(folders->mutex);
                    auto& folder = folders->byPath[folderPath];
                    if (!error) {
                      folder.listed = true;
                    } else {
                      folder.retryAfter = std::chrono::steady_clock::now() + kListingWait;
                    }
                    folder.running = {};
                    folder.started = false;
                    done = std::move(folder.done);
                    if (counted) {
                      --folders->behind;
                    }
                  }
                  if (done) {
                    done->set_value(!error);
                  }
                });
  };
  if (now) {
    list(*now, false);
  }
  for (const auto& folderPath : behind) {
    list(folderPath, true);
  }
}

int DomainMountModel::prepareFolder(const std::string& path, bool complete) {
  const auto now = std::chrono::steady_clock::now();
  std::shared_future<bool> listing;
  {
    std::lock_guard<std::mutex> lock(folders_->mutex);
    auto& folder = folders_->byPath[path];
    if (folder.listed || (!folder.running.valid() && now < folder.retryAfter)) {
      return 0;
    }
    // Shown from the table while its listing waits its turn, which this opening would not bring
    // nearer: nothing to ask of the daemon.
    if (!complete && folder.known && folder.running.valid() &&
        (folders_->behind >= kListingsBehind || folders_->queued.empty())) {
      return 0;
    }
    listing = folder.running;
  }
  std::shared_ptr<DomainModel> model;
  bool known = false;    // whether the table holds items of the folder already
  bool pending = false;  // whether local changes wait to go out
  if (const auto s = state_.lock()) {
    std::lock_guard<std::mutex> lock(s->mutex);
    const store::DomainRecord* record = s->find(domain_);
    try {
      if (record && s->servedByExtension(*record)) {
        model = s->model(domain_);
        store::ItemTable& table = s->table(domain_);
        const auto row = path.empty() ? std::nullopt : table.byPath(path);
        if (path.empty()) {
          known = table.hasChildren(kRootContainerItemIdentifier);
        } else if (row && row->folder) {
          known = table.hasChildren(row->identifier);
        } else if (row || table.packageHolding(path)) {
          return 0;  // a package: what it holds comes with its contents, never in a listing
        }
        pending = table.anyPendingAtOrBelow(std::string());
      }
    } catch (const daemon::Refusal&) {
    } catch (const std::exception&) {
    }
  }
  if (!model) {
    return 0;  // nothing beyond the table to ask
  }
  // The working set need not hold every folder's children: a folder is listed through the
  // extension when it is first opened or a name in it is not found. Should the extension not
  // answer in time, or fail, the folder shows what the table holds and is asked again later.
  // A folder whose items the working set brought shows them at once, however many programs open
  // it meanwhile, while the extension lists it behind: what the listing changes shows as it is
  // taken in. Those listings go a few at a time, started as programs open folders, and none while
  // local changes wait to go out, which would wait behind them in the extension and the engine.
  // A name looked for that is not there waits for the listing, as does a folder the table knows
  // nothing of; theirs start at once.
  const bool waits = complete || !known;
  if (!listing.valid() || waits || !pending) {
    bool made = false;  // whether this asks for the folder's listing first
    {
      std::lock_guard<std::mutex> lock(folders_->mutex);
      auto& folder = folders_->byPath[path];
      folder.known = known;
      if (!folder.running.valid()) {
        folder.done = std::make_shared<std::promise<bool>>();
        folder.running = folder.done->get_future().share();
        folder.started = false;
        made = true;
      }
      listing = folder.running;
    }
    startListings(folders_, model, made || waits ? std::optional<std::string>(path) : std::nullopt, waits,
                  !pending);
  }
  if (!waits) {
    return 0;
  }
  if (listing.wait_for(kListingWait) != std::future_status::ready) {
    std::lock_guard<std::mutex> lock(folders_->mutex);
    folders_->byPath[path].retryAfter = std::chrono::steady_clock::now() + kListingWait;
  }
  return 0;
}

int DomainMountModel::materialize(const std::string& path, const Caller& caller, Cancellation& cancel) {
  const auto s = state_.lock();
  if (!s) {
    return EIO;
  }
  std::shared_ptr<DomainModel> model;
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    const store::DomainRecord* record = s->find(domain_);
    if (!record) {
      return ENOENT;
    }
    try {
      if (s->servedByExtension(*record)) {
        model = s->model(domain_);
      } else {
        // A domain the test controls made, which no extension serves: their contents stand for
        // the download.
        auto row = s->table(domain_).byPath(path);
        if (!row) {
          return ENOENT;
        }
        if (row->materialized) {
          return 0;
        }
        if (!row->content) {
          return EIO;
        }
        daemon::writeItemFile(s->replicaFolder(*record), path, *row->content);
        row->materialized = true;
        s->table(domain_).put(*row);
        s->notifyWaiters();
        return 0;
      }
    } catch (const std::exception&) {
      return EIO;
    } catch (const daemon::Refusal&) {
      return EIO;
    }
  }
  return answerOf([&](DomainModel::Done done) {
    model->fetch(DomainModel::ItemReference::path(path), caller.processName, &cancel, std::move(done));
  });
}

namespace {

std::shared_ptr<DomainModel> modelOf(const std::weak_ptr<daemon::ServiceState>& state,
                                     const std::string& domain) {
  const auto s = state.lock();
  if (!s) {
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(s->mutex);
  try {
    return s->model(domain);
  } catch (const daemon::Refusal&) {
    return nullptr;
  }
}

}  // namespace

int DomainMountModel::makeFolder(const std::string& path) {
  const auto model = modelOf(state_, domain_);
  const int error =
      model ? answerOf([&](DomainModel::Done done) { model->makeFolder(path, std::move(done)); }, model.get())
            : EIO;
  if (!error) {
    // What a folder made here holds was made here too, and what others put in it later comes with
    // the working set: there is nothing to list through the extension when it is opened.
    std::lock_guard<std::mutex> lock(folders_->mutex);
    folders_->byPath[path].listed = true;
  }
  return error;
}

int DomainMountModel::createFile(const std::string& path) {
  const auto model = modelOf(state_, domain_);
  return model ? answerOf(
                     [&](DomainModel::Done done) { model->writeFile(path, std::string(), std::move(done)); },
                     model.get())
               : EIO;
}

int DomainMountModel::writing(const std::string& path, bool create, std::uint64_t& hold) {
  const auto model = modelOf(state_, domain_);
  if (!model) {
    return EIO;
  }
  const int error = answerOf(
      [&](DomainModel::Done done) { hold = model->writing(path, create, std::move(done)); }, model.get());
  if (!error) {
    std::lock_guard<std::mutex> lock(holdsMutex_);
    holds_.emplace(hold, model);
  }
  return error;
}

void DomainMountModel::closed(std::uint64_t hold) {
  std::shared_ptr<DomainModel> model;
  {
    std::lock_guard<std::mutex> lock(holdsMutex_);
    if (const auto found = holds_.find(hold); found != holds_.end()) {
      model = found->second.lock();
      holds_.erase(found);
    }
  }
  if (model) {
    model->closedAfterWriting(hold);
  }
}

int DomainMountModel::modified(const std::string& path) {
  const auto model = modelOf(state_, domain_);
  if (model && model->writtenInPlaceKept(path)) {
    return 0;
  }
  return model ? answerOf([&](DomainModel::Done done) { model->writtenInPlace(path, std::move(done)); },
                          model.get())
               : EIO;
}

int DomainMountModel::move(const std::string& from, const std::string& to, bool replace) {
  const auto model = modelOf(state_, domain_);
  if (!model) {
    return EIO;
  }
  if (!replace) {
    return answerOf([&](DomainModel::Done done) { model->move(from, to, std::move(done)); }, model.get());
  }
  // A file saved over another keeps the other's identity: its contents become a modification of
  // it, and the file they came from goes.
  return answerOf([&](DomainModel::Done done) { model->replace(from, to, std::move(done)); }, model.get());
}

int DomainMountModel::timesChanged(const std::string& path) {
  const auto model = modelOf(state_, domain_);
  return model ? answerOf([&](DomainModel::Done done) { model->timesChanged(path, std::move(done)); },
                          model.get())
               : EIO;
}

int DomainMountModel::remove(const std::string& path) {
  const auto model = modelOf(state_, domain_);
  return model ? answerOf([&](DomainModel::Done done) { model->remove(path, std::move(done)); }, model.get())
               : EIO;
}

int DomainMountModel::synced() {
  // Every edit answered so far is committed to the item table: its log reaching the disk is what
  // is waited for, here and together with the others syncing at the moment, not the model's turn.
  std::shared_ptr<store::CommitLog> commits;
  if (const auto s = state_.lock()) {
    std::lock_guard<std::mutex> lock(s->mutex);
    try {
      if (s->find(domain_)) {
        commits = s->table(domain_).commits();
      }
    } catch (const std::exception&) {
    }
  }
  if (!commits) {
    return EIO;
  }
  try {
    commits->sync();
  } catch (const std::exception&) {
    return EIO;
  }
  return 0;
}

}  // namespace kiv::platform::fileprovider::fuse
