// kivfpd's model of one domain served by an extension: the item table and the replica's
// placeholders kept in step with what the extension enumerates, and the user's local edits handed
// to the extension as item creations, modifications and deletions. The same model serves the
// plain folder of placeholders and a mounted replica.
//
// Everything runs on the model's serial queue, or in its place (applyWaitingEdits). The public calls
// only queue work; each completion runs exactly once, on that queue, never inside the call
// (applyWaitingEdits excepted). The model keeps itself alive while a call to the extension is out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/fileprovider/cancellation.h"
#include "platform/fileprovider/client.h"
#include "platform/fileprovider/host/extensionlink.h"
#include "platform/fileprovider/host/replica.h"
#include "platform/fileprovider/host/reporteditem.h"
#include "platform/fileprovider/item.h"
#include "platform/fileprovider/store.h"

namespace kiv::platform::fileprovider::host {

class DomainModel : public std::enable_shared_from_this<DomainModel> {
 public:
  // Runs `use` with the domain's item table under the daemon's lock, and wakes the daemon's waits
  // afterwards.
  using TableAccess = std::function<void(const std::function<void(store::ItemTable&)>&)>;
  // The link to the extension serving the domain, or null when none does.
  using LinkSource = std::function<std::shared_ptr<ExtensionLink>()>;
  // Runs the task once the delay has passed (on any thread).
  using Scheduler = std::function<void(std::chrono::milliseconds, std::function<void()>)>;
  using Log = std::function<void(const std::string&)>;
  using Done = std::function<void(std::optional<Error>)>;

  // Retries of a local change that the extension answered with kServerUnreachable wait this long,
  // doubled for every further such answer up to the bound; a resolved error retries at once. A
  // creation refused for a filename collision is retried on the same scale, on its own.
  static constexpr std::chrono::milliseconds kFirstRetryDelay{1000};
  static constexpr std::chrono::milliseconds kMaxRetryDelay{60000};
  // A creation refused for a collision this many times in a row (about half a minute) meets an item
  // that holds the name for good: the item goes under the first free name ("name 2.ext", "name
  // 3.ext", …), and a file still under the refused name takes the new one in the folder too.
  static constexpr unsigned kCollisionsBeforeNewName = 6;
  // Local changes out at the extension at once, at most. Each is answered only once the sync
  // application has taken its events over, a second or more on a busy machine: a burst of small
  // files goes out whole, where a narrower window would let it through at its width per round trip.
  // An operation out costs the extension a parked answer and a staged copy, no thread.
  static constexpr std::size_t kMaxOperationsOut = 4096;
  // Changes that wait looked past, at most, for one that may go out: a change waits only for
  // changes ahead of it, so what lies beyond goes in its turn, and a long queue costs each look
  // what goes out, not what waits.
  static constexpr std::size_t kWaitingLookedPast = 256;
  // Changes sent in one turn of the queue, at most: each is copied as it goes, and a program's edit
  // that comes meanwhile waits for the turn to end.
  static constexpr std::size_t kSentInOneTurn = 32;

  struct Setup {
    std::string domain;                   // the domain's identifier, for log lines
    std::filesystem::path folder;         // the replica
    std::filesystem::path stagingFolder;  // the domain's tmp folder: contents handed to the extension
    TableAccess table;
    LinkSource link;
    Scheduler schedule;  // default: the model's queue
    Log log;             // default: standard error
    // The executable names that may not make a file's contents present by reading it, as the
    // extension lists them now; default: none.
    std::function<std::vector<std::string>()> nonMaterializingProcesses;
    std::size_t maxOperationsOut = kMaxOperationsOut;  // local changes out at once, at most
  };
  static std::shared_ptr<DomainModel> create(Setup setup);

  DomainModel(const DomainModel&) = delete;
  DomainModel& operator=(const DomainModel&) = delete;

  // Enumerates the container's changes from its stored anchor into the table and the replica,
  // until the extension has no more; without an anchor, or when the anchor expired (-1002), the
  // container is listed from scratch and the anchor reset. Requests for a container that is being
  // enumerated are answered when a run that started after them ends.
  void synchronize(const ItemIdentifier& container, Done done = {});
  // Enumerates the working set's changes every `interval`.
  void startTimer(std::chrono::milliseconds interval);

  struct PageReport {
    std::size_t count = 0;
    std::optional<std::string> next;  // the next page's bytes; none at the end
  };
  // What a listing shows of an item; the table keeps the rest.
  struct ListedItem {
    ItemIdentifier identifier;
    std::string filename;
    bool folder = false;
  };
  struct Listing {
    std::vector<PageReport> pages;
    std::vector<ListedItem> items;
  };
  using ListingDone = std::function<void(Listing, std::optional<Error>)>;
  // Lists the folder at `path` ("" for the root) through the extension's enumerator, page by
  // page until the end, and keeps what it lists.
  void list(const std::string& path, std::optional<std::int64_t> pageSize, ListingDone done);

  // Applies the local edits that wait for the queue on the calling thread, in the queue's place,
  // when no task of the queue runs now; else the queue applies them before its next task. Their
  // completions may run inside this call. For a caller that waits for those answers (a program's
  // request through the mount), which is spared the hand-over to the queue's thread and back.
  void applyWaitingEdits();

  // Local edits, at paths relative to the domain's folder: answered once the replica and the
  // table hold the change; the extension gets it later. Changes of one item reach the extension
  // one at a time and in order, as do a folder's creation and what is made in it, and the names a
  // folder's items give up and take; other items' changes go out side by side, and new contents
  // of an item whose last change has not gone out yet join that change. Refused at once when a
  // path is not below the folder, a parent is missing or not a folder, or the target exists.
  void makeFolder(const std::string& path, Done done);
  void writeFile(const std::string& path, std::string bytes, Done done);
  // The file at `path` was written in the replica itself (a program wrote it through the mount):
  // a copy of what it holds when the change goes out goes to the extension, with when it was
  // last changed. The replica is left as it is, so that writes of other programs holding the file
  // open are kept.
  void writtenInPlace(const std::string& path, Done done);
  // Whether a write in the replica itself of the file at `path` is kept already, so that
  // writtenInPlace has nothing to do: the table records the file's contents as changed, and its
  // change waits still to go out, with a copy of what the file holds by then. Any thread; it waits
  // for no turn of the model.
  bool writtenInPlaceKept(const std::string& path);
  // A program writes the file at `path` in the replica through the mount (`create`: it made the
  // file, empty, just now, as writeFile makes it). Until the program closes it (closedAfterWriting
  // with the hold returned here), the file's record stays pending with local contents whatever
  // the extension answers, and its changes wait: they go out once, with what it holds when closed.
  // Should kivfpd end before the close, the next run sends what the file holds then, so nothing the
  // program was answered for is lost. Refused as writtenInPlace is, and for a file whose contents
  // are not here; the hold then names nothing.
  std::uint64_t writing(const std::string& path, bool create, Done done);
  // The program that held the file open for writing closed it: its changes go out (a modification
  // of its contents unless one waits already). Without waiting, whatever thread calls.
  void closedAfterWriting(std::uint64_t hold);
  // The modification time of the file at `path` was set in the replica itself (as touch does).
  void timesChanged(const std::string& path, Done done);
  // Answered once every edit answered before the call is on the disk, so as to survive a loss of
  // power (a program synced its file). An edit's answer means it survives the end of the process;
  // the disk is waited for once for many edits, off the model's queue, before the extension gets
  // them.
  void synced(Done done);
  void move(const std::string& from, const std::string& to, Done done);
  // The file at `from` takes the place of the file at `to`, as a program saves by renaming a new
  // file over the old one: the item at `to` keeps its identity and gets the contents as a
  // modification, the item at `from` goes. Both must be files.
  void replace(const std::string& from, const std::string& to, Done done);
  void remove(const std::string& path, Done done);
  // The folder at `path`, put into the replica by the daemon (a claimed known folder), becomes
  // the user's: its folders and files go to the extension as creations, parents first. Links in
  // it stay files of the replica only.
  void adoptFolder(const std::string& path, Done done);

  // The domain's folder was renamed (its display name changed): the replica is there from now on.
  void moveFolder(std::filesystem::path folder);

  // Changes an earlier run of the daemon made but the extension never confirmed (it ended in
  // between) go out again, from what the replica holds now; the copies it staged for them go.
  void resumePending();

  // A failure was resolved: changes waiting to be retried go out now.
  void errorResolved();
  // While disconnected, nothing is sent to the extension; work waits for the reconnection.
  void setConnected(bool connected, const std::string& reason = {});

  // A file to fetch: by its path in the domain's folder, or by its identifier.
  struct ItemReference {
    enum class Kind { Path, Identifier } kind = Kind::Path;
    std::string value;
    static ItemReference path(std::string path) { return {Kind::Path, std::move(path)}; }
    static ItemReference identifier(ItemIdentifier identifier) {
      return {Kind::Identifier, std::move(identifier)};
    }
  };
  // Makes the file's contents present in the replica for the program named `executable` (the
  // name of its executable; empty for the system). Answered once the replica holds them: at
  // once for a folder, a materialized file, or one with local changes (never replaced by a
  // fetch). Refused: kNoSuchFile for no such item; kFileReadNoPermission, with nothing fetched,
  // for a program the extension lists as not materializing; the extension's error; kNoSuchItem
  // when the extension hands over no regular file. Fetches of one item share one download of the
  // extension, whose file is moved into the replica. `cancellation` (may be null; used during
  // this call only) answers this request alone with kUserCancelled while it waits; once every
  // request of a download gave up, the extension's fetch is cancelled and the next one starts
  // anew. The extension is told of the materialized items' change afterwards.
  void fetch(ItemReference item, std::string executable, Cancellation* cancellation, Done done);

  // One call of the extension as it stands (custom actions, interaction suppression).
  void call(std::string op, wire::Json args, std::function<void(client::Reply)> done);

 private:
  struct Operation {
    enum class Kind { Create, Modify, Delete };
    Operation(Kind kind, ItemIdentifier identifier, ItemFields fields = 0)
        : kind(kind), identifier(std::move(identifier)), fields(fields) {}

    Kind kind;
    ItemIdentifier identifier;  // a local one for a creation until the extension names the item
    ItemFields fields = 0;
    std::optional<std::filesystem::path> contents;  // a staged copy
    ItemVersion baseVersion;                        // of a deletion
    bool recursive = false;
    // Where a creation or a move puts the item, as it was when the change was made: the extension
    // gets the names in the order the user gave them, whatever came after.
    std::optional<std::string> filename;
    std::optional<ItemIdentifier> parent;
    // The folder in which a deletion or a move gives up a name.
    std::optional<ItemIdentifier> leaves;
    // The times of the staged contents, or of a file whose modification time was set.
    std::optional<FileTimes> times;
    std::uint64_t number = 0;  // in the order the changes were made
    bool out = false;          // sent, not answered yet
    // A creation the extension refused for a name it still holds (an item whose deletion or move
    // it has answered may keep its name a while): it goes again once its retry is due, and what
    // waits for it waits on. Its refusals so far, for the back-off.
    bool heldForRetry = false;
    unsigned collisions = 0;
    // The sync of the table (counted from 1) that keeps the change on the disk: it goes out once
    // that sync ended.
    std::uint64_t sync = 0;
  };
  struct Sync {
    std::vector<Done> waiting;  // answered by the run under way
    std::vector<Done> next;     // answered by the next run
    std::int64_t enumerator = -1;
    std::set<ItemIdentifier> listed;     // from scratch: every item seen
    std::vector<ReportedItem> deferred;  // items whose parent is not known yet
    std::optional<std::string> anchor;
    bool resting = false;  // to start once the container's rest ends
    std::chrono::steady_clock::time_point started;
    std::uint64_t askedAt = 0;  // askReport() when the run started
    bool reportOut = false;     // started, so askedAt is to end
  };
  // A container's run of changes is followed by a rest of this many times its length, at most the
  // bound (a folder's, or the working set's), before the container's next run starts.
  static constexpr int kFolderSyncRestFactor = 4;
  static constexpr std::chrono::milliseconds kFolderSyncMaxRest{5000};
  static constexpr std::chrono::milliseconds kWorkingSetSyncMaxRest{1000};

  explicit DomainModel(Setup setup);

  void post(std::function<void()> task);
  // Runs the task as the model's turn: edits that wait go first.
  void inTurn(const std::function<void()>& task);
  void withTable(const std::function<void(store::ItemTable&)>& use);
  void log(const std::string& text) const;
  // A call of the extension from the queue; its answer comes back on the queue.
  void linkCall(std::string op, wire::Json args, std::function<void(client::Reply)> then);
  // Why no call may go to the extension now (the domain is disconnected), if so.
  std::optional<Error> linkRefusal() const;

  // Enumeration (domainmodel.cpp).
  void startSync(const ItemIdentifier& container);
  // startSync, or once the container's rest after its last run ends.
  void startSyncAfterRest(const ItemIdentifier& container);
  void changesFrom(const ItemIdentifier& container, const std::string& anchor);
  void fromScratch(const ItemIdentifier& container);
  // One page of the enumerator, on the queue; what it refused is logged.
  void nextPage(std::int64_t enumerator, const std::string& page, std::optional<std::int64_t> pageSize,
                std::function<void(ReportedPage, std::optional<Error>)> then);
  void finishSync(const ItemIdentifier& container, std::optional<Error> error);
  // Keeps the items in the table and the replica; items whose parent is not known yet are left in
  // `deferred`.
  // `askedAt` is askReport() when the report was asked for: what it says of an item whose local
  // change was answered since is older than that answer, and is left out.
  void applyUpdates(store::ItemTable& table, std::vector<ReportedItem> items,
                    std::vector<ReportedItem>& deferred, std::uint64_t askedAt);
  // A deletion reported by a report asked for at `askedAt`; none when the extension's answer to a
  // local change deletes it.
  void applyDeletion(store::ItemTable& table, const ItemIdentifier& identifier,
                     std::optional<std::uint64_t> askedAt = std::nullopt);
  // The content policy that applies to an item of `parent` whose own is `own`: its own, else its
  // folders', else download when opened. `folders` keeps what was found for the folders.
  ContentPolicy effectivePolicy(store::ItemTable& table, std::optional<ContentPolicy> own,
                                const ItemIdentifier& parent,
                                std::map<ItemIdentifier, ContentPolicy>& folders);
  // After a listing from scratch: what the container held but the listing did not is deleted.
  void removeUnlisted(store::ItemTable& table, const ItemIdentifier& container,
                      const std::set<ItemIdentifier>& listed, std::uint64_t askedAt);
  // A listing or a run of changes is asked for: what it reports may be older than the answers to
  // local changes kept until it ends. The mark to give applyUpdates, and reportEnded once it ends.
  std::uint64_t askReport();
  void reportEnded(std::uint64_t askedAt);
  // Whether the extension's answer to a local change of the item was kept after `askedAt`.
  bool answeredSince(const ItemIdentifier& identifier, std::uint64_t askedAt) const;
  std::vector<ReportedItem> parseItems(const wire::Json& list);

  // Content fetches (contentfetch.cpp).
  struct FetchWaiter {
    std::uint64_t id;
    Done done;
  };
  struct PendingFetch {
    std::uint64_t key;  // names the extension's fetch for its cancellation
    std::vector<FetchWaiter> waiters;
    unsigned attempts = 1;
  };
  // A fetch the extension could not be reached for (its process lost, and started again on the
  // next call) is asked again this many times in all, after this long.
  static constexpr unsigned kFetchAttempts = 3;
  static constexpr std::chrono::milliseconds kFetchRetryDelay{500};
  void startFetch(const ItemReference& item, const std::string& executable, std::uint64_t waiter, Done done);
  void sendFetch(const ItemIdentifier& identifier, const std::string& executable);
  void fetchAnswered(const ItemIdentifier& identifier, std::uint64_t key, const client::Reply& reply);
  // Takes the handed-over file into the replica at the item's place; the error to answer.
  std::optional<Error> takeContents(const ItemIdentifier& identifier, const client::Reply& reply);
  void giveUp(std::uint64_t waiter);
  void materializedItemsChanged();
  bool deniesMaterializing(const std::string& executable) const;

  // Local edits (localedits.cpp).
  using EditBody =
      std::function<void(const std::shared_ptr<DomainModel>&, store::ItemTable&, std::optional<Error>&)>;
  // Records new contents of the file at `path` and queues them for the extension: `bytes` are
  // written into the replica first; without them the replica's file is what goes.
  std::optional<std::string> restorablePath(store::ItemTable& table, const store::ItemRow& row) const;
  void recordContents(store::ItemTable& table, const std::string& path,
                      const std::optional<std::string>& bytes, std::optional<Error>& error);
  // A package's contents are one document: an edit of what lies inside one (`path` below a row
  // that is no folder) is made in the replica by `change`, which may refuse it by setting `error`
  // and returning false, and the whole package then goes out as its modification. False, with
  // nothing done, when `path` lies inside no package; a package not downloaded refuses the edit.
  bool editInsidePackage(store::ItemTable& table, const std::string& path, std::optional<Error>& error,
                         const std::function<bool()>& change);
  // A move (`replace`: over an item there) of what lies inside a package to another place in the
  // same package, made as editInsidePackage makes an edit; one into or out of a package is refused.
  // False, with nothing done, when neither path lies inside a package.
  bool movedInsidePackage(store::ItemTable& table, const std::string& from, const std::string& to,
                          bool replace, std::optional<Error>& error);
  // Takes the row's item out of the domain after its file or folder left the replica: the
  // extension deletes it, unless it never had it; what lies below goes with it.
  void forgetItem(store::ItemTable& table, store::ItemRow row);
  // Runs `body` on the queue with the table once every path is a path in the domain, answers
  // `done` with the error it leaves (or a failure it throws), then sends what it queued. Edits
  // waiting together are kept in one commit, each undone alone when it fails.
  void localEdit(std::vector<std::string> paths, Done done, EditBody body);
  // `inPlace`: on a caller's thread (applyWaitingEdits), which leaves what goes out to the queue.
  void applyEdits(bool inPlace);
  // runNext as a task of its own, once for however many ask before it runs.
  void postRunNext();
  // The holds of files closed after writing (closedAfterWriting) go; whether a change was queued.
  bool releaseHolds(const std::vector<std::uint64_t>& holds);

  // The queue of changes to the extension (operationqueue.cpp).
  // Queues the change, or joins it to the item's last change while that has not gone out: new
  // contents replace the staged ones, fields add up.
  void queueOperation(Operation operation);
  // Sends what may go out now: up to kMaxOperationsOut changes at once, none overtaking a change
  // it depends on.
  void runNext();
  // Answers of the extension that arrived together are kept in one commit.
  void operationAnswered(std::uint64_t number, client::Reply reply);
  void keepAnswers();
  // The answered operation, taken out of the queue; none when it goes out again (the extension
  // could not be reached) or is unknown.
  std::optional<Operation> takeAnswered(std::uint64_t number, const client::Reply& reply);
  // What the extension's answer to the operation makes of its row.
  void keepAnswer(store::ItemTable& table, const Operation& operation, const client::Reply& reply);
  // After the extension refused a creation for good: the changes queued behind it name an item the
  // extension never had. A removal takes the item's row (true); else the next change goes out as
  // the item's creation.
  bool afterRefusedCreation(store::ItemTable& table, const Operation& creation);
  // The creation, held after the extension refused it for a collision, goes again after the
  // back-off its refusals so far call for.
  void retryCollidingCreation(const Operation& operation, const Error& error);
  // Gives the creation queued as `number` the first free name after kCollisionsBeforeNewName
  // collisions, or holds it for another retry when there is none.
  void renameAfterCollisions(store::ItemTable& table, std::uint64_t number, const Error& error);
  // "creation", "change" or "deletion", for log lines.
  static const char* describe(Operation::Kind kind);
  std::filesystem::path stage(const std::string& bytes);
  // Removes the staged copies an earlier run of the daemon left (it ended before their changes
  // were answered); this run's own stay.
  void removeEarlierStagedCopies();
  // Stages a copy of the replica's file at `path` as the operation's contents, with its times; an
  // empty file when there is none.
  void stageCopy(const std::string& path, Operation& operation);
  bool hasOperationFor(const ItemIdentifier& identifier) const;
  // Takes the queued changes `which` names out of the queue, with their staged copies.
  void dropOperations(const std::function<bool(const Operation&)>& which);
  // Whether the item's record stays pending once a change of it is answered: another change of it
  // waits, or a program still writes it.
  bool staysPending(const ItemIdentifier& identifier) const;
  // Starts a sync of the table's commits on the sync queue, or, while one is under way, another
  // after it; its end sends what waited for it.
  void syncTable();
  void tableSynced(const std::optional<Error>& error);
  bool isOut(const ItemIdentifier& identifier) const;
  // Whether a creation of an item named `filename` in `parent` is out, its answer not kept yet: an
  // item the extension reports there that the table does not know may be that one.
  bool creationOut(const ItemIdentifier& parent, const std::string& filename) const;
  // Keeps the items reported ahead of the answers to creations once those are kept: the answers
  // kept after `keptBefore` name theirs.
  void keepReportedAheadOfAnswers(std::uint64_t keptBefore);

  Setup setup_;
  Replica replica_;
  std::shared_ptr<dispatch::Queue> queue_;
  std::shared_ptr<dispatch::Queue> syncQueue_;  // waits for the disk

  // Used on the queue only.
  std::map<ItemIdentifier, Sync> syncs_;
  std::map<ItemIdentifier, std::chrono::steady_clock::time_point> restAfter_;
  std::list<Operation> operations_;                               // in the order the changes were made
  std::vector<std::pair<std::uint64_t, client::Reply>> answers_;  // to keep
  std::vector<std::pair<std::uint64_t, Error>> renamesDue_;       // creations to rename, with the error
  bool answersPosted_ = false;
  std::uint64_t nextOperation_ = 0;
  std::uint64_t syncsStarted_ = 0;
  std::uint64_t syncsEnded_ = 0;
  bool syncAgain_ = false;                                   // a sync to start once the one under way ends
  std::vector<std::pair<std::uint64_t, Done>> syncWaiters_;  // the sync each waits for
  bool waitingToRetry_ = false;
  unsigned unreachableAnswers_ = 0;  // back-offs in a row
  std::uint64_t retryGeneration_ = 0;
  bool connected_ = true;
  std::string disconnectReason_;
  std::uint64_t stagedCount_ = 0;
  std::map<ItemIdentifier, PendingFetch> fetches_;
  std::uint64_t nextFetchKey_ = 0;
  bool materializedCallOut_ = false;
  bool materializedChangedAgain_ = false;
  // Answers to local changes kept, counted; the count when each item's last one was kept, for as
  // long as a report asked for before it may still come in.
  std::uint64_t answersKept_ = 0;
  std::map<ItemIdentifier, std::uint64_t> answeredAt_;
  std::multiset<std::uint64_t> reportsOut_;  // the marks of the reports asked for and not ended
  // Items reported where a local creation out named one, left until its answer is kept: those the
  // answer does not name are the extension's own, and kept then.
  std::vector<ReportedItem> reportedAheadOfAnswers_;
  // The items programs hold open for writing through the mount (writing): each hold's item, and
  // how many holds each item has.
  std::map<std::uint64_t, ItemIdentifier> holds_;
  std::map<ItemIdentifier, unsigned> writers_;
  std::atomic<std::uint64_t> nextHold_{0};  // any thread
  // An item's identifier became another (the extension named a created item).
  void renameHolds(const ItemIdentifier& from, const ItemIdentifier& to);
  // The item is gone: nobody writes it any more.
  void dropHolds(const ItemIdentifier& identifier);

  std::atomic<std::uint64_t> nextWaiter_{0};  // any thread

  struct PendingEdit {
    std::vector<std::string> paths;
    Done done;
    EditBody body;
  };
  // Held by whoever runs the model's work: a task of its queue, or a caller applying edits in its
  // place. Everything "on the queue" runs under it.
  std::mutex turn_;
  bool runNextPosted_ = false;

  // The items whose change waits to go out with a copy of the file made as it goes, recorded so
  // (writtenInPlaceKept); an item leaves once one of its changes goes out or is dropped. Taken
  // inside the daemon's lock, never the other way round.
  std::mutex copyingMutex_;
  std::set<ItemIdentifier> copyAtSend_;
  // On the queue: the items the edit being applied gives such a change, which join copyAtSend_
  // once the edit is committed.
  std::vector<ItemIdentifier> copiesQueued_;
  void sendsWithoutCopy(const ItemIdentifier& identifier);

  std::mutex editsMutex_;  // guards edits_, closedHolds_, movedTo_ and editsPosted_ (any thread)
  std::vector<PendingEdit> edits_;
  std::vector<std::uint64_t> closedHolds_;        // closedAfterWriting
  std::optional<std::filesystem::path> movedTo_;  // the replica's new folder (moveFolder)
  bool editsPosted_ = false;
};

}  // namespace kiv::platform::fileprovider::host
