#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tarnel/ipc/fpe/fpeipcreceivertestsupport.h"
#include "tarnel/ipc/fpe/fpepeertestsupport.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/runtime/platformutils.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {
namespace {

using Code = KnownFolderRedirectionResultCode;
using Event = KnownFolderRedirectionParentEvent;

// Spelled out here, not taken from the engine's constants, so the texts have to match the keys the
// receiver reads and writes.
constexpr char kClaimActiveKey[] = "knownFolderRedirectionClaimActive";
constexpr char kParentKey[] = "knownFolderRedirectionParentInodeId";
constexpr char kPendingReleaseKey[] = "knownFolderRedirectionRemoteDeleteReleaseInodeId";

// The same decimal text form in which the receiver stores and parses parent inodes.
std::string decimal(const FSNodePtr& node) {
  return std::to_string(node->getInodeId().get());
}

// A claimed parent folder holding the host's Desktop and Documents folders, over the receiver as
// the engine builds it.
class KnownFolderTest : public ::testing::Test {
 protected:
  KnownFolderTest()
      : parts(f.build()),
        host(util::getHostName()),
        parent(parts.addFolder("Redirected")),
        desktop(parts.addFolder("Desktop-" + host, parent)),
        documents(parts.addFolder("Documents-" + host, parent)) {}

  FpeIpcReceiver& receiver() { return f.receiver(); }

  // Writes all three preferences in one transaction. The inodes are passed as raw text, which lets
  // tests store values such as "12a" that the engine would fail to parse.
  void storeClaim(bool active, const std::string& parentText, const std::string& pendingRelease) {
    CheckableMutexLock lock(f.engineMutex);
    TransactionsOnThread transactions(*f.database);
    f.database->setPreference(kClaimActiveKey, active);
    f.database->setPreference(kParentKey, parentText);
    f.database->setPreference(kPendingReleaseKey, pendingRelease);
    transactions.commit();
  }
  bool claimActive() {
    CheckableMutexLock lock(f.engineMutex);
    return f.database->getPreference(kClaimActiveKey, false);
  }
  // The default is "", so a preference that was never written and one that was cleared look alike.
  std::string text(const char* key) {
    CheckableMutexLock lock(f.engineMutex);
    return f.database->getPreference(key, "");
  }
  // Makes `folder` (none when null) the protected parent.
  void protect(const FSFolderPtr& folder) {
    CheckableMutexLock lock(f.engineMutex);
    // Goes through the handler, as the receiver does, so the working-set tracker takes part too.
    // The tests therefore take their baselines after this call.
    f.handler->setProtectedKnownFolderParent(
        folder ? std::optional<InodeId>(folder->getInodeId()) : std::nullopt, f.workingSetChangeTracker);
  }
  // Reads by swapping: the setter returns the previous value, which is then put back. The factory
  // is briefly without a protected parent, so this must not run alongside receiver calls.
  std::optional<InodeId> protectedParent() {
    const std::optional<InodeId> current = f.factory->setProtectedKnownFolderParent(std::nullopt);
    f.factory->setProtectedKnownFolderParent(current);
    return current;
  }
  // The items of the working-set change log in the database.
  std::multiset<InodeId> workingSetChangeRows() {
    CheckableMutexLock lock(f.engineMutex);
    SyncAnchorToChangedItemMap changes;
    f.database->workingSetSyncAnchorToChangedItemTable().deserialize(changes);
    // A multiset, because an item recorded under two anchors has to count twice. The anchors
    // themselves are dropped.
    std::multiset<InodeId> items;
    for (const auto& [anchor, item] : changes) {
      items.insert(item);
    }
    return items;
  }
  FSFilePtr file(const std::string& name, const FSFolderPtr& folder) { return parts.addFile(name, folder); }
  // Adds one change row for the file. Each call in a test uses its own event ID, and `processed`
  // says whether the sync application has already handled the event.
  void changeRow(const FSFilePtr& file, FleOperationType operation, bool processed, std::int64_t eventId) {
    CheckableMutexLock lock(f.engineMutex);
    TransactionsOnThread transactions(*f.database);
    ItemChangeFleMappingEntry entry;
    entry.inodeId = file->getInodeId();
    entry.fleEventId = eventId;
    entry.fleProcessedInEngine = processed;
    entry.fleInodeId = file->getInodeId();
    entry.operationType = operation;
    f.database->insertItemChangeFleMapping(entry);
    transactions.commit();
  }
  // Keeps the receiver's order, so comparing the result also checks the order of the walk.
  std::vector<std::pair<std::int64_t, std::string>> unsynced() {
    std::vector<UnsyncedKnownFolderItem> items;
    receiver().getUnsyncedKnownFolderItems(items);
    std::vector<std::pair<std::int64_t, std::string>> out;
    for (const auto& item : items) {
      out.emplace_back(item.inodeId, item.relativePath);
    }
    return out;
  }
  // The same unsigned to signed conversion that the receiver applies to inodes it sends.
  static std::int64_t ipcId(const FSNodePtr& node) {
    return static_cast<std::int64_t>(node->getInodeId().get());
  }

  // Declaration order matters, since members are initialised in it: the fixture first, then the
  // parts built from it, then the host name that the two folder names need, and the parent before
  // its children.
  test::FpeIpcReceiverFixture f;
  test::FpeIpcReceiverParts& parts;
  const std::string host;
  const FSFolderPtr parent;
  const FSFolderPtr desktop;
  const FSFolderPtr documents;
};

// --- knownFolderRedirectionResult ---

TEST_F(KnownFolderTest, ResultCodesMoveTheClaimAsTheirStateRequires) {
  // With an empty host name the folders would be called "Desktop-" and "Documents-", and the cases
  // below would not test a host's folders.
  ASSERT_FALSE(host.empty()) << "the test host has a node name";
  // Which release is stored beforehand: none, one for the claimed parent, or one for a different
  // inode.
  enum class Pending { None, Parent, Stale };
  struct Case {
    std::string name;
    Pending pending;
    // Whether the parent is protected at the start. Without protection there is nothing to lift,
    // and no working-set signal is expected.
    bool protectedBefore;
    Code::type code;
    // Expected afterwards.
    bool claimActive;
    bool parentKept;
    bool pendingKept;
    bool protectedAfter;
    // Only the parent events sent during this case. The forwarded result is checked separately.
    std::vector<Event::type> events;
    bool childrenReAdded;
    // How many times the working-set enumerator is signalled during the case, not in total.
    int wsSignals;
  };
  // Values follow the field order of Case. In the USER_CANCELLED row, for example, "false, true,
  // false, false" means claim ended, parent kept, no pending release, protection lifted, and the
  // closing 1 is the single signal.
  const std::vector<Case> cases{
      {"claim in force, SUCCESS keeps the claim and re-adds the children",
       Pending::None,
       true,
       Code::SUCCESS,
       true,
       true,
       false,
       true,
       {},
       true,
       0},
      {"claim in force, USER_CANCELLED ends the claim and signals the changed working set",
       Pending::None,
       true,
       Code::USER_CANCELLED,
       false,
       true,
       false,
       false,
       {},
       false,
       1},
      {"claim in force, CLAIM_FAILED without a protected parent leaves the working set alone",
       Pending::None,
       false,
       Code::CLAIM_FAILED,
       false,
       true,
       false,
       false,
       {},
       false,
       0},
      {"claim in force, UNKNOWN changes nothing",
       Pending::None,
       true,
       Code::UNKNOWN,
       true,
       true,
       false,
       true,
       {},
       false,
       0},
      {"release pending for the parent, SUCCESS confirms the release",
       Pending::Parent,
       true,
       Code::SUCCESS,
       false,
       false,
       false,
       false,
       {Event::REMOTE_DELETE_RELEASED},
       false,
       1},
      {"release pending for the parent, CLAIM_FAILED changes nothing",
       Pending::Parent,
       true,
       Code::CLAIM_FAILED,
       true,
       true,
       true,
       true,
       {},
       false,
       0},
      {"release pending for another parent is dropped, then USER_CANCELLED applies",
       Pending::Stale,
       false,
       Code::USER_CANCELLED,
       false,
       true,
       false,
       false,
       {},
       false,
       0},
      {"release pending for another parent is dropped, then SUCCESS re-adds",
       Pending::Stale,
       false,
       Code::SUCCESS,
       true,
       true,
       false,
       false,
       {},
       true,
       0},
  };
  // Only rows for these two folders are judged. Changing the protected parent may write rows for
  // other items, which the check ignores.
  std::set<InodeId> children{desktop->getInodeId(), documents->getInodeId()};
  // All cases share one fixture, and the change log and sent messages pile up. Each case therefore
  // rewrites the claim and compares against counts taken just before its call.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stale text only has to differ from the parent's inode.
    const std::string pendingText = c.pending == Pending::None     ? ""
                                    : c.pending == Pending::Parent ? decimal(parent)
                                                                   : "424242";
    storeClaim(true, decimal(parent), pendingText);
    protect(c.protectedBefore ? parent : nullptr);
    // Taken after protect, so rows written by the setup belong to the baseline and not to the
    // result.
    const std::multiset<InodeId> rowsBefore = workingSetChangeRows();
    const std::size_t resultsBefore = f.ipcSender.knownFolderResults().size();
    const std::size_t eventsBefore = f.ipcSender.knownFolderParentEvents().size();
    const int signalsBefore = parts.domain->wsEnumeratorSignals.load();

    receiver().knownFolderRedirectionResult(c.code, "/Users/me/Preserved");

    const auto results = f.ipcSender.knownFolderResults();
    ASSERT_EQ(results.size(), resultsBefore + 1) << "every code is forwarded";
    EXPECT_EQ(results.back(), std::make_pair(c.code, std::string("/Users/me/Preserved")));
    const auto events = f.ipcSender.knownFolderParentEvents();
    // Skips the events of earlier cases by starting at the count taken before the call.
    EXPECT_EQ(
        std::vector<Event::type>(events.begin() + static_cast<std::ptrdiff_t>(eventsBefore), events.end()),
        c.events);
    EXPECT_EQ(claimActive(), c.claimActive);
    EXPECT_EQ(text(kParentKey), c.parentKept ? decimal(parent) : "");
    EXPECT_EQ(text(kPendingReleaseKey), c.pendingKept ? pendingText : "");
    EXPECT_EQ(protectedParent(),
              c.protectedAfter ? std::optional<InodeId>(parent->getInodeId()) : std::nullopt);
    EXPECT_EQ(parts.domain->wsEnumeratorSignals.load() - signalsBefore, c.wsSignals);

    std::multiset<InodeId> added = workingSetChangeRows();
    // Multiset difference: one occurrence is removed for each earlier row. With {A, B} before and
    // {A, A, B} after, a single A is left as new.
    for (const InodeId& row : rowsBefore) {
      const auto found = added.find(row);
      ASSERT_NE(found, added.end()) << "the change log only grows";
      // Erasing by iterator removes one entry, whereas erasing by value would remove every equal
      // one and hide a repeated row.
      added.erase(found);
    }
    std::multiset<InodeId> addedChildren;
    for (const InodeId& row : added) {
      if (children.count(row) != 0) {
        addedChildren.insert(row);
      }
    }
    // Also fails on duplicates: a child recorded twice makes three entries where two are expected.
    EXPECT_EQ(addedChildren, c.childrenReAdded ? std::multiset<InodeId>(children.begin(), children.end())
                                               : std::multiset<InodeId>())
        << "one working-set change row per direct child of the parent";
    protect(nullptr);
  }
  // Of the three SUCCESS cases only the confirmed release reaches the re-add with an empty parent
  // preference, hence exactly one line.
  EXPECT_EQ(f.logs.count("Known Folder Redirection: no persisted parent inode ID, skipping reinject"), 1)
      << "the confirmed release cleared the parent before the re-add";
  EXPECT_EQ(f.logs.count("Known Folder Redirection: failed to process result"), 0);
  EXPECT_GE(f.logs.count("Known Folder Redirection result: resultCode=USER_CANCELLED"), 1);
}

// "12a" passes the first stage, which only compares texts, and fails when the re-add parses it. By
// then the result has been forwarded, so one result and one logged failure are expected.
TEST_F(KnownFolderTest, AResultThatFailsMidwayIsLoggedAndStopsThere) {
  storeClaim(true, "12a", "");
  receiver().knownFolderRedirectionResult(Code::SUCCESS, "");
  EXPECT_EQ(f.ipcSender.knownFolderResults().size(), 1u) << "forwarded before the re-add failed";
  EXPECT_EQ(f.logs.count("Known Folder Redirection: failed to process result"), 1);

  // A parent that is gone is no failure: the re-add is skipped.
  storeClaim(true, "999999", "");
  receiver().knownFolderRedirectionResult(Code::SUCCESS, "");
  EXPECT_EQ(f.logs.count("Known Folder Redirection: parent folder not in tree, skipping reinject"), 1);
  // Still 1, the count from the first half: the missing parent added no failure.
  EXPECT_EQ(f.logs.count("Known Folder Redirection: failed to process result"), 1);
  // Would fail if the throwing path had left the mutex locked. The unlock that follows gives back
  // what this try_lock took.
  EXPECT_TRUE(f.engineMutex.try_lock()) << "the mutex is free after a failure";
  f.engineMutex.unlock();
}

// --- getUnsyncedKnownFolderItems ---

TEST_F(KnownFolderTest, UnsyncedItemsAreTheFilesUnderTheHostsKnownFoldersTheServerLacks) {
  // Has an open Create row below, so only its name keeps it out of the result. The same goes for
  // .localized with its Edit row.
  const FSFilePtr dsStore = file(".DS_Store", desktop);
  const FSFilePtr edited = file("edited.txt", desktop);
  const FSFolderPtr subFolder = parts.addFolder("sub", desktop);
  const FSFilePtr synced = file("synced.txt", desktop);
  const FSFilePtr uploadFailed = file("upload-failed.txt", desktop);
  const FSFilePtr deep = file("deep.txt", subFolder);
  const FSFilePtr report = file("report.doc", documents);
  const FSFilePtr localized = file(".localized", documents);
  // Sits directly in the parent, beside the known folders and not inside them, so the walk does
  // not reach it.
  const FSFilePtr outside = file("outside.txt", parent);
  // Shares the prefix of the host's Desktop folder, which shows that the folder is matched by its
  // whole name.
  const FSFilePtr otherHost = file("old.txt", parts.addFolder("Desktop-" + host + "-old", parent));
  {
    CheckableMutexLock lock(f.engineMutex);
    // This file gets no change row, so the upload error alone must put it in the result.
    uploadFailed->setUploadingErrorReason(UploadingErrorReason::IGNORED_ITEM);
  }
  changeRow(dsStore, FleOperationType::Create, false, 1);
  // Three open rows for one file, two of them of a kind that counts: the file must still appear
  // once.
  changeRow(edited, FleOperationType::Move, false, 2);
  changeRow(edited, FleOperationType::Edit, false, 3);
  changeRow(edited, FleOperationType::Create, false, 4);
  // None of these three rows makes the file unsynced: the edit is processed, and the open Delete
  // and BecameIgnored are kinds that do not count.
  changeRow(synced, FleOperationType::Edit, true, 5);
  changeRow(synced, FleOperationType::Delete, false, 6);
  changeRow(synced, FleOperationType::BecameIgnored, false, 7);
  changeRow(deep, FleOperationType::Create, false, 8);
  changeRow(report, FleOperationType::BecameNotIgnored, false, 9);
  changeRow(localized, FleOperationType::Edit, false, 12);
  changeRow(outside, FleOperationType::Create, false, 10);
  changeRow(otherHost, FleOperationType::Create, false, 11);

  storeClaim(true, decimal(parent), "");
  // Breadth-first order. The queue starts as Desktop, Documents; reading Desktop appends "sub"
  // behind Documents, so report.doc comes before deep.txt.
  const std::vector<std::pair<std::int64_t, std::string>> expected{
      {ipcId(edited), "Desktop/edited.txt"},
      {ipcId(uploadFailed), "Desktop/upload-failed.txt"},
      {ipcId(report), "Documents/report.doc"},
      {ipcId(deep), "Desktop/sub/deep.txt"},
  };
  EXPECT_EQ(unsynced(), expected);
  EXPECT_EQ(f.logs.count("Known Folder Redirection: malformed parent inode ID"), 0);
}

TEST_F(KnownFolderTest, WithoutAUsableParentThereAreNoUnsyncedItems) {
  // An unsynced file is present throughout, so an empty result can only come from the parent text.
  const FSFilePtr edited = file("edited.txt", desktop);
  changeRow(edited, FleOperationType::Edit, false, 1);
  // Gives an inode that is in the tree but is no folder, which exercises the isFolder check.
  const FSFilePtr plainFile = file("plain.txt", nullptr);

  // In turn: nothing stored, two texts that are no inode number, a number without a node, a node
  // that is a file, and 2^64, one more than the largest unsigned 64-bit value.
  for (const std::string& parentText :
       {std::string(""), std::string("12a"), std::string("-5"), std::string("999999"), decimal(plainFile),
        std::string("18446744073709551616")}) {
    SCOPED_TRACE(parentText);
    storeClaim(true, parentText, "");
    EXPECT_TRUE(unsynced().empty());
  }
  // Only the malformed texts are logged, each once. The unknown inode and the plain file give an
  // empty result quietly.
  EXPECT_EQ(f.logs.count("Known Folder Redirection: malformed parent inode ID: 12a"), 1);
  EXPECT_EQ(f.logs.count("Known Folder Redirection: malformed parent inode ID: -5"), 1);
  EXPECT_EQ(f.logs.count("Known Folder Redirection: malformed parent inode ID: 18446744073709551616"), 1)
      << "beyond 64 bits";

  // The control: the same file is found once the parent is valid, so the empty results above were
  // not due to the tree.
  storeClaim(true, decimal(parent), "");
  EXPECT_EQ(unsynced().size(), 1u) << "the same tree with the parent set";
}

// --- fpeReady: a restarted extension ---

// The extension runs as kiv-fpepeer and the receiver's sender talks to it, so that what fpeReady
// sends it can be read back.
class KnownFolderReadyTest : public KnownFolderTest {
 protected:
  // Uses EXPECT because ASSERT returns from the function, which a constructor does not allow.
  KnownFolderReadyTest() {
    EXPECT_TRUE(extension.listening()) << extension.transcript();
    f.fpeSender->addClientAndThriftSender(client.client, client.channel.transport);
  }

  void fpeReady() {
    FpeReadyParams params;
    params.identifier = "extension-instance-1";
    receiver().fpeReady(params);
  }
  // Whether the extension receives `method` before `marker`, which the test sends last.
  bool receivedBefore(const std::string& method, const std::string& marker) {
    // Calls that are neither the method nor the marker are skipped, up to 40 in all. Seeing the
    // marker first means the method was not sent.
    for (int i = 0; i < 40; ++i) {
      const auto call = extension.nextCall();
      if (!call) {
        // No further call arrived although the marker was sent, so the test is marked failed
        // instead of passing as "not received".
        ADD_FAILURE() << "the marker never came: " << extension.transcript();
        return false;
      }
      const std::string name = call->value("method", "");
      if (name == method) {
        return true;
      }
      if (name == marker) {
        return false;
      }
    }
    return false;
  }
  // A call that fpeReady never makes.
  static constexpr char kMarker[] = "reportFetchItemContentsProgress";
  // Sent through the same sender after fpeReady, so a test can show that a call is absent without
  // waiting for a timeout.
  void sendMarker() { f.fpeSender->reportFetchItemContentsProgress(1, 0, 0); }

  // The client takes its socket from the container, so the container has to be declared first.
  test::ExtensionContainer container;
  test::ExtensionStandIn extension;
  test::ExtensionClient client{container.extensionSocket()};
};

TEST_F(KnownFolderReadyTest, AnUnconfirmedReleaseForADeletedParentIsSentAgainInsteadOfTheClaim) {
  // Pending text and parent text are equal, which is the state of a release sent but not yet
  // confirmed.
  storeClaim(true, decimal(parent), decimal(parent));
  // A claim is queued in the sender as well, so the test can show that the resend removes it.
  f.fpeSender->pendingKnownFolderClaimParentInodeId.store(ipcId(parent));
  f.fpeSender->pendingKnownFolderClaim.store(true);

  fpeReady();
  sendMarker();

  EXPECT_TRUE(receivedBefore("releaseKnownFolders", kMarker));
  EXPECT_EQ(f.ipcSender.knownFolderParentEvents(), std::vector<Event::type>{Event::REMOTE_DELETE_RELEASING});
  EXPECT_FALSE(f.fpeSender->pendingKnownFolderClaim.load()) << "the claim is not re-pushed";
  EXPECT_EQ(f.fpeSender->pendingKnownFolderClaimParentInodeId.load(), 0);
  EXPECT_EQ(text(kPendingReleaseKey), decimal(parent)) << "kept until the extension confirms";
  // Sending the release again does not end the claim in the database. That happens when the
  // SUCCESS result arrives.
  EXPECT_TRUE(claimActive());
  EXPECT_EQ(f.logs.count("Known Folder Redirection: re-sending release for deleted parent inode " +
                         decimal(parent)),
            1);
  EXPECT_EQ(
      f.logs.count(
          "Known Folder Redirection: skipped claim re-push because a deleted-parent release is unconfirmed"),
      1);

  // The extension confirms; the next start sends nothing more.
  receiver().knownFolderRedirectionResult(Code::SUCCESS, "");
  // The confirmation also cleared the parent and the claim flag, so on the next start neither the
  // resend nor the missing-parent check has anything to act on.
  EXPECT_EQ(text(kPendingReleaseKey), "");
  fpeReady();
  sendMarker();
  EXPECT_FALSE(receivedBefore("releaseKnownFolders", kMarker));
}

// The parent is still in the tree, so after the stale release is dropped the missing-parent check
// must leave the claim alone too.
TEST_F(KnownFolderReadyTest, AReleasePendingForAnotherParentIsDroppedAtStart) {
  storeClaim(true, decimal(parent), "424242");

  fpeReady();
  sendMarker();

  EXPECT_FALSE(receivedBefore("releaseKnownFolders", kMarker));
  EXPECT_EQ(text(kPendingReleaseKey), "");
  EXPECT_TRUE(claimActive()) << "the claim on the existing parent stands";
  EXPECT_TRUE(f.ipcSender.knownFolderParentEvents().empty());
}

// No release is pending, so the resend does nothing and the missing-parent check takes over. Inode
// 999999 has no node in the tree.
TEST_F(KnownFolderReadyTest, AClaimWhoseParentIsGoneIsReleasedAtStart) {
  storeClaim(true, "999999", "");
  f.fpeSender->pendingKnownFolderClaimParentInodeId.store(999999);
  f.fpeSender->pendingKnownFolderClaim.store(true);

  fpeReady();
  sendMarker();

  EXPECT_TRUE(receivedBefore("releaseKnownFolders", kMarker));
  // Straight to released, with no releasing event before it, because this path does not wait for
  // the extension to confirm.
  EXPECT_EQ(f.ipcSender.knownFolderParentEvents(), std::vector<Event::type>{Event::REMOTE_DELETE_RELEASED});
  EXPECT_FALSE(claimActive());
  EXPECT_EQ(text(kParentKey), "");
  // The queued claim has to go as well, or the sender would still hold one for a parent that no
  // longer exists.
  EXPECT_FALSE(f.fpeSender->pendingKnownFolderClaim.load());
  EXPECT_EQ(
      f.logs.count("Known Folder Redirection: claimed parent folder inode 999999 is gone, releasing known "
                   "folders"),
      1);
  EXPECT_EQ(f.logs.count("Known Folder Redirection: skipped claim re-push because the parent folder is gone"),
            1);
}

}  // namespace
}  // namespace kiv
