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
  std::optional<store::ItemRow> row;
  try {
    row = s->table(domain_).byPath(path);
  } catch (const std::exception&) {
    return std::nullopt;  // an item table that cannot be read shows the plain file
  }
  if (!row || row->materialized || row->folder) {
    return std::nullopt;
  }
  if (!row->reported.empty()) {
    const auto item = wire::Json::parse(row->reported, nullptr, false);
    if (item.is_object()) {
      if (const auto size = item.find("documentSize"); size != item.end() && size->is_number_unsigned()) {
        return size->get<std::uint64_t>();
      }
    }
  }
  return row->content ? row->content->size() : 0;
}

int DomainMountModel::prepareFolder(const std::string& path) {
  const auto now = std::chrono::steady_clock::now();
  std::shared_future<bool> listing;
  {
    std::lock_guard<std::mutex> lock(listedMutex_);
    auto& folder = folders_[path];
    if (folder.listed || (!folder.running.valid() && now < folder.retryAfter)) {
      return 0;
    }
    listing = folder.running;
  }
  if (!listing.valid()) {
    std::shared_ptr<DomainModel> model;
    if (const auto s = state_.lock()) {
      std::lock_guard<std::mutex> lock(s->mutex);
      const store::DomainRecord* record = s->find(domain_);
      try {
        if (record && s->servedByExtension(*record)) {
          model = s->model(domain_);
        }
      } catch (const daemon::Refusal&) {
      }
    }
    if (!model) {
      return 0;  // nothing beyond the table to ask
    }
    // The working set need not hold every folder's children: a folder is listed through the
    // extension when it is first opened or a name in it is not found. Should the extension not
    // answer in time, or fail, the folder shows what the table holds and is asked again later.
    auto promise = std::make_shared<std::promise<bool>>();
    std::lock_guard<std::mutex> lock(listedMutex_);
    auto& folder = folders_[path];
    if (folder.running.valid()) {
      listing = folder.running;  // another request started it meanwhile
    } else {
      listing = folder.running = promise->get_future().share();
      model->list(path, std::nullopt, [promise](DomainModel::Listing, std::optional<Error> error) {
        promise->set_value(!error);
      });
    }
  }
  const bool listed = listing.wait_for(kListingWait) == std::future_status::ready && listing.get();
  std::lock_guard<std::mutex> lock(listedMutex_);
  auto& folder = folders_[path];
  if (listed) {
    folder.listed = true;
  } else {
    folder.retryAfter = std::chrono::steady_clock::now() + kListingWait;
  }
  folder.running = {};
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
