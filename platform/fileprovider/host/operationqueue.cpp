// The queue of the user's changes to the extension: handed over in order for each item and
// several items at a time, retried while the extension cannot be reached, and its answers kept.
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

bool isFileProviderError(const std::optional<Error>& error, std::int64_t code) {
  return error && error->domain == kFileProviderErrorDomain && error->code == code;
}

bool isUnreachable(const std::optional<Error>& error) {
  return isFileProviderError(error, code::kServerUnreachable);
}

// The wait before the retry that follows `attempts` refusals in a row.
std::chrono::milliseconds retryDelay(unsigned attempts) {
  auto delay = DomainModel::kFirstRetryDelay;
  for (unsigned i = 1; i < attempts && delay < DomainModel::kMaxRetryDelay; ++i) {
    delay *= 2;
  }
  return std::min(delay, DomainModel::kMaxRetryDelay);
}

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

void DomainModel::operationAnswered(std::uint64_t number, client::Reply reply) {
  answers_.emplace_back(number, std::move(reply));
  if (!std::exchange(answersPosted_, true)) {
    post([self = shared_from_this()] { self->keepAnswers(); });
  }
}

void DomainModel::keepAnswers() {
  const std::uint64_t keptBefore = answersKept_;
  auto answers = std::move(answers_);
  answers_.clear();
  answersPosted_ = false;
  std::vector<std::pair<Operation, const client::Reply*>> kept;
  for (const auto& [number, reply] : answers) {
    if (auto operation = takeAnswered(number, reply)) {
      kept.emplace_back(std::move(*operation), &reply);
    }
  }
  if (!renamesDue_.empty()) {
    const auto due = std::exchange(renamesDue_, {});
    try {
      withTable([&](store::ItemTable& table) {
        for (const auto& renaming : due) {
          table.transaction([&] { renameAfterCollisions(table, renaming.first, renaming.second); });
        }
      });
    } catch (const std::exception& e) {
      log("cannot give a free name to a file whose name is taken: " + std::string(e.what()));
      for (const auto& [number, error] : due) {
        for (const auto& queued : operations_) {
          if (queued.number == number && queued.heldForRetry) {
            retryCollidingCreation(queued, error);
          }
        }
      }
    }
  }
  if (!kept.empty()) {
    try {
      withTable([&](store::ItemTable& table) {
        table.transaction([&] {
          for (const auto& answered : kept) {
            const Operation& operation = answered.first;
            try {
              table.transaction([&] { keepAnswer(table, operation, *answered.second); });
            } catch (const std::exception& e) {
              log("cannot keep the extension's answer to the " + std::string(describe(operation.kind)) +
                  " of " + operation.identifier + ": " + e.what());
            }
          }
        });
      });
    } catch (const std::exception& e) {
      log("cannot keep the extension's answers: " + std::string(e.what()));
    }
  }
  // A creation refused for a collision is no longer out either, though it waits to go again.
  keepReportedAheadOfAnswers(keptBefore);
  runNext();
}

void DomainModel::keepReportedAheadOfAnswers(std::uint64_t keptBefore) {
  std::vector<ReportedItem> settled;
  for (auto it = reportedAheadOfAnswers_.begin(); it != reportedAheadOfAnswers_.end();) {
    if (creationOut(it->parent, it->filename)) {
      ++it;
    } else {
      settled.push_back(std::move(*it));
      it = reportedAheadOfAnswers_.erase(it);
    }
  }
  if (settled.empty()) {
    return;
  }
  // As reported before the answers just kept: an item they name is left out.
  try {
    withTable([&](store::ItemTable& table) {
      table.transaction([&] {
        std::vector<ReportedItem> deferred;
        applyUpdates(table, std::move(settled), deferred, keptBefore);
      });
    });
  } catch (const std::exception& e) {
    log("cannot keep the items reported ahead of the extension's answers: " + std::string(e.what()));
  }
}

std::optional<DomainModel::Operation> DomainModel::takeAnswered(std::uint64_t number,
                                                                const client::Reply& reply) {
  const auto found = std::find_if(operations_.begin(), operations_.end(),
                                  [&](const Operation& operation) { return operation.number == number; });
  if (found == operations_.end()) {
    return std::nullopt;
  }
  if (isUnreachable(reply.error)) {
    // It goes out again, in its place, once the back-off under way (or one it starts) ends.
    found->out = false;
    if (waitingToRetry_) {
      return std::nullopt;
    }
  }
  const Operation operation = *found;
  const char* what = describe(operation.kind);
  if (isUnreachable(reply.error)) {
    const auto delay = retryDelay(++unreachableAnswers_);
    waitingToRetry_ = true;
    const std::uint64_t generation = ++retryGeneration_;
    log("the " + std::string(what) + " of " + operation.identifier + " waits for the extension (" +
        reply.error->description + "); retrying in " + std::to_string(delay.count()) + " ms");
    std::weak_ptr<DomainModel> weak = shared_from_this();
    setup_.schedule(delay, [weak, generation] {
      if (const auto self = weak.lock()) {
        self->post([self, generation] {
          if (self->waitingToRetry_ && self->retryGeneration_ == generation) {
            self->waitingToRetry_ = false;
            self->runNext();
          }
        });
      }
    });
    return std::nullopt;
  }
  unreachableAnswers_ = 0;
  if (operation.kind == Operation::Kind::Create &&
      isFileProviderError(reply.error, code::kFilenameCollision)) {
    // The file and the changes queued behind its creation stay; the creation goes again, in its
    // place, once the name may be free.
    found->out = false;
    found->heldForRetry = true;
    if (++found->collisions >= kCollisionsBeforeNewName) {
      renamesDue_.emplace_back(found->number, *reply.error);
    } else {
      retryCollidingCreation(*found, *reply.error);
    }
    return std::nullopt;
  }
  operations_.erase(found);
  if (operation.contents) {
    std::error_code ec;
    fs::remove(*operation.contents, ec);
  }
  return operation;
}

void DomainModel::retryCollidingCreation(const Operation& operation, const Error& error) {
  const auto delay = retryDelay(operation.collisions);
  log("the creation of " + operation.filename.value_or(operation.identifier) + " (" + operation.identifier +
      ") collides with an item of the extension's (" + error.description + "); trying again in " +
      std::to_string(delay.count()) + " ms");
  std::weak_ptr<DomainModel> weak = shared_from_this();
  setup_.schedule(delay, [weak, number = operation.number, collisions = operation.collisions] {
    if (const auto self = weak.lock()) {
      self->post([self, number, collisions] {
        for (auto& queued : self->operations_) {
          if (queued.number == number) {
            // A later refusal of it has its own retry.
            if (queued.heldForRetry && queued.collisions == collisions) {
              queued.heldForRetry = false;
              self->runNext();
            }
            return;
          }
        }
      });
    }
  });
}

void DomainModel::renameAfterCollisions(store::ItemTable& table, std::uint64_t number, const Error& error) {
  const auto found = std::find_if(operations_.begin(), operations_.end(),
                                  [&](const Operation& operation) { return operation.number == number; });
  if (found == operations_.end()) {
    return;
  }
  Operation& creation = *found;
  auto row = table.byIdentifier(creation.identifier);
  std::optional<std::string> parentPath;
  if (creation.parent == ItemIdentifier(kRootContainerItemIdentifier)) {
    parentPath = "";
  } else if (const auto parent = creation.parent ? table.byIdentifier(*creation.parent) : std::nullopt;
             parent && parent->folder && !isRemoved(*parent)) {
    parentPath = parent->path + "/";
  }
  if (!row || !creation.filename || !parentPath) {
    retryCollidingCreation(creation, error);
    return;
  }
  const std::string& taken = *creation.filename;
  const std::string stem = row->folder ? taken : fs::path(taken).stem().string();
  const std::string extension = row->folder ? std::string() : fs::path(taken).extension().string();
  std::optional<std::string> name;
  for (unsigned n = 2; !name && n < 1000; ++n) {
    const std::string candidate = stem + " " + std::to_string(n) + extension;
    if (!wire::isPathComponent(candidate)) {
      break;
    }
    if (!table.byPath(*parentPath + candidate) && !replica_.exists(*parentPath + candidate)) {
      name = candidate;
    }
  }
  if (!name) {
    retryCollidingCreation(creation, error);
    return;
  }
  const std::string path = *parentPath + *name;
  if (row->name == taken && row->parent == *creation.parent && !isRemoved(*row)) {
    // Still where the user made it: the file shows under its new name as well.
    for (auto below : table.atOrBelow(row->path)) {
      if (below.identifier != row->identifier) {
        below.path = path + below.path.substr(row->path.size());
        table.put(below);
      }
    }
    replica_.move(row->path, path);
    log("the name " + row->path + " is taken at the extension: the file is kept as " + path);
    row->path = path;
    row->name = *name;
    table.put(*row);
  } else {
    log("the name " + taken + " is taken at the extension: " + row->path + " is created as " + *name +
        " first");
  }
  creation.filename = *name;
  creation.heldForRetry = false;
  creation.collisions = 0;
}

bool DomainModel::afterRefusedCreation(store::ItemTable& table, const Operation& creation) {
  const ItemIdentifier& identifier = creation.identifier;
  const bool removed = std::any_of(operations_.begin(), operations_.end(), [&](const Operation& operation) {
    return operation.identifier == identifier && operation.kind == Operation::Kind::Delete;
  });
  if (removed) {
    // The user removed what the extension never had: nothing goes to it, nothing comes back.
    dropOperations([&](const Operation& operation) { return operation.identifier == identifier; });
    if (const auto row = table.byIdentifier(identifier)) {
      for (const auto& below : table.atOrBelow(row->path)) {
        table.remove(below.identifier);
      }
    }
    table.remove(identifier);
    return true;
  }
  const auto next = std::find_if(operations_.begin(), operations_.end(), [&](const Operation& operation) {
    return operation.identifier == identifier;
  });
  if (next != operations_.end()) {
    // Made after the creation went out, it is the item's next change: the item is created again
    // with it, under the name it gives, or else the one the creation gave.
    next->kind = Operation::Kind::Create;
    next->fields |= field::kFilename | field::kParentItemIdentifier;
    if (!next->filename) {
      next->filename = creation.filename;
    }
    if (!next->parent) {
      next->parent = creation.parent;
    }
    next->leaves.reset();
  }
  return false;
}

void DomainModel::dropOperations(const std::function<bool(const Operation&)>& which) {
  for (auto it = operations_.begin(); it != operations_.end();) {
    if (which(*it)) {
      sendsWithoutCopy(it->identifier);
      if (it->contents) {
        std::error_code ec;
        fs::remove(*it->contents, ec);
      }
      it = operations_.erase(it);
    } else {
      ++it;
    }
  }
}

const char* DomainModel::describe(Operation::Kind kind) {
  return kind == Operation::Kind::Create   ? "creation"
         : kind == Operation::Kind::Modify ? "change"
                                           : "deletion";
}

void DomainModel::keepAnswer(store::ItemTable& table, const Operation& operation,
                             const client::Reply& reply) {
  const char* what = describe(operation.kind);
  auto row = table.byIdentifier(operation.identifier);
  if (!row) {
    return;
  }
  // A deletion of what the extension no longer has is done all the same.
  const bool goneAlready =
      operation.kind == Operation::Kind::Delete && isFileProviderError(reply.error, code::kNoSuchItem);
  if (goneAlready) {
    log("the extension no longer has " + row->path + " (" + operation.identifier + "): its deletion is done");
  }
  if (reply.error && !goneAlready) {
    log("the extension refused the " + std::string(what) + " of " + row->path + ": " +
        reply.error->description + " (" + reply.error->domain + " " + std::to_string(reply.error->code) +
        ")");
    if (operation.kind == Operation::Kind::Create && afterRefusedCreation(table, operation)) {
      return;
    }
    if (isRemoved(*row) && !hasOperationFor(row->identifier)) {
      // The item stays the extension's. A file whose place is still free comes back there as
      // a placeholder, with the refusal to show; anything else shows again at the extension's
      // next enumeration.
      const auto restored = restorablePath(table, *row);
      if (!restored) {
        table.remove(row->identifier);
        return;
      }
      replica_.makePlaceholder(*restored);
      row->path = *restored;
      row->materialized = false;
    }
    row->refusal = wire::toJson(*reply.error).dump();
    row->pending = staysPending(row->identifier);
    table.put(*row);
    return;
  }
  if (operation.kind == Operation::Kind::Delete) {
    for (const auto& below : table.atOrBelow(row->path)) {
      table.remove(below.identifier);
    }
    table.remove(row->identifier);
    answeredAt_[operation.identifier] = ++answersKept_;
    return;
  }
  std::string why;
  const auto item = reportedItem(
      reply.result.is_object() && reply.result.contains("item") ? reply.result["item"] : Json(), why);
  if (!item) {
    log("the extension's answer to the " + std::string(what) + " of " + row->path + " is refused: " + why);
    row->refusal = wire::toJson(wire::makeError(kCocoaErrorDomain, code::kFileWriteUnknown,
                                                "The extension's answer is malformed: " + why))
                       .dump();
    row->pending = staysPending(row->identifier);
    table.put(*row);
    return;
  }
  const ItemIdentifier old = row->identifier;
  if (item->identifier != old) {
    if (const auto early = table.byIdentifier(item->identifier);
        early && early->path != row->path && !early->pending && !early->dirty) {
      // The extension listed the new item before it answered its creation, while the user moved
      // or removed it here: what the listing put in its old place goes, the local item stands.
      applyDeletion(table, early->identifier);
    }
    if (const auto taken = table.byIdentifier(item->identifier); taken && taken->path != row->path) {
      log("the extension named " + row->path + " " + item->identifier + ", which is " + taken->path + "'s");
      row->refusal = wire::toJson(wire::makeError(kCocoaErrorDomain, code::kFileWriteUnknown,
                                                  "The extension answered with another item's identifier"))
                         .dump();
      row->pending = staysPending(old);
      table.put(*row);
      return;
    }
    table.transaction([&] {
      table.remove(old);
      for (auto child : table.childrenOf(old)) {
        child.parent = item->identifier;
        table.put(child);
      }
    });
    renameHolds(old, item->identifier);
    for (auto& queued : operations_) {
      for (auto* named : {&queued.identifier, queued.parent ? &*queued.parent : nullptr,
                          queued.leaves ? &*queued.leaves : nullptr}) {
        if (named && *named == old) {
          *named = item->identifier;
        }
      }
    }
    row->identifier = item->identifier;
  }
  row->reported = item->reported;
  if (item->version) {
    row->contentVersion = item->version->contentVersion;
    row->metadataVersion = item->version->metadataVersion;
  }
  row->refusal.clear();
  row->pending = staysPending(row->identifier);
  row->dirty = row->dirty && row->pending;
  table.put(*row);
  // A report asked for before this answer may tell of the item as it was before the change.
  answeredAt_[row->identifier] = ++answersKept_;
}

}  // namespace kiv::platform::fileprovider::host
