// The queue of the user's changes to the extension: handed over in order for each item and
// several items at a time, once the table that keeps them is on the disk; what the answers make of
// it is queueanswers.cpp's.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "platform/fileprovider/host/domainmodel.h"
#include "platform/fileprovider/host/localitems.h"
#include "platform/foundation/uniquefd.h"
#include "platform/foundation/uti.h"

namespace fs = std::filesystem;

namespace kiv::platform::fileprovider::host {

namespace {

using wire::Json;

Json versionJson(const std::optional<std::string>& content, const std::optional<std::string>& metadata) {
  return Json{{"content", encodeBase64(content.value_or(""))},
              {"metadata", encodeBase64(metadata.value_or(""))}};
}

// The item as the extension last reported it, with what the user changed since.
Json itemJson(const store::ItemRow& row) {
  Json item = Json::object();
  if (!row.reported.empty()) {
    item = Json::parse(row.reported, nullptr, false);
    if (!item.is_object()) {
      item = Json::object();
    }
  }
  item["identifier"] = row.identifier;
  item["parent"] = row.parent;
  item["filename"] = row.name;
  if (row.folder) {
    item["contentType"] = uti::kFolder;
  } else if (!item.contains("contentType")) {
    item["contentType"] = uti::kData;
  }
  return item;
}

}  // namespace

void DomainModel::resumePending() {
  post([self = shared_from_this()] {
    self->removeEarlierStagedCopies();
    std::size_t resumed = 0;
    try {
      self->withTable([&](store::ItemTable& table) {
        // Shorter paths first: a folder is created before what it holds.
        for (const auto& row : table.atOrBelow(std::string())) {
          if (!row.pending || self->hasOperationFor(row.identifier)) {
            continue;
          }
          const bool local = isLocal(row.identifier);
          if (isRemoved(row) || !self->replica_.exists(row.path)) {
            // Removed by the user: the extension deletes it; one it never had just goes.
            if (local) {
              table.remove(row.identifier);
              continue;
            }
            Operation operation{Operation::Kind::Delete, row.identifier};
            operation.baseVersion =
                ItemVersion{row.contentVersion.value_or(""), row.metadataVersion.value_or("")};
            operation.recursive = row.folder;
            operation.leaves = row.parent;
            self->queueOperation(std::move(operation));
          } else {
            Operation operation{local ? Operation::Kind::Create : Operation::Kind::Modify, row.identifier,
                                field::kFilename | field::kParentItemIdentifier};
            operation.filename = row.name;
            operation.parent = row.parent;
            if (!row.folder && (local || row.dirty)) {
              self->stageCopy(row.path, operation);
              operation.fields |= field::kContents | field::kContentModificationDate;
            }
            self->queueOperation(std::move(operation));
          }
          ++resumed;
        }
      });
    } catch (const std::exception& e) {
      self->log("cannot resume the changes an earlier run left: " + std::string(e.what()));
    }
    if (resumed > 0) {
      self->log("resuming " + std::to_string(resumed) + " changes an earlier run left unconfirmed");
    }
    self->runNext();
  });
}

void DomainModel::errorResolved() {
  post([self = shared_from_this()] {
    bool released = false;
    for (auto& operation : self->operations_) {
      released = std::exchange(operation.heldForRetry, false) || released;
    }
    if (self->waitingToRetry_) {
      ++self->retryGeneration_;
      self->waitingToRetry_ = false;
      released = true;
    }
    if (released) {
      self->runNext();
    }
  });
}

void DomainModel::queueOperation(Operation operation) {
  operation.number = ++nextOperation_;
  // Queued as its edit is recorded: a sync that starts after this, once the record is committed,
  // keeps it.
  operation.sync = syncsStarted_ + 1;
  const bool joins = operation.kind == Operation::Kind::Modify && !operation.filename && !operation.parent;
  for (auto it = operations_.rbegin(); joins && it != operations_.rend(); ++it) {
    if (it->identifier != operation.identifier) {
      continue;
    }
    if (it->out || it->kind == Operation::Kind::Delete) {
      break;
    }
    // New contents or times of an item whose last change waits still: that change takes them. A
    // copy staged for it before holds older contents: the change copies the file anew as it goes.
    if (operation.contents || (operation.fields & field::kContents) != 0) {
      if (it->contents) {
        std::error_code ec;
        fs::remove(*it->contents, ec);
      }
      it->contents = std::move(operation.contents);
    }
    if (operation.times) {
      it->times = operation.times;
    }
    it->fields |= operation.fields;
    it->sync = operation.sync;
    return;
  }
  operations_.push_back(std::move(operation));
}

void DomainModel::sendsWithoutCopy(const ItemIdentifier& identifier) {
  std::lock_guard<std::mutex> lock(copyingMutex_);
  copyAtSend_.erase(identifier);
}

bool DomainModel::hasOperationFor(const ItemIdentifier& identifier) const {
  // From the newest: the item asked about is most often one just changed.
  return std::any_of(operations_.rbegin(), operations_.rend(),
                     [&](const Operation& operation) { return operation.identifier == identifier; });
}

bool DomainModel::staysPending(const ItemIdentifier& identifier) const {
  return writers_.count(identifier) > 0 || hasOperationFor(identifier);
}

bool DomainModel::isOut(const ItemIdentifier& identifier) const {
  return std::any_of(operations_.begin(), operations_.end(), [&](const Operation& operation) {
    return operation.out && operation.identifier == identifier;
  });
}

bool DomainModel::creationOut(const ItemIdentifier& parent, const std::string& filename) const {
  return std::any_of(operations_.begin(), operations_.end(), [&](const Operation& operation) {
    return operation.out && operation.kind == Operation::Kind::Create && operation.parent == parent &&
           operation.filename == filename;
  });
}

namespace {

constexpr char kStagedPrefix[] = "upload-";

// What the names of this process's staged copies start with: a run of its own, so that a copy an
// earlier run left is told apart whatever process number it had.
const std::string& stagedByThisRun() {
  static const std::string prefix = [] {
    std::random_device device;
    return kStagedPrefix + std::to_string(::getpid()) + "." + std::to_string(device()) + "-";
  }();
  return prefix;
}

fs::path newStagingPath(const fs::path& folder, std::uint64_t count) {
  fs::create_directories(folder);
  return folder / (stagedByThisRun() + std::to_string(count) + "-" + newLocalIdentifier());
}

}  // namespace

void DomainModel::removeEarlierStagedCopies() {
  // The copies an earlier run staged for changes it never saw confirmed: those changes go out
  // again with copies of their own.
  std::error_code ec;
  std::size_t removed = 0;
  for (fs::directory_iterator it(setup_.stagingFolder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(kStagedPrefix, 0) == 0 && name.rfind(stagedByThisRun(), 0) != 0) {
      std::error_code ignored;
      removed += fs::remove(it->path(), ignored) ? 1 : 0;
    }
  }
  if (removed > 0) {
    log("removed " + std::to_string(removed) + " copies an earlier run staged");
  }
}

fs::path DomainModel::stage(const std::string& bytes) {
  const fs::path path = newStagingPath(setup_.stagingFolder, ++stagedCount_);
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    throw std::system_error(errno, std::generic_category(), "cannot stage " + path.string());
  }
  if (!platform::writeAll(fd.get(), bytes)) {
    const int error = errno;
    ::unlink(path.c_str());
    throw std::system_error(error, std::generic_category(), "cannot stage " + path.string());
  }
  return path;
}

void DomainModel::stageCopy(const std::string& path, Operation& operation) {
  if (operation.contents) {
    std::error_code ec;
    fs::remove(*operation.contents, ec);
    operation.contents.reset();
  }
  const fs::path staged = newStagingPath(setup_.stagingFolder, ++stagedCount_);
  try {
    operation.times = replica_.copyFile(path, staged);
  } catch (const std::system_error& e) {
    if (e.code().value() != ENOENT && e.code().value() != EINVAL) {
      throw;
    }
    // Gone meanwhile, or no regular file: nothing is what it holds.
    operation.times.reset();
    operation.contents = stage(std::string());
    return;
  }
  operation.contents = staged;
}

void DomainModel::runNext() {
  if (waitingToRetry_ || !connected_) {
    return;
  }
  std::size_t out = static_cast<std::size_t>(std::count_if(
      operations_.begin(), operations_.end(), [](const Operation& operation) { return operation.out; }));
  // What the changes ahead of the one looked at hold back: changes of their items, of what is made
  // in or moved into their folders, and what takes a name in a folder where one of them gives up
  // a name. A folder's deletion waits for everything ahead.
  // Hashed: with thousands of changes out, every look walks past all of them. The identifiers are
  // looked at, not kept: views of the queue's own, which stay put meanwhile.
  std::unordered_set<std::string_view> ahead;
  std::unordered_set<std::string_view> leaving;
  ahead.reserve(out + kWaitingLookedPast);
  const auto noteAhead = [&](const Operation& operation) {
    ahead.insert(operation.identifier);
    if (operation.leaves) {
      leaving.insert(*operation.leaves);
    }
  };
  bool unsynced = false;  // whether a change waits for the disk
  std::size_t waited = 0;
  std::size_t sent = 0;
  for (auto it = operations_.begin();
       it != operations_.end() && out < setup_.maxOperationsOut && waited < kWaitingLookedPast;) {
    Operation& next = *it;
    // A file a program still writes goes once it is closed, with what it holds then.
    const bool waits = next.out || next.heldForRetry || ahead.count(next.identifier) ||
                       writers_.count(next.identifier) ||
                       (next.parent && (ahead.count(*next.parent) || leaving.count(*next.parent))) ||
                       (next.kind == Operation::Kind::Delete && next.recursive && it != operations_.begin());
    // The extension gets nothing the table could lose: a creation it made, say, would come back
    // as an item of its own beside the one the table recorded again.
    const bool waitsForTheDisk = !waits && next.sync > syncsEnded_;
    if (waits || waitsForTheDisk) {
      unsynced = unsynced || waitsForTheDisk;
      waited += next.out ? 0 : 1;
      noteAhead(next);
      ++it;
      continue;
    }
    // A write answered from now on needs a change of its own: this one may copy the file before it.
    sendsWithoutCopy(next.identifier);
    std::optional<store::ItemRow> row;
    try {
      withTable([&](store::ItemTable& table) { row = table.byIdentifier(next.identifier); });
      std::error_code ec;
      const bool stagedCopyTaken = next.contents && !fs::exists(*next.contents, ec);
      const bool contentsToCopy =
          !next.contents && (next.kind == Operation::Kind::Create || (next.fields & field::kContents) != 0);
      if (row && !row->folder && (contentsToCopy || stagedCopyTaken)) {
        // New contents go out with what the file holds now, as does a file created again after a
        // refusal, or one whose staged copy the extension took on an attempt it then refused.
        stageCopy(row->path, next);
        next.fields |= field::kContents | field::kContentModificationDate;
        if (next.kind == Operation::Kind::Create && next.times && next.times->created) {
          next.fields |= field::kCreationDate;
        }
      }
    } catch (const std::exception& e) {
      log("cannot prepare the change of " + next.identifier + ": " + e.what());
      return;
    }
    if (!row && next.kind != Operation::Kind::Delete) {
      if (next.contents) {
        std::error_code ec;
        fs::remove(*next.contents, ec);
      }
      it = operations_.erase(it);
      continue;
    }
    noteAhead(next);
    std::string op;
    Json args;
    const Json contents = next.contents ? Json(next.contents->string()) : Json();
    Json item;
    if (row) {
      item = itemJson(*row);
      if (next.filename) {
        item["filename"] = *next.filename;
      }
      if (next.parent) {
        item["parent"] = *next.parent;
      }
      if (next.times) {
        item["modified"] = next.times->modified;
        if (next.times->created) {
          item["created"] = *next.times->created;
        }
      }
    }
    switch (next.kind) {
      case Operation::Kind::Create:
        op = "createItem";
        args = Json{{"template", item}, {"fields", next.fields}, {"contents", contents}, {"options", 0}};
        break;
      case Operation::Kind::Modify:
        op = "modifyItem";
        args = Json{{"item", item},
                    {"baseVersion", versionJson(row->contentVersion, row->metadataVersion)},
                    {"changedFields", next.fields},
                    {"contents", contents},
                    {"options", 0}};
        break;
      case Operation::Kind::Delete:
        op = "deleteItem";
        args = Json{
            {"identifier", next.identifier},
            {"baseVersion", versionJson(next.baseVersion.contentVersion, next.baseVersion.metadataVersion)},
            {"options", next.recursive ? deleteoption::kRecursive : 0}};
        break;
    }
    next.out = true;
    ++out;
    linkCall(op, std::move(args), [this, number = next.number](client::Reply reply) {
      operationAnswered(number, std::move(reply));
    });
    ++it;
    if (++sent == kSentInOneTurn) {
      // The rest go in a turn of their own: a program's edit that waits for the queue meanwhile
      // is applied in between, not after thousands of copies.
      postRunNext();
      break;
    }
  }
  if (unsynced) {
    syncTable();
  }
}

void DomainModel::synced(Done done) {
  post([self = shared_from_this(), done = std::move(done)]() mutable {
    self->syncWaiters_.emplace_back(self->syncsStarted_ + 1, std::move(done));
    self->syncTable();
  });
}

void DomainModel::syncTable() {
  if (syncsStarted_ > syncsEnded_) {
    syncAgain_ = true;
    return;
  }
  ++syncsStarted_;
  std::shared_ptr<store::CommitLog> commits;
  std::optional<Error> error;
  try {
    withTable([&](store::ItemTable& table) { commits = table.commits(); });
  } catch (const std::exception& e) {
    error = wire::makeError(kCocoaErrorDomain, code::kFileWriteUnknown, e.what());
  }
  syncQueue_->async([self = shared_from_this(), commits = std::move(commits), error]() mutable {
    if (commits) {
      try {
        commits->sync();
      } catch (const std::exception& e) {
        error = wire::makeError(kCocoaErrorDomain, code::kFileWriteUnknown, e.what());
      }
    }
    self->post([self, error] { self->tableSynced(error); });
  });
}

void DomainModel::tableSynced(const std::optional<Error>& error) {
  ++syncsEnded_;
  if (error) {
    // The changes go out all the same: holding them back would keep them from the cloud as well.
    log("the item table did not reach the disk: " + error->description);
  }
  std::vector<Done> answered;
  for (auto it = syncWaiters_.begin(); it != syncWaiters_.end();) {
    if (it->first <= syncsEnded_) {
      answered.push_back(std::move(it->second));
      it = syncWaiters_.erase(it);
    } else {
      ++it;
    }
  }
  if (std::exchange(syncAgain_, false)) {
    syncTable();
  }
  for (auto& done : answered) {
    done(error);
  }
  runNext();
}

}  // namespace kiv::platform::fileprovider::host
