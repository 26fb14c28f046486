// The user's edits in a domain's replica: each checked and kept in the table and the replica,
// then queued for the extension (operationqueue.cpp sends them).
#include <algorithm>
#include <map>
#include <utility>

#include "platform/fileprovider/host/domainmodel.h"
#include "platform/fileprovider/host/localitems.h"
#include "platform/foundation/package.h"
#include "platform/foundation/uti.h"

namespace fs = std::filesystem;

namespace kiv::platform::fileprovider::host {

namespace {

std::string removedPath(const ItemIdentifier& identifier) {
  return kRemovedPathPrefix + identifier;
}

Error refused(std::int64_t code, const std::string& text) {
  return wire::makeError(kCocoaErrorDomain, code, text);
}

Error editFailure(const std::exception& e) {
  return wire::makeError(kCocoaErrorDomain, code::kFileWriteUnknown, e.what());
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

// Whether a folder of that name is a package: its extension names a type that is one.
bool packageName(const std::string& path) {
  return platform::isPackageExtension(fs::path(nameOf(path)).extension().string());
}

}  // namespace

bool DomainModel::editInsidePackage(store::ItemTable& table, const std::string& path,
                                    std::optional<Error>& error, const std::function<bool()>& change) {
  const auto package = table.packageHolding(path);
  if (!package) {
    return false;
  }
  if (!package->materialized && !package->dirty) {
    error = refused(code::kFileReadNoPermission, "The contents of " + package->path + " are not downloaded");
    return true;
  }
  if (change()) {
    recordContents(table, package->path, std::nullopt, error);
  }
  return true;
}

void DomainModel::localEdit(std::vector<std::string> paths, Done done, EditBody body) {
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(editsMutex_);
    edits_.push_back(PendingEdit{std::move(paths), std::move(done), std::move(body)});
    first = !std::exchange(editsPosted_, true);
  }
  if (first) {
    // Applied before this task's turn when another task comes first, or in its place.
    post([] {});
  }
}

void DomainModel::applyEdits(bool inPlace) {
  std::vector<PendingEdit> edits;
  std::optional<fs::path> moved;
  std::vector<std::uint64_t> closed;
  {
    std::lock_guard<std::mutex> lock(editsMutex_);
    edits.swap(edits_);
    closed.swap(closedHolds_);
    moved = std::exchange(movedTo_, std::nullopt);
    editsPosted_ = false;
  }
  if (moved) {
    // The folder was moved before the call that told of it: every edit waiting here finds it there.
    setup_.folder = *moved;
    replica_ = Replica(*moved);
  }
  if (releaseHolds(closed) && edits.empty()) {
    postRunNext();
  }
  if (edits.empty()) {
    return;
  }
  std::vector<std::optional<Error>> errors(edits.size());
  const auto self = shared_from_this();
  std::vector<ItemIdentifier> copies;  // of the edits kept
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
          copiesQueued_.clear();
          try {
            table.transaction([&] { edits[i].body(self, table, errors[i]); });
          } catch (const std::exception& e) {
            errors[i] = editFailure(e);
          }
          if (!errors[i]) {
            copies.insert(copies.end(), copiesQueued_.begin(), copiesQueued_.end());
          }
        }
      });
    });
    std::lock_guard<std::mutex> lock(copyingMutex_);
    copyAtSend_.insert(copies.begin(), copies.end());
  } catch (const std::exception& e) {
    // Nothing of them was kept.
    for (auto& error : errors) {
      if (!error) {
        error = editFailure(e);
      }
    }
  }
  copiesQueued_.clear();
  for (std::size_t i = 0; i < edits.size(); ++i) {
    edits[i].done(errors[i]);
  }
  if (!inPlace) {
    runNext();
  } else {
    // The caller's thread answers its program first: what goes out is the queue's work.
    postRunNext();
  }
}

void DomainModel::postRunNext() {
  if (!std::exchange(runNextPosted_, true)) {
    post([self = shared_from_this()] {
      self->runNextPosted_ = false;
      self->runNext();
    });
  }
}

void DomainModel::makeFolder(const std::string& path, Done done) {
  localEdit(
      {path}, std::move(done),
      [path](const std::shared_ptr<DomainModel>& self, store::ItemTable& table, std::optional<Error>& error) {
        const auto made = [&] {
          if (table.byPath(path) || self->replica_.exists(path)) {
            error = refused(code::kFileWriteFileExists, path + " exists");
            return false;
          }
          self->replica_.makeFolder(path);
          return true;
        };
        if (self->editInsidePackage(table, path, error, made)) {
          return;
        }
        const auto parent = folderAt(table, parentOf(path), error);
        if (!parent || !made()) {
          return;
        }
        if (packageName(path)) {
          // A new package: one document, whose contents are the folder with what it will hold.
          self->recordContents(table, path, std::nullopt, error);
          if (auto row = table.byPath(path); row && !error) {
            const auto type = uti::declaredTypeForExtension(fs::path(path).extension().string().substr(1));
            row->reported = wire::Json{{"contentType", type.value_or(uti::kPackage)}}.dump();
            table.put(*row);
          }
          return;
        }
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
  localEdit(
      {path}, std::move(done),
      [path, bytes = std::optional<std::string>(std::move(bytes))](
          const std::shared_ptr<DomainModel>& self, store::ItemTable& table, std::optional<Error>& error) {
        const auto written = [&] {
          self->replica_.writeFile(path, *bytes);
          return true;
        };
        if (!self->editInsidePackage(table, path, error, written)) {
          self->recordContents(table, path, bytes, error);
        }
      });
}

void DomainModel::writtenInPlace(const std::string& path, Done done) {
  localEdit(
      {path}, std::move(done),
      [path](const std::shared_ptr<DomainModel>& self, store::ItemTable& table, std::optional<Error>& error) {
        if (!self->replica_.exists(path)) {
          error = refused(code::kNoSuchFile, "No file at " + path);
          return;
        }
        if (!self->editInsidePackage(table, path, error, [] { return true; })) {
          self->recordContents(table, path, std::nullopt, error);
        }
      });
}

bool DomainModel::writtenInPlaceKept(const std::string& path) {
  if (!isItemPath(path)) {
    return false;
  }
  bool kept = false;
  try {
    withTable([&](store::ItemTable& table) {
      // Under the daemon's lock the table holds what was committed, and no edit is applied.
      const auto row = table.byPath(path);
      if (!row || row->folder || isRemoved(*row) || !row->materialized || !row->dirty || !row->pending ||
          row->content || !row->refusal.empty()) {
        return;
      }
      std::lock_guard<std::mutex> lock(copyingMutex_);
      kept = copyAtSend_.count(row->identifier) > 0;
    });
  } catch (const std::exception&) {
    return false;
  }
  return kept;
}

namespace {

// The record that a change of the file at `path` changes: the package's that holds it, else its own.
std::optional<store::ItemRow> changedRecord(store::ItemTable& table, const std::string& path) {
  if (auto package = table.packageHolding(path)) {
    return package;
  }
  return table.byPath(path);
}

}  // namespace

std::uint64_t DomainModel::writing(const std::string& path, bool create, Done done) {
  const std::uint64_t hold = ++nextHold_;
  localEdit({path}, std::move(done),
            [path, create, hold](const std::shared_ptr<DomainModel>& self, store::ItemTable& table,
                                 std::optional<Error>& error) {
              if (create) {
                const auto written = [&] {
                  self->replica_.writeFile(path, std::string());
                  return true;
                };
                if (!self->editInsidePackage(table, path, error, written)) {
                  self->recordContents(table, path, std::string(), error);
                }
              } else if (!self->replica_.exists(path)) {
                error = refused(code::kNoSuchFile, "No file at " + path);
              }
              if (error) {
                return;
              }
              auto row = changedRecord(table, path);
              if (!row || row->folder) {
                error = refused(code::kNoSuchFile, "No file at " + path);
                return;
              }
              if (!row->materialized && !row->dirty) {
                // What went out from this record would be the placeholder.
                error = refused(code::kFileReadNoPermission,
                                "The contents of " + row->path + " are not downloaded");
                return;
              }
              // The change itself is queued once the program closes the file; until then the record says
              // that there is one.
              if (!row->pending || !row->dirty) {
                row->pending = true;
                row->dirty = true;
                row->refusal.clear();
                table.put(*row);
              }
              self->holds_.emplace(hold, row->identifier);
              ++self->writers_[row->identifier];
            });
  return hold;
}

void DomainModel::closedAfterWriting(std::uint64_t hold) {
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(editsMutex_);
    closedHolds_.push_back(hold);
    first = !std::exchange(editsPosted_, true);
  }
  if (first) {
    post([] {});
  }
}

bool DomainModel::releaseHolds(const std::vector<std::uint64_t>& holds) {
  bool queued = false;
  for (const std::uint64_t hold : holds) {
    const auto found = holds_.find(hold);
    if (found == holds_.end()) {
      continue;  // refused, or the item went meanwhile
    }
    const ItemIdentifier identifier = found->second;
    holds_.erase(found);
    if (const auto writer = writers_.find(identifier); writer != writers_.end() && --writer->second > 0) {
      continue;  // the last program writing it sends it
    }
    writers_.erase(identifier);
    queued = true;
    if (isLocal(identifier) && !hasOperationFor(identifier)) {
      // Its creation was refused before: it is created again, with what it holds.
      try {
        withTable([&](store::ItemTable& table) {
          if (const auto row = table.byIdentifier(identifier); row && !isRemoved(*row)) {
            std::optional<Error> error;
            recordContents(table, row->path, std::nullopt, error);
          }
        });
      } catch (const std::exception& e) {
        log("cannot queue the change of " + identifier + ": " + e.what());
      }
      continue;
    }
    // Its record was kept when the program began to write. A change of it that waits takes the
    // contents with it, copied as it goes.
    queueOperation(
        Operation{Operation::Kind::Modify, identifier, field::kContents | field::kContentModificationDate});
  }
  return queued;
}

void DomainModel::renameHolds(const ItemIdentifier& from, const ItemIdentifier& to) {
  const auto writer = writers_.find(from);
  if (writer == writers_.end()) {
    return;
  }
  writers_[to] += writer->second;
  writers_.erase(from);
  for (auto& [hold, identifier] : holds_) {
    if (identifier == from) {
      identifier = to;
    }
  }
}

void DomainModel::dropHolds(const ItemIdentifier& identifier) {
  if (writers_.erase(identifier) == 0) {
    return;
  }
  for (auto it = holds_.begin(); it != holds_.end();) {
    it = it->second == identifier ? holds_.erase(it) : std::next(it);
  }
}

void DomainModel::timesChanged(const std::string& path, Done done) {
  localEdit(
      {path}, std::move(done),
      [path](const std::shared_ptr<DomainModel>& self, store::ItemTable& table, std::optional<Error>& error) {
        if (self->replica_.exists(path) && self->editInsidePackage(table, path, error, [] { return true; })) {
          return;
        }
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
  const auto recorded = row;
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
  }
  // The copy for the extension is made as the change goes out, of what the file holds then: the
  // program that wrote it waits for the record only, and contents changed again meanwhile go out
  // once.
  operation.identifier = row->identifier;
  if (operation.kind == Operation::Kind::Create) {
    operation.filename = row->name;
    operation.parent = row->parent;
  }
  row->materialized = true;
  row->dirty = true;
  row->pending = true;
  row->content.reset();
  row->refusal.clear();
  // A file written again before its change went out is recorded as it was: the change takes what
  // it holds when it goes.
  if (!recorded || !(*row == *recorded)) {
    table.put(*row);
  }
  queueOperation(std::move(operation));
  copiesQueued_.push_back(row->identifier);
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
              if (self->movedInsidePackage(table, from, to, false, error)) {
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
              if (self->movedInsidePackage(table, from, to, true, error)) {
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
                // A program still writing the new file writes the replaced one now: its close sends it.
                self->renameHolds(source->identifier, target->identifier);
                self->forgetItem(table, *source);
                self->recordContents(table, to, std::nullopt, error);
              });
            });
}

void DomainModel::remove(const std::string& path, Done done) {
  localEdit(
      {path}, std::move(done),
      [path](const std::shared_ptr<DomainModel>& self, store::ItemTable& table, std::optional<Error>& error) {
        const auto removed = [&] {
          if (!self->replica_.exists(path)) {
            error = refused(code::kNoSuchFile, "No item at " + path);
            return false;
          }
          self->replica_.removeTree(path);
          return true;
        };
        if (self->editInsidePackage(table, path, error, removed)) {
          return;
        }
        auto row = table.byPath(path);
        if (!row) {
          if (!self->replica_.exists(path)) {
            error = refused(code::kNoSuchFile, "No item at " + path);
            return;
          }
          // A folder the daemon made on the way to items below it is no item of its own: it goes
          // with what it holds.
          const auto below = table.atOrBelow(path);
          self->replica_.removeTree(path);
          for (const auto& item : below) {
            if (auto still = table.byIdentifier(item.identifier); still && still->path == item.path) {
              self->forgetItem(table, std::move(*still));
            }
          }
          return;
        }
        self->replica_.removeTree(path);
        self->forgetItem(table, std::move(*row));
      });
}

bool DomainModel::movedInsidePackage(store::ItemTable& table, const std::string& from, const std::string& to,
                                     bool replace, std::optional<Error>& error) {
  const auto source = table.packageHolding(from);
  const auto target = table.packageHolding(to);
  if (!source && !target) {
    return false;
  }
  if (!source || !target || source->identifier != target->identifier) {
    // What crosses a package's edge would change two documents at once.
    error = refused(code::kFileWriteInvalidFileName, "cannot move " + from + " into or out of a package");
    return true;
  }
  editInsidePackage(table, from, error, [&] {
    if (!replica_.exists(from)) {
      error = refused(code::kNoSuchFile, "No item at " + from);
      return false;
    }
    if (!replace && replica_.exists(to)) {
      error = refused(code::kFileWriteFileExists, to + " exists");
      return false;
    }
    replica_.move(from, to);
    return true;
  });
  return true;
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
  dropHolds(row.identifier);
  for (const auto& identifier : gone) {
    dropHolds(identifier);
  }
  // Changes not sent yet of what goes are dropped: the deletion says it all.
  dropOperations([&](const Operation& operation) {
    return !operation.out && (gone.count(operation.identifier) || operation.identifier == row.identifier);
  });
  if (!gone.count(row.identifier)) {
    Operation operation{Operation::Kind::Delete, row.identifier};
    operation.baseVersion = ItemVersion{row.contentVersion.value_or(""), row.metadataVersion.value_or("")};
    operation.recursive = row.folder;
    operation.leaves = row.parent;
    queueOperation(std::move(operation));
  }
}

}  // namespace kiv::platform::fileprovider::host
