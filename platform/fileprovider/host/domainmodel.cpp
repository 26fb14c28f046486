/*
 * Keeps a table of items and a folder on disk in step with what an extension reports about a
 * domain. Work runs one task at a time on a serial queue, local edits going before each task, and
 * replies of the extension come back to that queue as new tasks. A synchronization opens an
 * enumerator, follows either the changes since the stored anchor or a full listing, and puts each
 * batch through the same update and deletion steps. Those steps hold back where a local change is
 * in the way, and numbers given to reports tell whether a report is older than an answer already
 * received.
 */
#include "platform/fileprovider/host/domainmodel.h"

#include "platform/fileprovider/extension.h"
#include "platform/fileprovider/host/extensionanswers.h"

#include <cstdio>
#include <exception>
#include <type_traits>
#include <utility>

namespace fs = std::filesystem;

namespace kiv::platform::fileprovider::host {

using answers::failure;
using answers::isExpired;
using answers::listMember;
using answers::member;
using answers::repeatedPage;
using answers::restartsOnExpiry;

namespace {

using wire::Json;

// The path of an item named `name` in the folder at `parentPath`.
std::string childPath(const std::string& parentPath, const std::string& name) {
  // The root's path is empty, so its children get no leading slash: an empty parent and a.txt give
  // a.txt, while docs and a.txt give docs/a.txt.
  return parentPath.empty() ? name : parentPath + "/" + name;
}

}  // namespace

std::shared_ptr<DomainModel> DomainModel::create(Setup setup) {
  return std::shared_ptr<DomainModel>(new DomainModel(std::move(setup)));
}

DomainModel::DomainModel(Setup setup)
    : setup_(std::move(setup)),
      replica_(setup_.folder),
      queue_(dispatch::Queue::serial("kivfpd.domain." + setup_.domain)),
      syncQueue_(dispatch::Queue::serial("kivfpd.domain.sync." + setup_.domain)) {
  if (!setup_.schedule) {
    setup_.schedule = [queue = queue_](std::chrono::milliseconds delay, std::function<void()> task) {
      queue->asyncAfter(delay, std::move(task));
    };
  }
}

void DomainModel::post(std::function<void()> task) {
  queue_->async([self = shared_from_this(), task = std::move(task)] { self->inTurn(task); });
}

void DomainModel::inTurn(const std::function<void()>& task) {
  // The lock keeps applyWaitingEdits, which does not go through the queue, out while a task runs.
  // The mutex is not recursive: a task must post further work, not call inTurn itself.
  std::lock_guard<std::mutex> turn(turn_);
  // Programs wait for the answers to their edits: those go before whatever else waits here.
  applyEdits(false);
  task();
}

// Gives up at once when a task has the turn, rather than wait for it; the edits then stay for a
// later turn, since inTurn applies them before its task.
void DomainModel::applyWaitingEdits() {
  std::unique_lock<std::mutex> turn(turn_, std::try_to_lock);
  if (turn.owns_lock()) {
    applyEdits(true);
  }
}

void DomainModel::withTable(const std::function<void(store::ItemTable&)>& use) {
  setup_.table(use);
}

void DomainModel::log(const std::string& text) const {
  if (setup_.log) {
    setup_.log(text);
  } else {
    std::fprintf(stderr, "kivfpd: %s: %s\n", setup_.domain.c_str(), text.c_str());
  }
}

// Called on the queue, as it reads connected_. Every outcome, refusals included, reaches then as a
// later task there, so a caller can finish its own step before the reply is handled.
void DomainModel::linkCall(std::string op, Json args, std::function<void(client::Reply)> then) {
  auto self = shared_from_this();
  const auto answer = [self, then](client::Reply reply) {
    self->post([self, then, reply = std::move(reply)]() mutable { then(std::move(reply)); });
  };
  if (const auto refusal = linkRefusal()) {
    answer(client::Reply{nullptr, refusal});
    return;
  }
  const auto link = setup_.link ? setup_.link() : nullptr;
  if (!link) {
    answer(client::Reply{nullptr, wire::makeError(kFileProviderErrorDomain, code::kServerUnreachable,
                                                  "No extension serves the domain")});
    return;
  }
  link->call(std::move(op), std::move(args), answer);
}

std::optional<Error> DomainModel::linkRefusal() const {
  if (!connected_) {
    return wire::makeError(kFileProviderErrorDomain, code::kServerUnreachable,
                           "The domain is disconnected: " + disconnectReason_);
  }
  return std::nullopt;
}

void DomainModel::call(std::string op, Json args, std::function<void(client::Reply)> done) {
  post([self = shared_from_this(), op = std::move(op), args = std::move(args), done = std::move(done)] {
    self->linkCall(op, args, done);
  });
}

void DomainModel::setConnected(bool connected, const std::string& reason) {
  post([self = shared_from_this(), connected, reason] {
    self->connected_ = connected;
    self->disconnectReason_ = connected ? std::string() : reason;
    if (connected) {
      self->runNext();
    }
  });
}

void DomainModel::moveFolder(fs::path folder) {
  // With the edits, which go before the queue's other work: an edit made after this call, however
  // soon, finds the replica in its new place.
  bool first = false;
  {
    // Only the call that finds editsPosted_ unset posts a task. The task is empty because inTurn
    // applies the waiting edits before running it; a second move before that turn simply replaces
    // the first folder.
    std::lock_guard<std::mutex> lock(editsMutex_);
    movedTo_ = std::move(folder);
    first = !std::exchange(editsPosted_, true);
  }
  if (first) {
    post([] {});
  }
}

// The timer holds the model weakly and arms itself again after each round, so the rounds end when
// the model is gone. The first comes one interval after the call.
void DomainModel::startTimer(std::chrono::milliseconds interval) {
  std::weak_ptr<DomainModel> weak = shared_from_this();
  setup_.schedule(interval, [weak, interval] {
    if (const auto self = weak.lock()) {
      self->synchronize(kWorkingSetContainerItemIdentifier);
      self->startTimer(interval);
    }
  });
}

// Enumeration.

void DomainModel::synchronize(const ItemIdentifier& container, Done done) {
  // An entry in syncs_ means that a run for the container is under way or resting before its
  // start, so a container has one run at a time and other requests attach to it.
  post([self = shared_from_this(), container, done = std::move(done)] {
    const auto running = self->syncs_.find(container);
    if (running != self->syncs_.end()) {
      if (running->second.resting) {
        // The run to come starts after this request.
        if (done) {
          running->second.waiting.push_back(done);
        }
        return;
      }
      // The run under way may have read its anchor before the change this request is about.
      if (done) {
        running->second.next.push_back(done);
      } else if (running->second.next.empty()) {
        // An empty callback marks that one more run is wanted though nobody waits for it. One mark
        // is enough: three such requests during a run lead to a single further run.
        running->second.next.push_back(nullptr);
      }
      return;
    }
    Sync& sync = self->syncs_[container];
    if (done) {
      sync.waiting.push_back(done);
    }
    self->startSyncAfterRest(container);
  });
}

// Starts the run now if no rest is set or it has passed, otherwise when it is over; requests that
// come during the rest join this run.
void DomainModel::startSyncAfterRest(const ItemIdentifier& container) {
  const auto rest = restAfter_.find(container);
  const auto now = std::chrono::steady_clock::now();
  if (rest == restAfter_.end() || rest->second <= now) {
    if (rest != restAfter_.end()) {
      restAfter_.erase(rest);
    }
    syncs_[container].started = now;
    startSync(container);
    return;
  }
  syncs_[container].resting = true;
  std::weak_ptr<DomainModel> weak = shared_from_this();
  // The weak pointer lets the model go during a rest. This task does not come through post, so it
  // takes its turn by calling inTurn itself.
  queue_->asyncAfter(rest->second - now, [weak, container] {
    if (const auto self = weak.lock()) {
      self->inTurn([&] {
        Sync& sync = self->syncs_[container];
        sync.resting = false;
        sync.started = std::chrono::steady_clock::now();
        self->startSync(container);
      });
    }
  });
}

void DomainModel::startSync(const ItemIdentifier& container) {
  Sync& run = syncs_[container];
  if (run.reportOut) {
    reportEnded(run.askedAt);
  }
  run.askedAt = askReport();
  run.reportOut = true;
  // Capturing this is enough here and in the steps below: linkCall and nextPage hold the model
  // until the reply has been handled.
  linkCall("enumerator", Json{{"container", container}}, [this, container](client::Reply reply) {
    if (reply.error) {
      finishSync(container, reply.error);
      return;
    }
    syncs_[container].enumerator = member(reply.result, "enumerator", std::int64_t{-1});
    std::optional<std::string> anchor;
    try {
      withTable([&](store::ItemTable& table) { anchor = table.anchor(container); });
    } catch (const std::exception& e) {
      finishSync(container, failure(e));
      return;
    }
    if (anchor) {
      changesFrom(container, *anchor);
    } else {
      fromScratch(container);
    }
  });
}

// Takes in one batch of changes and asks for the next from the new anchor until no more are
// coming. Each batch stores its anchor, so a run that fails later goes on from the last batch
// taken in, not from the beginning.
void DomainModel::changesFrom(const ItemIdentifier& container, const std::string& anchor) {
  const std::int64_t enumerator = syncs_[container].enumerator;
  linkCall("enumerateChanges", Json{{"enumerator", enumerator}, {"anchor", encodeBase64(anchor)}},
           [this, container, anchor](client::Reply reply) {
             if (isExpired(reply.error)) {
               log("the sync anchor of " + container + " expired; enumerating it from scratch");
               fromScratch(container);
               return;
             }
             if (reply.error) {
               finishSync(container, reply.error);
               return;
             }
             const Json& result = reply.result;
             const auto newAnchor =
                 result.is_object() && result.contains("anchor") && result["anchor"].is_string()
                     ? decodeBase64(result["anchor"].get<std::string>())
                     : std::nullopt;
             if (!newAnchor) {
               finishSync(container, wire::makeError(kCocoaErrorDomain, code::kFileWriteUnknown,
                                                     "The extension's changes came without an anchor"));
               return;
             }
             std::vector<ItemIdentifier> deleted;
             if (const auto list = result.find("deleted"); list != result.end() && list->is_array()) {
               for (const auto& identifier : *list) {
                 if (identifier.is_string()) {
                   deleted.push_back(identifier.get<std::string>());
                 }
               }
             }
             auto updated = parseItems(listMember(result, "updated"));
             Sync& sync = syncs_[container];
             try {
               withTable([&](store::ItemTable& table) {
                 // The anchor is written in the same transaction as the changes it stands for, so
                 // it is not stored when applying them throws and the next run asks for them
                 // again. Deletions come after updates, so an identifier in both lists ends up
                 // deleted.
                 table.transaction([&] {
                   applyUpdates(table, std::move(updated), sync.deferred, sync.askedAt);
                   for (const auto& identifier : deleted) {
                     applyDeletion(table, identifier, sync.askedAt);
                   }
                   table.setAnchor(container, *newAnchor);
                 });
               });
             } catch (const std::exception& e) {
               finishSync(container, failure(e));
               return;
             }
             // The same anchor handed back with more to come would repeat forever: the run ends.
             if (member(result, "moreComing", false) && *newAnchor != anchor) {
               changesFrom(container, *newAnchor);
             } else {
               finishSync(container, std::nullopt);
             }
           });
}

// Lists the whole container page by page and gathers the identifiers in listed, so that after the
// last page the rows not among them can be removed. It serves a run without a stored anchor as
// well as an expired one.
void DomainModel::fromScratch(const ItemIdentifier& container) {
  const std::int64_t enumerator = syncs_[container].enumerator;
  syncs_[container].listed.clear();
  // The anchor is taken before the listing, so that changes made while it runs come again.
  linkCall("currentSyncAnchor", Json{{"enumerator", enumerator}},
           [this, container, enumerator](client::Reply reply) {
             Sync& sync = syncs_[container];
             // An extension that gives no anchor does not stop the listing. The empty value is
             // stored at the end, so the next run finds no anchor and lists from scratch again.
             sync.anchor.reset();
             if (!reply.error && reply.result.is_string()) {
               sync.anchor = decodeBase64(reply.result.get<std::string>());
             }
             auto next = std::make_shared<std::function<void(std::string)>>();
             auto restarts = std::make_shared<int>(0);
             *next = [this, container, enumerator, next, restarts](std::string current) {
               nextPage(
                   enumerator, current, std::nullopt,
                   [this, container, next, restarts, current](ReportedPage page, std::optional<Error> error) {
                     if (restartsOnExpiry(error, current, *restarts)) {
                       // Identifiers from the abandoned pages are forgotten: one that is missing
                       // from the new listing would otherwise pass as listed and keep its row.
                       syncs_[container].listed.clear();
                       (*next)(initialPageSortedByName());
                       return;
                     }
                     if (error) {
                       *next = nullptr;
                       finishSync(container, error);
                       return;
                     }
                     Sync& sync = syncs_[container];
                     auto& items = page.items;
                     const auto& following = page.next;
                     try {
                       // Noted before the items are moved into applyUpdates. Items that are then
                       // deferred or refused count as listed too, so they are not taken for
                       // deleted.
                       for (const auto& item : items) {
                         sync.listed.insert(item.identifier);
                       }
                       withTable([&](store::ItemTable& table) {
                         table.transaction(
                             [&] { applyUpdates(table, std::move(items), sync.deferred, sync.askedAt); });
                       });
                       // Removal waits for the last page, as before it an absent item may just not
                       // have come yet. The anchor is stored together with the removal, so an
                       // interrupted listing leaves the earlier anchor in place.
                       if (!following) {
                         withTable([&](store::ItemTable& table) {
                           table.transaction([&] {
                             removeUnlisted(table, container, sync.listed, sync.askedAt);
                             table.setAnchor(container, sync.anchor);
                           });
                         });
                       }
                     } catch (const std::exception& e) {
                       *next = nullptr;
                       finishSync(container, failure(e));
                       return;
                     }
                     if (following && *following == current) {
                       *next = nullptr;
                       finishSync(container, repeatedPage());
                     } else if (following) {
                       (*next)(*following);
                     } else {
                       *next = nullptr;
                       finishSync(container, std::nullopt);
                     }
                   });
             };
             (*next)(initialPageSortedByName());
           });
}

void DomainModel::nextPage(std::int64_t enumerator, const std::string& page,
                           std::optional<std::int64_t> pageSize,
                           std::function<void(ReportedPage, std::optional<Error>)> then) {
  // Page tokens may be arbitrary bytes, which a JSON string cannot carry, so they go as base64.
  Json args{{"enumerator", enumerator}, {"page", encodeBase64(page)}};
  if (pageSize) {
    args["suggestedPageSize"] = *pageSize;
  }
  auto self = shared_from_this();
  const auto answer = [self, then](ExtensionLink::PageReply reply) {
    self->post([self, then, reply = std::move(reply)]() mutable {
      if (reply.error) {
        then({}, std::move(reply.error));
        return;
      }
      // A malformed next page is an error and not the end of the listing: taken for the end, items
      // on the pages never read would be removed as unlisted.
      if (reply.page.malformedNext) {
        then({}, wire::makeError(kCocoaErrorDomain, code::kFileWriteUnknown,
                                 "The extension's next page is malformed"));
        return;
      }
      for (const auto& line : reply.page.refusals) {
        self->log(line);
      }
      then(std::move(reply.page), std::nullopt);
    });
  };
  // A refusal also comes back through the queue. The callers empty the function that called
  // nextPage from within then, which must not happen while that function is still running.
  if (const auto refusal = linkRefusal()) {
    answer(ExtensionLink::PageReply{{}, refusal});
    return;
  }
  const auto link = setup_.link ? setup_.link() : nullptr;
  if (!link) {
    answer(ExtensionLink::PageReply{{},
                                    wire::makeError(kFileProviderErrorDomain, code::kServerUnreachable,
                                                    "No extension serves the domain")});
    return;
  }
  link->enumerateItems(std::move(args), answer);
}

// Each run ends here, failed or not. Those who waited are answered after the entry is gone;
// requests that came during the run get a further run.
void DomainModel::finishSync(const ItemIdentifier& container, std::optional<Error> error) {
  Sync& sync = syncs_[container];
  if (sync.enumerator >= 0) {
    linkCall("invalidateEnumerator", Json{{"enumerator", sync.enumerator}}, [](client::Reply) {});
  }
  for (const auto& item : sync.deferred) {
    log("refused the item " + item.identifier + ": its parent " + item.parent + " is not known");
  }
  if (error) {
    log("enumerating " + container + " failed: " + error->description + " (" + error->domain + " " +
        std::to_string(error->code) + ")");
  }
  if (sync.reportOut) {
    reportEnded(sync.askedAt);
  }
  auto waiting = std::move(sync.waiting);
  auto next = std::move(sync.next);
  {
    // A folder's changes come as a listing of all it holds, and every change of the working set
    // costs the extension and the engine a round of calls; while a container changes all the time
    // (a program writing many files), its next run waits a few times as long as this one took, so
    // that enumerating does not crowd out the changes themselves.
    const auto now = std::chrono::steady_clock::now();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(now - sync.started);
    const auto most =
        container == kWorkingSetContainerItemIdentifier ? kWorkingSetSyncMaxRest : kFolderSyncMaxRest;
    // A run that took under a millisecond counts as zero and sets no rest that lasts. Longer runs
    // rest in proportion up to the limit, which the working set has of its own.
    restAfter_[container] = now + std::min(most, took * kFolderSyncRestFactor);
  }
  syncs_.erase(container);
  for (auto& done : waiting) {
    done(error);
  }
  if (!next.empty()) {
    // Empty marks are dropped here, having done their work by making next non-empty.
    Sync& again = syncs_[container];
    for (auto& done : next) {
      if (done) {
        again.waiting.push_back(std::move(done));
      }
    }
    startSyncAfterRest(container);
  }
}

std::vector<ReportedItem> DomainModel::parseItems(const Json& list) {
  std::vector<std::string> refusals;
  auto items = reportedItems(list, refusals);
  for (const auto& line : refusals) {
    log(line);
  }
  return items;
}

// Places each item whose parent folder is known and goes round again while a pass gets further.
// Listed as a file in B, B in A, A in the root, the first pass places A, the second B, the third
// the file. What still has no parent is left in deferred for a later page.
void DomainModel::applyUpdates(store::ItemTable& table, std::vector<ReportedItem> items,
                               std::vector<ReportedItem>& deferred, std::uint64_t askedAt) {
  std::vector<ReportedItem> todo = std::move(deferred);
  deferred.clear();
  for (auto& item : items) {
    todo.push_back(std::move(item));
  }
  // The paths of the folders the items name as parents: a page mostly names one. Forgotten when
  // an item moves or one is deleted, since folders may move with it.
  std::map<ItemIdentifier, std::string> folderPaths;
  std::map<ItemIdentifier, ContentPolicy> policies;  // folders' policies, as they apply
  std::vector<ItemIdentifier> keepPresent;
  // A page's items mostly share their folder: it is opened once.
  Replica::Lookup lookup(replica_);
  bool progress = true;
  while (progress && !todo.empty()) {
    progress = false;
    std::vector<ReportedItem> waiting;
    for (auto& item : todo) {
      std::optional<std::string> parentPath;
      if (item.parent == kRootContainerItemIdentifier) {
        parentPath = "";
      } else if (const auto known = folderPaths.find(item.parent); known != folderPaths.end()) {
        parentPath = known->second;
      } else if (const auto parent = table.byIdentifier(item.parent); parent && parent->folder) {
        parentPath = parent->path;
        folderPaths.emplace(item.parent, parent->path);
      }
      if (!parentPath) {
        waiting.push_back(std::move(item));
        continue;
      }
      progress = true;
      const std::string path = childPath(*parentPath, item.filename);
      const auto existing = table.byIdentifier(item.identifier);
      if (existing && existing->pending) {
        log("kept the local change of " + existing->path + " over the extension's update");
        continue;
      }
      if (answeredSince(item.identifier, askedAt)) {
        // Asked for before the extension answered a local change of the item, the report may tell
        // of it as it was before: the answer stands, and the next report tells what follows.
        log("kept the answer to the local change of " + (existing ? existing->path : item.identifier) +
            " over an older report");
        continue;
      }
      if (!existing && creationOut(item.parent, item.filename)) {
        // Likely the item the extension made of a local creation whose answer is still on its
        // way: put where the user first named it, it would show again there when the user has
        // renamed or removed it since. The answer tells.
        log("kept the local creation of " + path + " over the extension's report of " + item.identifier);
        reportedAheadOfAnswers_.push_back(std::move(item));
        continue;
      }
      // An item still at its place is that place's only occupant.
      const bool moved = !existing || existing->path != path;
      if (existing && moved) {
        folderPaths.clear();
      }
      if (const auto occupant = moved ? table.byPath(path) : std::nullopt;
          occupant && occupant->identifier != item.identifier) {
        // Two items cannot share a path. A local change at the place wins and the incoming item is
        // dropped, not deferred; otherwise the occupant gives way.
        if (occupant->pending || occupant->dirty || answeredSince(occupant->identifier, askedAt)) {
          log("refused the item " + item.identifier + ": " + path + " holds a local change");
          continue;
        }
        applyDeletion(table, occupant->identifier, askedAt);
        folderPaths.clear();
        lookup.foldersMoved();
      }
      try {
        store::ItemRow row;
        // Beginning with the stored row keeps what a report does not tell, such as dirty and
        // content.
        if (existing) {
          row = *existing;
        } else {
          row.identifier = item.identifier;
          row.materialized = false;
        }
        if (existing && existing->path != path) {
          if (!existing->path.empty() && replica_.exists(existing->path)) {
            replica_.move(existing->path, path);
            lookup.foldersMoved();
          }
          // Items below a moved folder take the new path in place of the old prefix: with a moved
          // to b/c, a/x.txt keeps /x.txt and becomes b/c/x.txt. The item's own row is written at
          // the end.
          for (auto below : table.atOrBelow(existing->path)) {
            if (below.identifier != row.identifier) {
              below.path = path + below.path.substr(existing->path.size());
              table.put(below);
            }
          }
        }
        const bool contentChanged =
            existing && item.version && existing->contentVersion != item.version->contentVersion;
        row.path = path;
        row.name = item.filename;
        row.parent = item.parent;
        row.folder = item.folder;
        row.reported = std::move(item.reported);
        if (item.version) {
          row.contentVersion = item.version->contentVersion;
          row.metadataVersion = item.version->metadataVersion;
        }
        const bool wasPresent = existing && existing->materialized;
        bool placeholderMade = false;
        if (item.folder) {
          replica_.makeFolder(path);
          lookup.foldersMade();
          row.materialized = true;
        } else if (!existing || !lookup.exists(path) || (contentChanged && !row.dirty)) {
          // New content on the other side: the local copy is a placeholder until fetched again.
          replica_.makePlaceholder(path, item.package);
          lookup.foldersMade();
          row.materialized = false;
          row.content.reset();
          placeholderMade = true;
        }
        // The second test may read existing: a new item that is no folder has just had its
        // placeholder made, so placeholderMade is true and the test stops there.
        if (!item.folder && !row.materialized && item.modified &&
            (placeholderMade || existing->reported != row.reported)) {
          // A file not fetched shows when its contents last changed, as the extension says.
          replica_.setModified(path, *item.modified);
        }
        if (!item.folder && !row.materialized && !row.dirty) {
          // A file kept downloaded is fetched at once; a file present before its remote update is
          // fetched again, unless its policy is to let the update evict it.
          const ContentPolicy policy = effectivePolicy(table, item.policy, item.parent, policies);
          // With DownloadLazily, a file that was present and whose content changed is fetched
          // again, while one that was never fetched stays a placeholder.
          if (policy == ContentPolicy::DownloadEagerlyAndKeepDownloaded ||
              (wasPresent && contentChanged &&
               policy != ContentPolicy::DownloadLazilyAndEvictOnRemoteUpdate)) {
            keepPresent.push_back(item.identifier);
          }
        }
        // A listing repeats what the table mostly holds already: only a change is written.
        if (!existing || !(row == *existing)) {
          table.put(row);
        }
      } catch (const std::system_error& e) {
        // One item the disk refuses does not cost the others: it is skipped and its row is not
        // written. Exceptions of other kinds end the whole batch and are turned into an error by
        // the callers.
        log("refused the item " + item.identifier + ": " + e.what());
      }
    }
    todo = std::move(waiting);
  }
  deferred = std::move(todo);
  for (auto& identifier : keepPresent) {
    fetch(ItemReference::identifier(std::move(identifier)), "kivfpd", nullptr, [](std::optional<Error>) {});
  }
}

// The item's own policy counts unless it is Inherited; otherwise the nearest folder above that
// states one decides, and the root stands for DownloadLazily. A file in B, in A that keeps
// downloads, asks B, then A, and the result is noted for both so that their other items need no
// lookups.
ContentPolicy DomainModel::effectivePolicy(store::ItemTable& table, std::optional<ContentPolicy> own,
                                           const ItemIdentifier& parent,
                                           std::map<ItemIdentifier, ContentPolicy>& folders) {
  if (own && *own != ContentPolicy::Inherited) {
    return *own;
  }
  if (parent == kRootContainerItemIdentifier) {
    return ContentPolicy::DownloadLazily;
  }
  if (const auto known = folders.find(parent); known != folders.end()) {
    return known->second;
  }
  // Up the folders the table holds, as they were reported; a chain is never longer than the
  // folders there are.
  ContentPolicy policy = ContentPolicy::DownloadLazily;
  if (const auto row = table.byIdentifier(parent)) {
    std::optional<ContentPolicy> folderOwn;
    const auto reported = Json::parse(row->reported, nullptr, false);
    const auto value = member(reported, "contentPolicy", std::int64_t{-1});
    // A number outside the range, the fallback -1 included, counts as no policy stated, and the
    // search goes on to the folder above.
    if (value > 0 && value <= static_cast<std::int64_t>(ContentPolicy::DownloadEagerlyAndKeepDownloaded)) {
      folderOwn = static_cast<ContentPolicy>(value);
    }
    folders[parent] = ContentPolicy::DownloadLazily;  // a cycle ends here
    policy = effectivePolicy(table, folderOwn, row->parent, folders);
  }
  folders[parent] = policy;
  return policy;
}

// Deletes the item with all that lies below it, or nothing at all. With askedAt, answers received
// after the report was asked for also protect an item; without it only pending and dirty rows do.
void DomainModel::applyDeletion(store::ItemTable& table, const ItemIdentifier& identifier,
                                std::optional<std::uint64_t> askedAt) {
  // An item reported ahead of an answer and deleted since is not kept afterwards.
  std::erase_if(reportedAheadOfAnswers_,
                [&](const ReportedItem& item) { return item.identifier == identifier; });
  const auto row = table.byIdentifier(identifier);
  if (!row || row->path.empty()) {
    return;
  }
  const auto rows = table.atOrBelow(row->path);
  // All rows are checked before anything is removed: with docs deleted and docs/a.txt dirty, the
  // whole of docs stays.
  for (const auto& below : rows) {
    if (below.pending || below.dirty || (askedAt && answeredSince(below.identifier, *askedAt))) {
      log("kept " + row->path + ", deleted by the extension: " + below.path + " holds a local change");
      return;
    }
  }
  try {
    replica_.removeTree(row->path);
  } catch (const std::system_error& e) {
    log("could not remove " + row->path + ": " + e.what());
  }
  for (const auto& below : rows) {
    table.remove(below.identifier);
  }
}

void DomainModel::removeUnlisted(store::ItemTable& table, const ItemIdentifier& container,
                                 const std::set<ItemIdentifier>& listed, std::uint64_t askedAt) {
  // The working set is compared with the whole table, a folder only with its own children. Rows
  // with an empty parent are passed over.
  if (container == kWorkingSetContainerItemIdentifier) {
    for (const auto& row : table.all()) {
      if (!listed.count(row.identifier) && !row.pending && !row.dirty && !row.parent.empty()) {
        applyDeletion(table, row.identifier, askedAt);
      }
    }
    return;
  }
  // Only the identifiers: a large folder's rows hold far more.
  for (const auto& identifier : table.settledChildrenOf(container)) {
    if (!listed.count(identifier)) {
      applyDeletion(table, identifier, askedAt);
    }
  }
}

std::uint64_t DomainModel::askReport() {
  reportsOut_.insert(answersKept_);
  return answersKept_;
}

void DomainModel::reportEnded(std::uint64_t askedAt) {
  if (const auto found = reportsOut_.find(askedAt); found != reportsOut_.end()) {
    reportsOut_.erase(found);
  }
  // An answer kept before every report still out was asked for is no news to any of them.
  const std::uint64_t oldest = reportsOut_.empty() ? answersKept_ : *reportsOut_.begin();
  // With reports out from 3 and 7, the end of 3 makes 7 the oldest: answers up to 7 are forgotten
  // and 8 stays. With no report out, all numbered up to the present count go.
  for (auto it = answeredAt_.begin(); it != answeredAt_.end();) {
    it = it->second <= oldest ? answeredAt_.erase(it) : std::next(it);
  }
}

// Equal numbers mean the answer was there before the report was asked for: with askedAt 5, an
// answer numbered 5 is old and 6 is newer.
bool DomainModel::answeredSince(const ItemIdentifier& identifier, std::uint64_t askedAt) const {
  const auto found = answeredAt_.find(identifier);
  return found != answeredAt_.end() && found->second > askedAt;
}

}  // namespace kiv::platform::fileprovider::host
