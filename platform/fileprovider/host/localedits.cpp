// The user's edits in a domain's replica, handed to the extension in order for each item and
// several items at a time.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <random>
#include <system_error>
#include <utility>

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
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(editsMutex_);
    edits_.push_back(PendingEdit{std::move(paths), std::move(done), std::move(body)});
    first = !std::exchange(editsPosted_, true);
  }
  if (first) {
    post([self = shared_from_this()] { self->applyEdits(); });
  }
}

void DomainModel::applyEdits() {
  std::vector<PendingEdit> edits;
  {
    std::lock_guard<std::mutex> lock(editsMutex_);
    edits.swap(edits_);
    editsPosted_ = false;
  }
  std::vector<std::optional<Error>> errors(edits.size());
  const auto self = shared_from_this();
  try {
    // One commit for the edits that waited together, however many rows they change: the daemon's
    // lock is held meanwhile, and every commit is written through to the disk.
    withTable([&](store::ItemTable& table) {
      table.transaction([&] {
        for (std::size_t i = 0; i < edits.size(); ++i) {
          const auto& paths = edits[i].paths;
          if (!std::all_of(paths.begin(), paths.end(), isItemPath)) {
            std::string quoted;
            for (const auto& path : paths) {
              quoted += (quoted.empty() ? "\"" : "\" or \"") + path;
            }
            errors[i] = refused(code::kFileWriteInvalidFileName, quoted + "\" is not a path in the domain");
            continue;
          }
          try {
            table.transaction([&] { edits[i].body(self, table, errors[i]); });
          } catch (const std::exception& e) {
            errors[i] = failure(e);
          }
        }
      });
    });
  } catch (const std::exception& e) {
    // Nothing of them was kept.
    for (auto& error : errors) {
      if (!error) {
        error = failure(e);
      }
    }
  }
  for (std::size_t i = 0; i < edits.size(); ++i) {
    edits[i].done(errors[i]);
  }
  runNext();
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
        Operation operation{Operation::Kind::Create, row.identifier,
                            field::kFilename | field::kParentItemIdentifier};
        operation.filename = row.name;
        operation.parent = row.parent;
        self->queueOperation(std::move(operation));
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

void DomainModel::timesChanged(const std::string& path, Done done) {
  localEdit(
      {path}, std::move(done),
      [path](const std::shared_ptr<DomainModel>& self, store::ItemTable& table, std::optional<Error>& error) {
        auto row = table.byPath(path);
        if (!row || row->folder || !self->replica_.exists(path)) {
          error = refused(code::kNoSuchFile, "No file at " + path);
          return;
        }
        if (isLocal(row->identifier) && !self->hasOperationFor(row->identifier)) {
          // Its creation was refused: it is created again, times and all.
          self->recordContents(table, path, std::nullopt, error);
          return;
        }
        Operation operation{Operation::Kind::Modify, row->identifier, field::kContentModificationDate};
        operation.times = self->replica_.times(path);
        row->pending = true;
        row->refusal.clear();
        table.put(*row);
        self->queueOperation(std::move(operation));
      });
}

void DomainModel::recordContents(store::ItemTable& table, const std::string& path,
                                 const std::optional<std::string>& bytes, std::optional<Error>& error) {
  auto row = table.byPath(path);
  if (row && row->folder) {
    error = refused(code::kFileWriteFileExists, path + " is a folder");
    return;
  }
  Operation operation{Operation::Kind::Modify, {}, field::kContents | field::kContentModificationDate};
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
    operation.times = replica_.times(path);
  } else {
    stageCopy(path, operation);
  }
  operation.identifier = row->identifier;
  if (operation.kind == Operation::Kind::Create) {
    operation.filename = row->name;
    operation.parent = row->parent;
    if (operation.times && operation.times->created) {
      operation.fields |= field::kCreationDate;
    }
  }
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
          row.materialized = true;  // its bytes are here, whatever the extension lists
          row.dirty = !folder;
          row.pending = true;
          table.put(row);
          // A file's contents are staged when its creation goes out.
          Operation operation{Operation::Kind::Create, row.identifier,
                              field::kFilename | field::kParentItemIdentifier};
          operation.filename = row.name;
          operation.parent = row.parent;
          self->queueOperation(std::move(operation));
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
  localEdit({from, to}, std::move(done),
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
              const ItemIdentifier left = row->parent;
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
              const bool refusedCreation =
                  isLocal(row->identifier) && !self->hasOperationFor(row->identifier);
              Operation operation{refusedCreation ? Operation::Kind::Create : Operation::Kind::Modify,
                                  row->identifier, field::kFilename | field::kParentItemIdentifier};
              operation.filename = row->name;
              operation.parent = row->parent;
              if (!refusedCreation) {
                operation.leaves = left;
              }
              self->queueOperation(std::move(operation));
            });
}

void DomainModel::replace(const std::string& from, const std::string& to, Done done) {
  localEdit({from, to}, std::move(done),
            [from, to](const std::shared_ptr<DomainModel>& self, store::ItemTable& table,
                       std::optional<Error>& error) {
              if (to == from) {
                error = refused(code::kFileWriteInvalidFileName, "cannot replace " + from + " by itself");
                return;
              }
              const auto source = table.byPath(from);
              const auto target = table.byPath(to);
              if (!source || !target) {
                error = refused(code::kNoSuchFile, "No item at " + (source ? to : from));
                return;
              }
              if (source->folder || target->folder) {
                error = refused(code::kFileWriteFileExists, "only a file replaces a file");
                return;
              }
              if (!source->materialized) {
                // Its placeholder holds nothing to give: the contents would be lost.
                error = refused(code::kFileReadNoPermission, from + " is not downloaded");
                return;
              }
              table.transaction([&] {
                self->replica_.move(from, to);
                self->forgetItem(table, *source);
                self->recordContents(table, to, std::nullopt, error);
              });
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
        self->forgetItem(table, std::move(*row));
      });
}

void DomainModel::forgetItem(store::ItemTable& table, store::ItemRow row) {
  std::set<ItemIdentifier> gone;
  for (const auto& below : table.atOrBelow(row.path)) {
    if (below.identifier != row.identifier) {
      gone.insert(below.identifier);
      table.remove(below.identifier);
    }
  }
  if (isLocal(row.identifier) && !isOut(row.identifier)) {
    // The extension never had it: its queued creation goes with it.
    gone.insert(row.identifier);
    table.remove(row.identifier);
  } else {
    row.path = removedPath(row.identifier);
    row.pending = true;
    row.materialized = false;
    row.dirty = false;
    row.refusal.clear();
    table.put(row);
  }
  // Changes not sent yet of what goes are dropped: the deletion says it all.
  for (auto it = operations_.begin(); it != operations_.end();) {
    if (!it->out && (gone.count(it->identifier) || it->identifier == row.identifier)) {
      if (it->contents) {
        std::error_code ec;
        fs::remove(*it->contents, ec);
      }
      it = operations_.erase(it);
    } else {
      ++it;
    }
  }
  if (!gone.count(row.identifier)) {
    Operation operation{Operation::Kind::Delete, row.identifier};
    operation.baseVersion = ItemVersion{row.contentVersion.value_or(""), row.metadataVersion.value_or("")};
    operation.recursive = row.folder;
    operation.leaves = row.parent;
    queueOperation(std::move(operation));
  }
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
    if (self->waitingToRetry_) {
      ++self->retryGeneration_;
      self->waitingToRetry_ = false;
      self->runNext();
    }
  });
}

void DomainModel::queueOperation(Operation operation) {
  operation.number = ++nextOperation_;
  const bool joins = operation.kind == Operation::Kind::Modify && !operation.filename && !operation.parent;
  for (auto it = operations_.rbegin(); joins && it != operations_.rend(); ++it) {
    if (it->identifier != operation.identifier) {
      continue;
    }
    if (it->out || it->kind == Operation::Kind::Delete) {
      break;
    }
    // New contents or times of an item whose last change waits still: that change takes them.
    if (operation.contents) {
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
    return;
  }
  operations_.push_back(std::move(operation));
}

bool DomainModel::hasOperationFor(const ItemIdentifier& identifier) const {
  return std::any_of(operations_.begin(), operations_.end(),
                     [&](const Operation& operation) { return operation.identifier == identifier; });
}

bool DomainModel::isOut(const ItemIdentifier& identifier) const {
  return std::any_of(operations_.begin(), operations_.end(), [&](const Operation& operation) {
    return operation.out && operation.identifier == identifier;
  });
}

namespace {

fs::path newStagingPath(const fs::path& folder, std::uint64_t count) {
  fs::create_directories(folder);
  return folder /
         ("upload-" + std::to_string(::getpid()) + "-" + std::to_string(count) + "-" + newLocalIdentifier());
}

}  // namespace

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
  std::set<ItemIdentifier> ahead;
  std::set<ItemIdentifier> leaving;
  const auto noteAhead = [&](const Operation& operation) {
    ahead.insert(operation.identifier);
    if (operation.leaves) {
      leaving.insert(*operation.leaves);
    }
  };
  for (auto it = operations_.begin(); it != operations_.end() && out < kMaxOperationsOut;) {
    Operation& next = *it;
    const bool waits = next.out || ahead.count(next.identifier) ||
                       (next.parent && (ahead.count(*next.parent) || leaving.count(*next.parent))) ||
                       (next.kind == Operation::Kind::Delete && next.recursive && it != operations_.begin());
    if (waits) {
      noteAhead(next);
      ++it;
      continue;
    }
    std::optional<store::ItemRow> row;
    try {
      withTable([&](store::ItemTable& table) { row = table.byIdentifier(next.identifier); });
      std::error_code ec;
      const bool stagedCopyTaken = next.contents && !fs::exists(*next.contents, ec);
      if (row && !row->folder &&
          ((next.kind == Operation::Kind::Create && !next.contents) || stagedCopyTaken)) {
        // A file created again after a refusal, or one whose staged copy the extension took on an
        // attempt it then refused, goes out with what it holds now.
        stageCopy(row->path, next);
        next.fields |= field::kContents | field::kContentModificationDate;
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
  }
}

void DomainModel::operationAnswered(std::uint64_t number, client::Reply reply) {
  answers_.emplace_back(number, std::move(reply));
  if (!std::exchange(answersPosted_, true)) {
    post([self = shared_from_this()] { self->keepAnswers(); });
  }
}

void DomainModel::keepAnswers() {
  auto answers = std::move(answers_);
  answers_.clear();
  answersPosted_ = false;
  std::vector<std::pair<Operation, const client::Reply*>> kept;
  for (const auto& [number, reply] : answers) {
    if (auto operation = takeAnswered(number, reply)) {
      kept.emplace_back(std::move(*operation), &reply);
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
  runNext();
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
    return std::nullopt;
  }
  unreachableAnswers_ = 0;
  operations_.erase(found);
  if (operation.contents) {
    std::error_code ec;
    fs::remove(*operation.contents, ec);
  }
  return operation;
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
    row->pending = hasOperationFor(row->identifier);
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
  row->pending = hasOperationFor(row->identifier);
  row->dirty = row->dirty && row->pending;
  table.put(*row);
  // A report asked for before this answer may tell of the item as it was before the change.
  answeredAt_[row->identifier] = ++answersKept_;
}

}  // namespace kiv::platform::fileprovider::host
