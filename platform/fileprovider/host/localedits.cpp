// The user's edits in a domain's replica, handed to the extension one at a time and in order.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <system_error>

#include "platform/fileprovider/host/domainmodel.h"
#include "platform/foundation/uniquefd.h"
#include "platform/foundation/uti.h"

namespace fs = std::filesystem;

namespace kiv::platform::fileprovider::host {

namespace {

using wire::Json;

constexpr char kLocalIdentifierPrefix[] = "kivfpd.local.";

std::string newLocalIdentifier() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  return kLocalIdentifierPrefix + std::to_string(random());
}

// An item the extension has not named yet: its creation is queued, out, or was refused.
bool isLocal(const ItemIdentifier& identifier) {
  return identifier.rfind(kLocalIdentifierPrefix, 0) == 0;
}

// A removed item whose deletion the extension has not confirmed keeps its row, out of every path
// of the domain: its name is free at once for a new item, and its deletion goes out again after a
// restart. No path in the domain starts with a slash.
constexpr char kRemovedPathPrefix[] = "/removed/";

std::string removedPath(const ItemIdentifier& identifier) {
  return kRemovedPathPrefix + identifier;
}

bool isRemoved(const store::ItemRow& row) {
  return row.path.rfind(kRemovedPathPrefix, 0) == 0;
}

Error refused(std::int64_t code, const std::string& text) {
  return wire::makeError(kCocoaErrorDomain, code, text);
}

Error failure(const std::exception& e) {
  return wire::makeError(kCocoaErrorDomain, code::kFileWriteUnknown, e.what());
}

bool isUnreachable(const std::optional<Error>& error) {
  return error && error->domain == kFileProviderErrorDomain && error->code == code::kServerUnreachable;
}

// A path below the domain's folder: steps that are each one name.
bool isItemPath(const std::string& path) {
  if (path.empty() || path.front() == '/' || path.back() == '/') {
    return false;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    if (!wire::isPathComponent(std::string_view(path).substr(start, slash - start))) {
      return false;
    }
    if (slash == std::string::npos) {
      return true;
    }
    start = slash + 1;
  }
}

std::string parentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The identifier of the folder at `path`, or an error.
std::optional<ItemIdentifier> folderAt(store::ItemTable& table, const std::string& path,
                                       std::optional<Error>& error) {
  if (path.empty()) {
    return ItemIdentifier(kRootContainerItemIdentifier);
  }
  const auto row = table.byPath(path);
  if (!row || !row->folder) {
    error = refused(code::kNoSuchFile, "No folder at " + path);
    return std::nullopt;
  }
  return row->identifier;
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

void DomainModel::localEdit(std::vector<std::string> paths, Done done, EditBody body) {
  post([self = shared_from_this(), paths = std::move(paths), done = std::move(done), body = std::move(body)] {
    if (!std::all_of(paths.begin(), paths.end(), isItemPath)) {
      std::string quoted;
      for (const auto& path : paths) {
        quoted += (quoted.empty() ? "\"" : "\" or \"") + path;
      }
      done(refused(code::kFileWriteInvalidFileName, quoted + "\" is not a path in the domain"));
      return;
    }
    std::optional<Error> error;
    try {
      self->withTable([&](store::ItemTable& table) { body(self, table, error); });
    } catch (const std::exception& e) {
      error = failure(e);
    }
    done(error);
    self->runNext();
  });
}

void DomainModel::makeFolder(const std::string& path, Done done) {
  localEdit(
      {path}, std::move(done),
      [path](const std::shared_ptr<DomainModel>& self, store::ItemTable& table, std::optional<Error>& error) {
        const auto parent = folderAt(table, parentOf(path), error);
        if (!parent) {
          return;
        }
        if (table.byPath(path) || self->replica_.exists(path)) {
          error = refused(code::kFileWriteFileExists, path + " exists");
          return;
        }
        self->replica_.makeFolder(path);
        store::ItemRow row;
        row.identifier = newLocalIdentifier();
        row.path = path;
        row.name = nameOf(path);
        row.parent = *parent;
        row.folder = true;
        row.pending = true;
        table.put(row);
        self->queueOperation(Operation{Operation::Kind::Create,
                                       row.identifier,
                                       field::kFilename | field::kParentItemIdentifier,
                                       std::nullopt,
                                       {},
                                       false});
      });
}

// Where a removed file whose deletion was refused goes back: the path under its parent's, when
// nothing holds it now.
std::optional<std::string> DomainModel::restorablePath(store::ItemTable& table,
                                                       const store::ItemRow& row) const {
  if (row.folder) {
    return std::nullopt;
  }
  std::string parentPath;
  if (row.parent != kRootContainerItemIdentifier) {
    const auto parent = table.byIdentifier(row.parent);
    if (!parent || !parent->folder || isRemoved(*parent)) {
      return std::nullopt;
    }
    parentPath = parent->path + "/";
  }
  const std::string path = parentPath + row.name;
  if (table.byPath(path) || replica_.exists(path)) {
    return std::nullopt;
  }
  return path;
}

void DomainModel::writeFile(const std::string& path, std::string bytes, Done done) {
  localEdit({path}, std::move(done),
            [path, bytes = std::optional<std::string>(std::move(bytes))](
                const std::shared_ptr<DomainModel>& self, store::ItemTable& table,
                std::optional<Error>& error) { self->recordContents(table, path, bytes, error); });
}

void DomainModel::writtenInPlace(const std::string& path, Done done) {
  localEdit(
      {path}, std::move(done),
      [path](const std::shared_ptr<DomainModel>& self, store::ItemTable& table, std::optional<Error>& error) {
        if (!self->replica_.exists(path)) {
          error = refused(code::kNoSuchFile, "No file at " + path);
          return;
        }
        self->recordContents(table, path, std::nullopt, error);
      });
}

void DomainModel::recordContents(store::ItemTable& table, const std::string& path,
                                 const std::optional<std::string>& bytes, std::optional<Error>& error) {
  auto row = table.byPath(path);
  if (row && row->folder) {
    error = refused(code::kFileWriteFileExists, path + " is a folder");
    return;
  }
  Operation operation{Operation::Kind::Modify, {}, field::kContents, std::nullopt, {}, false};
  if (row && isLocal(row->identifier) && !hasOperationFor(row->identifier)) {
    // Its creation was refused: it is created again, with this content.
    operation.kind = Operation::Kind::Create;
    operation.fields |= field::kFilename | field::kParentItemIdentifier;
  }
  if (!row) {
    const auto parent = folderAt(table, parentOf(path), error);
    if (!parent) {
      return;
    }
    if (bytes && replica_.exists(path)) {
      error = refused(code::kFileWriteFileExists, path + " exists");
      return;
    }
    row = store::ItemRow{};
    row->identifier = newLocalIdentifier();
    row->path = path;
    row->name = nameOf(path);
    row->parent = *parent;
    operation.kind = Operation::Kind::Create;
    operation.fields |= field::kFilename | field::kParentItemIdentifier;
  }
  if (bytes) {
    replica_.writeFile(path, *bytes);
    operation.contents = stage(*bytes);
  } else {
    operation.contents = stage(replica_.readFile(path).value_or(""));
  }
  operation.identifier = row->identifier;
  row->materialized = true;
  row->dirty = true;
  row->pending = true;
  row->content.reset();
  row->refusal.clear();
  table.put(*row);
  queueOperation(std::move(operation));
}

void DomainModel::adoptFolder(const std::string& path, Done done) {
  localEdit(
      {path}, std::move(done),
      [path](const std::shared_ptr<DomainModel>& self, store::ItemTable& table, std::optional<Error>& error) {
        const auto parent = folderAt(table, parentOf(path), error);
        if (!parent) {
          return;
        }
        if (table.byPath(path)) {
          error = refused(code::kFileWriteFileExists, path + " exists");
          return;
        }
        const fs::path root = self->replica_.root();
        const auto adopt = [&](const std::string& relative, const ItemIdentifier& parentIdentifier,
                               bool folder) {
          store::ItemRow row;
          row.identifier = newLocalIdentifier();
          row.path = relative;
          row.name = nameOf(relative);
          row.parent = parentIdentifier;
          row.folder = folder;
          row.dirty = !folder;
          row.pending = true;
          table.put(row);
          // A file's contents are staged when its creation goes out.
          self->queueOperation(Operation{Operation::Kind::Create,
                                         row.identifier,
                                         field::kFilename | field::kParentItemIdentifier,
                                         std::nullopt,
                                         {},
                                         false});
          return row.identifier;
        };
        std::map<std::string, ItemIdentifier> folders{{path, adopt(path, *parent, true)}};
        for (auto it = fs::recursive_directory_iterator(root / path);
             it != fs::recursive_directory_iterator(); ++it) {
          const auto type = it->symlink_status().type();
          const std::string relative = fs::relative(it->path(), root).generic_string();
          if ((type != fs::file_type::directory && type != fs::file_type::regular) || !isItemPath(relative)) {
            if (type == fs::file_type::directory) {
              it.disable_recursion_pending();
            }
            continue;
          }
          const auto identifier =
              adopt(relative, folders.at(parentOf(relative)), type == fs::file_type::directory);
          if (type == fs::file_type::directory) {
            folders[relative] = identifier;
          }
        }
      });
}

void DomainModel::move(const std::string& from, const std::string& to, Done done) {
  localEdit(
      {from, to}, std::move(done),
      [from, to](const std::shared_ptr<DomainModel>& self, store::ItemTable& table,
                 std::optional<Error>& error) {
        if (to == from || to.rfind(from + "/", 0) == 0) {
          error = refused(code::kFileWriteInvalidFileName, "cannot move " + from + " into itself");
          return;
        }
        auto row = table.byPath(from);
        if (!row) {
          error = refused(code::kNoSuchFile, "No item at " + from);
          return;
        }
        const auto parent = folderAt(table, parentOf(to), error);
        if (!parent) {
          return;
        }
        if (table.byPath(to) || self->replica_.exists(to)) {
          error = refused(code::kFileWriteFileExists, to + " exists");
          return;
        }
        table.transaction([&] {
          for (auto below : table.atOrBelow(from)) {
            if (below.identifier != row->identifier) {
              below.path = to + below.path.substr(from.size());
              table.put(below);
            }
          }
          row->path = to;
          row->name = nameOf(to);
          row->parent = *parent;
          row->pending = true;
          row->refusal.clear();
          table.put(*row);
          self->replica_.move(from, to);
        });
        // An item whose creation was refused is created again, under its new name.
        const bool refusedCreation = isLocal(row->identifier) && !self->hasOperationFor(row->identifier);
        self->queueOperation(Operation{refusedCreation ? Operation::Kind::Create : Operation::Kind::Modify,
                                       row->identifier,
                                       field::kFilename | field::kParentItemIdentifier,
                                       std::nullopt,
                                       {},
                                       false});
      });
}

void DomainModel::remove(const std::string& path, Done done) {
  localEdit(
      {path}, std::move(done),
      [path](const std::shared_ptr<DomainModel>& self, store::ItemTable& table, std::optional<Error>& error) {
        auto row = table.byPath(path);
        if (!row) {
          error = refused(code::kNoSuchFile, "No item at " + path);
          return;
        }
        self->replica_.removeTree(path);
        std::set<ItemIdentifier> gone;
        for (const auto& below : table.atOrBelow(path)) {
          if (below.identifier != row->identifier) {
            gone.insert(below.identifier);
            table.remove(below.identifier);
          }
        }
        const bool localOnly = isLocal(row->identifier);
        const bool out = self->operationOut_ && !self->operations_.empty() &&
                         self->operations_.front().identifier == row->identifier;
        if (localOnly && !out) {
          // The extension never had it: its queued creation goes with it.
          gone.insert(row->identifier);
          table.remove(row->identifier);
        } else {
          row->path = removedPath(row->identifier);
          row->pending = true;
          row->materialized = false;
          row->dirty = false;
          row->refusal.clear();
          table.put(*row);
        }
        // Changes of items that are gone are not sent, but for the one in flight.
        auto& operations = self->operations_;
        for (auto it = operations.begin(); it != operations.end();) {
          const bool inFlight = self->operationOut_ && it == operations.begin();
          if (!inFlight && gone.count(it->identifier)) {
            it = operations.erase(it);
          } else {
            ++it;
          }
        }
        if (!gone.count(row->identifier)) {
          self->queueOperation(Operation{
              Operation::Kind::Delete, row->identifier, 0, std::nullopt,
              ItemVersion{row->contentVersion.value_or(""), row->metadataVersion.value_or("")}, row->folder});
        }
      });
}

void DomainModel::resumePending() {
  post([self = shared_from_this()] {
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
            self->queueOperation(Operation{
                Operation::Kind::Delete, row.identifier, 0, std::nullopt,
                ItemVersion{row.contentVersion.value_or(""), row.metadataVersion.value_or("")}, row.folder});
          } else {
            Operation operation{local ? Operation::Kind::Create : Operation::Kind::Modify,
                                row.identifier,
                                field::kFilename | field::kParentItemIdentifier,
                                std::nullopt,
                                {},
                                false};
            if (!row.folder && (local || row.dirty)) {
              operation.contents = self->stage(self->replica_.readFile(row.path).value_or(""));
              operation.fields |= field::kContents;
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
    if (self->waitingToRetry_) {
      ++self->retryGeneration_;
      self->waitingToRetry_ = false;
      self->runNext();
    }
  });
}

void DomainModel::queueOperation(Operation operation) {
  operations_.push_back(std::move(operation));
}

bool DomainModel::hasOperationFor(const ItemIdentifier& identifier) const {
  return std::any_of(operations_.begin(), operations_.end(),
                     [&](const Operation& operation) { return operation.identifier == identifier; });
}

fs::path DomainModel::stage(const std::string& bytes) {
  fs::create_directories(setup_.stagingFolder);
  const fs::path path = setup_.stagingFolder / ("upload-" + std::to_string(::getpid()) + "-" +
                                                std::to_string(++stagedCount_) + "-" + newLocalIdentifier());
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

void DomainModel::runNext() {
  while (!operationOut_ && !waitingToRetry_ && connected_ && !operations_.empty()) {
    std::optional<store::ItemRow> row;
    try {
      withTable([&](store::ItemTable& table) { row = table.byIdentifier(operations_.front().identifier); });
      Operation& next = operations_.front();
      std::error_code ec;
      const bool stagedCopyTaken = next.contents && !fs::exists(*next.contents, ec);
      if (row && !row->folder &&
          ((next.kind == Operation::Kind::Create && !next.contents) || stagedCopyTaken)) {
        // A file created again after a refusal, or one whose staged copy the extension took on an
        // attempt it then refused, goes out with what it holds now.
        next.contents = stage(replica_.readFile(row->path).value_or(""));
        next.fields |= field::kContents;
      }
    } catch (const std::exception& e) {
      log("cannot prepare the change of " + operations_.front().identifier + ": " + e.what());
      return;
    }
    const Operation operation = operations_.front();
    if (!row && operation.kind != Operation::Kind::Delete) {
      operations_.pop_front();
      continue;
    }
    std::string op;
    Json args;
    const Json contents = operation.contents ? Json(operation.contents->string()) : Json();
    switch (operation.kind) {
      case Operation::Kind::Create:
        op = "createItem";
        args = Json{{"template", itemJson(*row)},
                    {"fields", operation.fields},
                    {"contents", contents},
                    {"options", 0}};
        break;
      case Operation::Kind::Modify:
        op = "modifyItem";
        args = Json{{"item", itemJson(*row)},
                    {"baseVersion", versionJson(row->contentVersion, row->metadataVersion)},
                    {"changedFields", operation.fields},
                    {"contents", contents},
                    {"options", 0}};
        break;
      case Operation::Kind::Delete:
        op = "deleteItem";
        args = Json{{"identifier", operation.identifier},
                    {"baseVersion", versionJson(operation.baseVersion.contentVersion,
                                                operation.baseVersion.metadataVersion)},
                    {"options", operation.recursive ? deleteoption::kRecursive : 0}};
        break;
    }
    operationOut_ = true;
    linkCall(op, std::move(args), [this](client::Reply reply) {
      operationOut_ = false;
      if (operations_.empty()) {
        return;
      }
      const Operation answered = operations_.front();
      operationAnswered(answered, reply);
      runNext();
    });
  }
}

void DomainModel::operationAnswered(const Operation& operation, const client::Reply& reply) {
  const char* what = operation.kind == Operation::Kind::Create   ? "creation"
                     : operation.kind == Operation::Kind::Modify ? "change"
                                                                 : "deletion";
  if (isUnreachable(reply.error)) {
    ++unreachableAnswers_;
    auto delay = kFirstRetryDelay;
    for (unsigned i = 1; i < unreachableAnswers_ && delay < kMaxRetryDelay; ++i) {
      delay *= 2;
    }
    delay = std::min(delay, kMaxRetryDelay);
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
    return;
  }
  unreachableAnswers_ = 0;
  operations_.pop_front();
  if (operation.contents) {
    std::error_code ec;
    fs::remove(*operation.contents, ec);
  }
  try {
    withTable([&](store::ItemTable& table) {
      auto row = table.byIdentifier(operation.identifier);
      if (!row) {
        return;
      }
      if (reply.error) {
        log("the extension refused the " + std::string(what) + " of " + row->path + ": " +
            reply.error->description + " (" + reply.error->domain + " " + std::to_string(reply.error->code) +
            ")");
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
        row->pending = hasOperationFor(row->identifier);
        table.put(*row);
        return;
      }
      if (operation.kind == Operation::Kind::Delete) {
        for (const auto& below : table.atOrBelow(row->path)) {
          table.remove(below.identifier);
        }
        table.remove(row->identifier);
        return;
      }
      std::string why;
      const auto item = reportedItem(
          reply.result.is_object() && reply.result.contains("item") ? reply.result["item"] : Json(), why);
      if (!item) {
        log("the extension's answer to the " + std::string(what) + " of " + row->path +
            " is refused: " + why);
        row->refusal = wire::toJson(wire::makeError(kCocoaErrorDomain, code::kFileWriteUnknown,
                                                    "The extension's answer is malformed: " + why))
                           .dump();
        row->pending = hasOperationFor(row->identifier);
        table.put(*row);
        return;
      }
      const ItemIdentifier old = row->identifier;
      if (item->identifier != old) {
        if (const auto taken = table.byIdentifier(item->identifier); taken && taken->path != row->path) {
          log("the extension named " + row->path + " " + item->identifier + ", which is " + taken->path +
              "'s");
          row->refusal =
              wire::toJson(wire::makeError(kCocoaErrorDomain, code::kFileWriteUnknown,
                                           "The extension answered with another item's identifier"))
                  .dump();
          row->pending = hasOperationFor(old);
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
        for (auto& queued : operations_) {
          if (queued.identifier == old) {
            queued.identifier = item->identifier;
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
      row->pending = hasOperationFor(row->identifier);
      row->dirty = row->dirty && row->pending;
      table.put(*row);
    });
  } catch (const std::exception& e) {
    log("cannot keep the extension's answer: " + std::string(e.what()));
  }
}

}  // namespace kiv::platform::fileprovider::host
