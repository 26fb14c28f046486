// What the extension's answers make of the queue of the user's changes: the rows they leave, the
// retries after a server out of reach or a name still taken, and the changes that wait behind a
// refused creation.
#include <algorithm>
#include <system_error>
#include <utility>

#include "platform/fileprovider/host/domainmodel.h"
#include "platform/fileprovider/host/localitems.h"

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

}  // namespace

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
