// Contents of a domain's files made present: one download of the extension per item, shared by
// every request that waits for it, and the file the extension hands over taken into the replica.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "platform/fileprovider/host/domainmodel.h"

namespace fs = std::filesystem;

namespace kiv::platform::fileprovider::host {

namespace {

using wire::Json;

Error cancelled() {
  return wire::makeError(kCocoaErrorDomain, code::kUserCancelled, "The read was cancelled");
}

// What the program sees when the extension's file is gone or is no file: as if the item vanished.
Error vanished(const ItemIdentifier& identifier, const std::string& why) {
  return wire::makeError(kFileProviderErrorDomain, code::kNoSuchItem,
                         "The contents of " + identifier + " were not handed over: " + why);
}

// The absolute path under "contents" in the reply, or nothing if the result is no object, the
// entry is missing or no string, or the path is relative. A relative path would depend on this
// process's working directory.
std::optional<fs::path> handedPath(const client::Reply& reply) {
  const Json& result = reply.result;
  if (!result.is_object()) {
    return std::nullopt;
  }
  const auto contents = result.find("contents");
  if (contents == result.end() || !contents->is_string()) {
    return std::nullopt;
  }
  fs::path path = contents->get<std::string>();
  return path.is_absolute() ? std::optional<fs::path>(std::move(path)) : std::nullopt;
}

// A handed-over file that is not taken goes all the same: the extension let go of it. Only a
// regular file or a link is removed (the link itself, never what it names).
void discard(const std::optional<fs::path>& path) {
  struct stat st {};
  if (path && ::lstat(path->c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
    ::unlink(path->c_str());
  }
}

}  // namespace

// Only queues the work, so the caller gets its answer through `done`. The waiter number ties a
// later cancellation to this one request, since several requests can wait for the same download.
void DomainModel::fetch(ItemReference item, std::string executable, Cancellation* cancellation, Done done) {
  const std::uint64_t waiter = ++nextWaiter_;
  post([self = shared_from_this(), item = std::move(item), executable = std::move(executable), waiter,
        done = std::move(done)] { self->startFetch(item, executable, waiter, done); });
  // After the request is queued, so that its giving up always comes after it.
  if (cancellation) {
    // Held weakly, so a cancellation that outlives the model neither keeps it alive nor calls into
    // it.
    std::weak_ptr<DomainModel> weak = shared_from_this();
    cancellation->onCancel([weak, waiter] {
      if (const auto self = weak.lock()) {
        self->post([self, waiter] { self->giveUp(waiter); });
      }
    });
  }
}

// An empty name is never refused; sendFetch() reports such a request to the extension as the
// system's. The list is asked for anew at each check, so a change applies to the next fetch.
bool DomainModel::deniesMaterializing(const std::string& executable) const {
  if (executable.empty() || !setup_.nonMaterializingProcesses) {
    return false;
  }
  const auto names = setup_.nonMaterializingProcesses();
  return std::find(names.begin(), names.end(), executable) != names.end();
}

// Answers at once if the item is unknown, needs no download or may not be downloaded by this
// program; otherwise it joins the running download or starts one. The order matters: a file
// already present is readable even by a refused program, and a refused program cannot slip in by
// joining another's download.
void DomainModel::startFetch(const ItemReference& item, const std::string& executable, std::uint64_t waiter,
                             Done done) {
  std::optional<store::ItemRow> row;
  try {
    withTable([&](store::ItemTable& table) {
      row =
          item.kind == ItemReference::Kind::Path ? table.byPath(item.value) : table.byIdentifier(item.value);
    });
  } catch (const std::exception& e) {
    done(wire::makeError(kCocoaErrorDomain, code::kFileWriteUnknown, e.what()));
    return;
  }
  if (!row) {
    done(wire::makeError(kCocoaErrorDomain, code::kNoSuchFile, "No item " + item.value));
    return;
  }
  // Local changes stand: a file written here is never replaced by what the extension has.
  if (row->folder || row->materialized || row->dirty) {
    done(std::nullopt);
    return;
  }
  if (deniesMaterializing(executable)) {
    log(executable + " may not download " + row->path + "; refused");
    done(wire::makeError(kCocoaErrorDomain, code::kFileReadNoPermission,
                         executable + " may not download the contents of " + row->path));
    return;
  }
  // Joining sends nothing to the extension, which therefore hears only the name of the program
  // that started the download.
  const auto running = fetches_.find(row->identifier);
  if (running != fetches_.end()) {
    running->second.waiters.push_back({waiter, std::move(done)});
    return;
  }
  // The key 0 is a placeholder that sendFetch() replaces straight away; the entry must exist first
  // because sendFetch() looks it up with at().
  fetches_[row->identifier] = PendingFetch{0, {{waiter, std::move(done)}}};
  sendFetch(row->identifier, executable);
}

// Each send takes a fresh key and stores it in the entry. A reply counts only while its key is
// still the stored one, so a late reply to an abandoned download cannot answer a newer fetch of
// the same item.
void DomainModel::sendFetch(const ItemIdentifier& identifier, const std::string& executable) {
  const std::uint64_t key = ++nextFetchKey_;
  fetches_.at(identifier).key = key;
  Json args{{"identifier", identifier},
            {"fetch", key},
            {"request", Json{{"executable", executable}, {"system", executable.empty()}}}};
  linkCall("fetchContents", std::move(args), [this, identifier, key, executable](client::Reply reply) {
    const auto it = fetches_.find(identifier);
    if (reply.error && reply.error->domain == kFileProviderErrorDomain &&
        reply.error->code == code::kServerUnreachable && it != fetches_.end() && it->second.key == key &&
        it->second.attempts < kFetchAttempts) {
      // The entry stays in fetches_ during the delay, so its waiters are kept, new requests can
      // still join and the attempts add up over the resends. Once kFetchAttempts is reached the
      // error goes to the waiters through fetchAnswered().
      ++it->second.attempts;
      log("the extension was not reached for " + identifier + " (" + reply.error->description +
          "); asking again");
      std::weak_ptr<DomainModel> weak = shared_from_this();
      setup_.schedule(kFetchRetryDelay, [weak, identifier, key, executable] {
        if (const auto self = weak.lock()) {
          self->post([self, identifier, key, executable] {
            // Unless every reader gave up meanwhile.
            if (const auto again = self->fetches_.find(identifier);
                again != self->fetches_.end() && again->second.key == key) {
              self->sendFetch(identifier, executable);
            }
          });
        }
      });
      return;
    }
    fetchAnswered(identifier, key, reply);
  });
}

// Ends a download: the file is taken or discarded first, then the waiters get one shared result. A
// reader told of success can therefore open the file at once.
void DomainModel::fetchAnswered(const ItemIdentifier& identifier, std::uint64_t key,
                                const client::Reply& reply) {
  const auto it = fetches_.find(identifier);
  if (it == fetches_.end() || it->second.key != key) {
    // Every request gave up on this download.
    discard(handedPath(reply));
    return;
  }
  // The waiters are moved out and the entry is erased before anyone is answered, so a request made
  // from now on is judged by the item's row and does not join a finished download.
  auto waiters = std::move(it->second.waiters);
  fetches_.erase(it);
  std::optional<Error> error = reply.error;
  if (error) {
    discard(handedPath(reply));
    log("fetching " + identifier + " failed: " + error->description + " (" + error->domain + " " +
        std::to_string(error->code) + ")");
  } else {
    error = takeContents(identifier, reply);
  }
  for (auto& waiter : waiters) {
    waiter.done(error);
  }
  if (!error) {
    materializedItemsChanged();
  }
}

// Moves the handed-over file into the replica and records it in the item's row. The result is
// empty on success, and also when the replica's own contents were kept. On the failing paths that
// have a file, it is discarded.
std::optional<Error> DomainModel::takeContents(const ItemIdentifier& identifier, const client::Reply& reply) {
  const auto handed = handedPath(reply);
  if (!handed) {
    log("the extension handed over no file for " + identifier);
    return vanished(identifier, "no file");
  }
  std::optional<ReportedItem> item;
  // The item is optional in the reply. If present it must parse and name the item asked for, or
  // the whole answer is refused before the replica is touched.
  if (const auto json = reply.result.find("item"); json != reply.result.end() && !json->is_null()) {
    std::string why;
    item = reportedItem(*json, why);
    if (!item || item->identifier != identifier) {
      discard(handed);
      log("refused the fetched contents of " + identifier + ": " + (item ? "another item's" : why));
      return wire::makeError(kCocoaErrorDomain, code::kFileWriteUnknown,
                             "The extension's answer to the fetch of " + identifier + " is malformed");
    }
  }
  std::optional<Error> error;
  try {
    withTable([&](store::ItemTable& table) {
      auto row = table.byIdentifier(identifier);
      if (!row) {
        discard(handed);
        error = wire::makeError(kFileProviderErrorDomain, code::kNoSuchItem, identifier + " is gone");
        return;
      }
      // Checked again because the download took time: a write in the meantime may have made the
      // row dirty or materialized. The waiters still get success, since there are contents to
      // read.
      if (row->materialized || row->dirty) {
        discard(handed);  // what the replica holds now stands
        return;
      }
      // Without an item in the reply, the one last reported and stored in the row tells whether
      // this is a package and when it was modified.
      std::optional<ReportedItem> known = item;
      if (!known && !row->reported.empty()) {
        std::string why;
        known = reportedItem(Json::parse(row->reported, nullptr, false), why);
      }
      // A package's contents are a folder, a file's a regular file.
      replica_.adopt(*handed, row->path, known && known->package);
      row->materialized = true;
      row->content.reset();
      // The fetched file shows when its contents last changed at the extension, not when they
      // were fetched.
      if (known && known->modified) {
        replica_.setModified(row->path, *known->modified);
      }
      if (item) {
        if (item->version) {
          row->contentVersion = item->version->contentVersion;
          row->metadataVersion = item->version->metadataVersion;
        }
        // The report is stored only if it agrees with the row's parent and name. If the extension
        // reports another place, the row keeps its old report, while the versions above are taken
        // either way.
        if (item->parent == row->parent && item->filename == row->name) {
          row->reported = item->reported;
        }
      }
      table.put(*row);
    });
  } catch (const std::system_error& e) {
    discard(handed);
    log("cannot take the contents of " + identifier + ": " + e.what());
    const int errc = e.code().value();
    // EINVAL and ENOENT mean the handed-over path was unusable or gone, so the reader sees a
    // missing item. Other errors, such as ENOSPC on a full disk, are reported as a failed write.
    error = errc == EINVAL || errc == ENOENT
                ? vanished(identifier, e.what())
                : wire::makeError(kCocoaErrorDomain, code::kFileWriteUnknown, e.what());
  } catch (const std::exception& e) {
    discard(handed);
    error = wire::makeError(kCocoaErrorDomain, code::kFileWriteUnknown, e.what());
  }
  return error;
}

// Answers one waiter with the cancelled error and leaves the others waiting. If the number is no
// longer found, the request was answered before and nothing happens, so a request is not answered
// twice.
void DomainModel::giveUp(std::uint64_t waiter) {
  for (auto it = fetches_.begin(); it != fetches_.end(); ++it) {
    auto& waiters = it->second.waiters;
    const auto found =
        std::find_if(waiters.begin(), waiters.end(), [&](const FetchWaiter& w) { return w.id == waiter; });
    if (found == waiters.end()) {
      continue;
    }
    Done done = std::move(found->done);
    waiters.erase(found);
    if (waiters.empty()) {
      // The key is copied and the identifier logged before erase() invalidates the iterator. With
      // the entry gone, a reply that still arrives fails the key check and its file is discarded.
      const std::uint64_t key = it->second.key;
      log("every read of " + it->first + " gave up; its fetch is cancelled");
      fetches_.erase(it);
      linkCall("cancelFetch", Json{{"fetch", key}}, [](client::Reply) {});
    }
    done(cancelled());
    return;
  }
}

// Keeps at most one of these calls out at a time. Changes during a call only set a flag, so three
// downloads that finish meanwhile lead to one further call, not three.
void DomainModel::materializedItemsChanged() {
  if (materializedCallOut_) {
    materializedChangedAgain_ = true;
    return;
  }
  materializedCallOut_ = true;
  linkCall("materializedItemsDidChange", Json::object(), [this](client::Reply) {
    materializedCallOut_ = false;
    if (materializedChangedAgain_) {
      materializedChangedAgain_ = false;
      materializedItemsChanged();
    }
  });
}

}  // namespace kiv::platform::fileprovider::host
