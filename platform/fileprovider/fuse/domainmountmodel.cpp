#include "platform/fileprovider/fuse/domainmountmodel.h"

#include <cerrno>
#include <functional>
#include <future>
#include <mutex>

#include "platform/fileprovider/servicestate.h"

namespace kiv::platform::fileprovider::fuse {

namespace {

using host::DomainModel;

// Waits for the model's answer to a call it was handed.
int answerOf(const std::function<void(DomainModel::Done)>& start) {
  auto promise = std::make_shared<std::promise<std::optional<Error>>>();
  auto answer = promise->get_future();
  start([promise](std::optional<Error> error) { promise->set_value(std::move(error)); });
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

int DomainMountModel::prepareFolder(const std::string& path, bool complete) {
  const auto now = std::chrono::steady_clock::now();
  std::shared_future<bool> listing;
  {
    std::lock_guard<std::mutex> lock(folders_->mutex);
    auto& folder = folders_->byPath[path];
    if (folder.listed || (!folder.running.valid() && now < folder.retryAfter)) {
      return 0;
    }
    listing = folder.running;
  }
  std::shared_ptr<DomainModel> model;
  bool known = false;  // whether the table holds items of the folder already
  if (const auto s = state_.lock()) {
    std::lock_guard<std::mutex> lock(s->mutex);
    const store::DomainRecord* record = s->find(domain_);
    try {
      if (record && s->servedByExtension(*record)) {
        model = s->model(domain_);
        store::ItemTable& table = s->table(domain_);
        if (path.empty()) {
          known = table.hasChildren(kRootContainerItemIdentifier);
        } else if (const auto row = table.byPath(path); row && row->folder) {
          known = table.hasChildren(row->identifier);
        }
      }
    } catch (const daemon::Refusal&) {
    } catch (const std::exception&) {
    }
  }
  if (!model) {
    return 0;  // nothing beyond the table to ask
  }
  if (!listing.valid()) {
    // The working set need not hold every folder's children: a folder is listed through the
    // extension when it is first opened or a name in it is not found. Should the extension not
    // answer in time, or fail, the folder shows what the table holds and is asked again later.
    auto promise = std::make_shared<std::promise<bool>>();
    bool start = false;
    {
      std::lock_guard<std::mutex> lock(folders_->mutex);
      auto& folder = folders_->byPath[path];
      if (folder.running.valid()) {
        listing = folder.running;  // another request started it meanwhile
      } else {
        listing = folder.running = promise->get_future().share();
        start = true;
      }
    }
    if (start) {
      model->list(path, kListingPageSize,
                  [promise, folders = folders_, path](DomainModel::Listing, std::optional<Error> error) {
                    {
                      std::lock_guard<std::mutex> done(folders->mutex);
                      auto& listed = folders->byPath[path];
                      if (!error) {
                        listed.listed = true;
                      } else {
                        listed.retryAfter = std::chrono::steady_clock::now() + kListingWait;
                      }
                      listed.running = {};
                    }
                    promise->set_value(!error);
                  });
    }
  }
  // A folder whose items the working set brought shows them at once while the extension lists
  // it behind, however many programs open it meanwhile: what the listing changes shows as it is
  // taken in. A name looked for that is not there waits for the listing, as does a folder the
  // table knows nothing of.
  if (!complete && known) {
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
  return model ? answerOf([&](DomainModel::Done done) { model->makeFolder(path, std::move(done)); }) : EIO;
}

int DomainMountModel::createFile(const std::string& path) {
  const auto model = modelOf(state_, domain_);
  return model ? answerOf(
                     [&](DomainModel::Done done) { model->writeFile(path, std::string(), std::move(done)); })
               : EIO;
}

int DomainMountModel::modified(const std::string& path) {
  const auto model = modelOf(state_, domain_);
  return model ? answerOf([&](DomainModel::Done done) { model->writtenInPlace(path, std::move(done)); })
               : EIO;
}

int DomainMountModel::move(const std::string& from, const std::string& to, bool replace) {
  const auto model = modelOf(state_, domain_);
  if (!model) {
    return EIO;
  }
  if (!replace) {
    return answerOf([&](DomainModel::Done done) { model->move(from, to, std::move(done)); });
  }
  // A file saved over another keeps the other's identity: its contents become a modification of
  // it, and the file they came from goes.
  return answerOf([&](DomainModel::Done done) { model->replace(from, to, std::move(done)); });
}

int DomainMountModel::timesChanged(const std::string& path) {
  const auto model = modelOf(state_, domain_);
  return model ? answerOf([&](DomainModel::Done done) { model->timesChanged(path, std::move(done)); }) : EIO;
}

int DomainMountModel::remove(const std::string& path) {
  const auto model = modelOf(state_, domain_);
  return model ? answerOf([&](DomainModel::Done done) { model->remove(path, std::move(done)); }) : EIO;
}

}  // namespace kiv::platform::fileprovider::fuse
