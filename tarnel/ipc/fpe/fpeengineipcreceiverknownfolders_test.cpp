// Known-folder redirection from the sync application: the switch, claims and releases through the
// real extension sender's pending claim, the release after a claimed parent's deletion, and the
// lookups of the redirection layout.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "tarnel/ipc/fpe/fpeengineipcreceivertestsupport.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {
namespace {

using Event = KnownFolderRedirectionParentEvent;

// The keys are spelled out instead of being taken from enginepreferences, so changing a stored key
// makes these tests fail.
constexpr char kEnabled[] = "macKnownFolderRedirectionEnabled";
constexpr char kClaimActive[] = "knownFolderRedirectionClaimActive";
constexpr char kParent[] = "knownFolderRedirectionParentInodeId";
constexpr char kPendingRelease[] = "knownFolderRedirectionRemoteDeleteReleaseInodeId";

// The real sender, whose claims and releases are also counted; a claim can be made to fail
// before the sender takes it, and the connection state is the test's.
class CountingFpeSender : public FpeSenderImpl {
 public:
  using FpeSenderImpl::FpeSenderImpl;
  void claimKnownFolders(int64_t parentFolderInodeId) override {
    // Counted before the failure check, so a refused claim still counts as one attempt. The throw
    // comes before the base call, so the pending claim is not touched.
    ++claims;
    if (failClaim) {
      throw std::runtime_error("the extension sender refused the claim");
    }
    FpeSenderImpl::claimKnownFolders(parentFolderInodeId);
  }
  void releaseKnownFolders() override {
    ++releases;
    FpeSenderImpl::releaseKnownFolders();
  }
  void setMacKnownFolderRedirectionEnabled(bool enabled) override {
    switches.push_back(enabled);
    FpeSenderImpl::setMacKnownFolderRedirectionEnabled(enabled);
  }
  bool getIsConnected() override { return connected; }

  std::atomic<int> claims{0};
  std::atomic<int> releases{0};
  std::vector<bool> switches;  // the receiver's thread only
  bool failClaim = false;
  bool connected = false;
};

// Drives the receiver with a real database, tree and sender. The helpers take the engine mutex
// themselves, so a test must not hold it when calling them or the engine.
class KnownFolderClaimTest : public ::testing::Test, protected test::FpeEngineIpcReceiverFixture {
 protected:
  KnownFolderClaimTest() {
    // The sender must be in place before buildEngine(), which wires the receiver to whatever
    // fpeSender holds.
    fpeSender = sender;
    buildEngine();
  }

  test::ReadyRecordingDomain& domain() { return *extension().domain; }
  // A key that was never written and one holding empty text both read as "" here.
  std::string text(const char* key) {
    CheckableMutexLock lock(engineMutex);
    return database->getPreference(key, "");
  }
  // Without a default the result is empty for a key never written, so comparing with false proves
  // that false was actually stored.
  std::optional<bool> flag(const char* key) {
    CheckableMutexLock lock(engineMutex);
    return database->getPreference(key);
  }
  void store(const char* key, const std::string& value) {
    CheckableMutexLock lock(engineMutex);
    TransactionsOnThread transactions(*database);
    database->setPreference(key, value);
    transactions.commit();
  }
  // The setter returns the value it replaces, so the parent is read by clearing it and putting it
  // back. The parent is unprotected for a moment, so do not call this while an engine call is
  // running.
  std::optional<InodeId> protectedParent() {
    const std::optional<InodeId> current = factory->setProtectedKnownFolderParent(std::nullopt);
    factory->setProtectedKnownFolderParent(current);
    return current;
  }
  std::pair<bool, std::int64_t> pendingClaim() {
    return {sender->pendingKnownFolderClaim.load(), sender->pendingKnownFolderClaimParentInodeId.load()};
  }
  static std::int64_t ipcId(const FSNodePtr& node) {
    return static_cast<std::int64_t>(node->getInodeId().get());
  }

  // Initialized before the constructor body, which hands it to the fixture. It keeps its own type
  // here so that tests can reach the counters and the failure switch.
  std::shared_ptr<CountingFpeSender> sender = std::make_shared<CountingFpeSender>(exitSignal);
};

TEST_F(KnownFolderClaimTest, SwitchIsWrittenOnceAndReachesOnlyAConnectedExtension) {
  engine().enableMacKnownFolderRedirection(true);
  EXPECT_EQ(flag(kEnabled), true);
  EXPECT_TRUE(sender->switches.empty()) << "an extension that connects later reads the preference";

  sender->connected = true;
  engine().enableMacKnownFolderRedirection(true);
  EXPECT_TRUE(sender->switches.empty()) << "an unchanged value sends nothing";
  engine().enableMacKnownFolderRedirection(false);
  EXPECT_EQ(flag(kEnabled), false);
  EXPECT_EQ(sender->switches, std::vector<bool>{false});
  // Three calls but two changes: off to on, on to on, which returns early, and on to off.
  EXPECT_EQ(logs.count("macKnownFolderRedirectionEnabled preference changed"), 2);
  // The switch alone neither claims nor releases.
  EXPECT_EQ(sender->claims + sender->releases, 0);
}

TEST_F(KnownFolderClaimTest, ClaimRecordsTheParentQueuesItAndALaterClaimReplacesIt) {
  engine().claimKnownFolders(42);
  EXPECT_EQ(text(kParent), "42");
  EXPECT_EQ(flag(kClaimActive), true);
  EXPECT_EQ(protectedParent(), InodeId(42));
  // The unconnected sender keeps the claim pending for the next extension.
  EXPECT_EQ(pendingClaim(), std::make_pair(true, std::int64_t{42}));
  EXPECT_EQ(domain().wsEnumeratorSignals, 1);

  // No release is needed in between. The new parent overwrites the old one in the database, in the
  // protection and in the pending claim.
  engine().claimKnownFolders(43);
  EXPECT_EQ(text(kParent), "43");
  EXPECT_EQ(protectedParent(), InodeId(43));
  EXPECT_EQ(pendingClaim(), std::make_pair(true, std::int64_t{43}));
  EXPECT_EQ(sender->claims, 2);
  EXPECT_EQ(domain().wsEnumeratorSignals, 2);
}

TEST_F(KnownFolderClaimTest, ClaimThatTheSenderRefusesIsUndoneButKeepsTheParentText) {
  sender->failClaim = true;
  // The sender's exception reaches the caller with its type intact, after the undo has run.
  EXPECT_THROW(engine().claimKnownFolders(42), std::runtime_error);
  EXPECT_EQ(flag(kClaimActive), false);
  EXPECT_EQ(text(kParent), "42");
  EXPECT_EQ(protectedParent(), std::nullopt);
  // The refusal came before the real sender saw the claim, so its pending fields still hold their
  // initial values.
  EXPECT_EQ(pendingClaim(), std::make_pair(false, std::int64_t{0}));
  EXPECT_EQ(domain().wsEnumeratorSignals, 2) << "signalled for the claim and again for its undoing";
}

TEST_F(KnownFolderClaimTest, ReleaseWithoutClaimStillClearsQueuesAndSignals) {
  // The pending claim is set by hand and nothing is stored, which shows that the release does not
  // depend on the active flag.
  sender->pendingKnownFolderClaim = true;
  sender->pendingKnownFolderClaimParentInodeId = 7;
  engine().releaseKnownFolders();
  EXPECT_EQ(flag(kClaimActive), false);
  EXPECT_EQ(pendingClaim(), std::make_pair(false, std::int64_t{0}));
  EXPECT_EQ(sender->releases, 1);
  EXPECT_EQ(domain().wsEnumeratorSignals, 1);
}

TEST_F(KnownFolderClaimTest, ReleaseAfterClaimKeepsTheParentText) {
  engine().claimKnownFolders(42);
  engine().releaseKnownFolders();
  EXPECT_EQ(flag(kClaimActive), false);
  EXPECT_EQ(text(kParent), "42");
  EXPECT_EQ(protectedParent(), std::nullopt);
  EXPECT_EQ(pendingClaim(), std::make_pair(false, std::int64_t{0}));
  EXPECT_EQ(sender->releases, 1);
}

TEST_F(KnownFolderClaimTest, DeletedClaimedParentIsReleasedOnce) {
  {
    CheckableMutexLock lock(engineMutex);
    // The tree must not know inode 42: a missing node is what lets the release through below.
    ASSERT_FALSE(tree->exists(InodeId(42)));
  }
  engine().claimKnownFolders(42);

  // Inode 43 differs from the claimed 42, so the call returns before the marker is written.
  // Otherwise the real deletion below would be taken for a repeat.
  engine().releaseClaimForDeletedParent(43);
  EXPECT_TRUE(ipcSender.knownFolderParentEvents().empty()) << "another folder's deletion";
  EXPECT_EQ(sender->releases, 0);

  engine().releaseClaimForDeletedParent(42);
  EXPECT_EQ(ipcSender.knownFolderParentEvents(), std::vector<Event::type>{Event::REMOTE_DELETE_RELEASING});
  EXPECT_EQ(sender->releases, 1);
  EXPECT_EQ(text(kPendingRelease), "42");
  EXPECT_EQ(pendingClaim(), std::make_pair(false, std::int64_t{0}));
  // The extension's answer completes the release.
  EXPECT_EQ(flag(kClaimActive), true);
  EXPECT_EQ(text(kParent), "42");

  // The claim is still active and the parent still "42", so the marker alone stops this second
  // call.
  engine().releaseClaimForDeletedParent(42);
  EXPECT_EQ(ipcSender.knownFolderParentEvents().size(), 1u) << "a release is already under way";
  EXPECT_EQ(sender->releases, 1);
}

TEST_F(KnownFolderClaimTest, ParentStillAttachedIsKeptUntilDetached) {
  // Here the claimed parent exists in the tree, so the outcome depends on whether the folder is
  // detached and not on a failed lookup.
  const FSFolderPtr parent = extension().addFolder("Redirected");
  engine().claimKnownFolders(ipcId(parent));

  engine().releaseClaimForDeletedParent(ipcId(parent));
  EXPECT_TRUE(ipcSender.knownFolderParentEvents().empty());
  EXPECT_EQ(sender->releases, 0);

  {
    CheckableMutexLock lock(engineMutex);
    parent->setDetached();
  }
  engine().releaseClaimForDeletedParent(ipcId(parent));
  EXPECT_EQ(ipcSender.knownFolderParentEvents(), std::vector<Event::type>{Event::REMOTE_DELETE_RELEASING});
  EXPECT_EQ(sender->releases, 1);
  // The refused first call left no marker behind, or this release would have been skipped as
  // already under way.
  EXPECT_EQ(text(kPendingRelease), std::to_string(ipcId(parent)));
}

TEST_F(KnownFolderClaimTest, MalformedParentTextOrNoClaimReleasesNothingSilently) {
  struct Case {
    const char* name;
    bool claimActive;
    std::string parentText;
  };
  // "12a" and "-12" fail to parse, empty text returns before parsing, and the last case has a
  // valid parent but no active claim. Since inode 12 is reported deleted each time, that last case
  // would be released if the flag were ignored.
  for (const Case& c : {Case{"not a number", true, "12a"}, Case{"signed", true, "-12"},
                        Case{"empty", true, ""}, Case{"no claim", false, "12"}}) {
    SCOPED_TRACE(c.name);
    {
      CheckableMutexLock lock(engineMutex);
      TransactionsOnThread transactions(*database);
      database->setPreference(kClaimActive, c.claimActive);
      database->setPreference(kParent, c.parentText);
      transactions.commit();
    }
    // Failures in this method are logged with this prefix, so an unchanged count shows that it
    // returned early and did not end in the catch block.
    const int records = logs.count("Known Folder Redirection");
    engine().releaseClaimForDeletedParent(12);
    EXPECT_TRUE(ipcSender.knownFolderParentEvents().empty());
    EXPECT_EQ(sender->releases, 0);
    EXPECT_EQ(text(kPendingRelease), "");
    EXPECT_EQ(logs.count("Known Folder Redirection"), records);
  }
}

// The layout: root / "Kiv Drive Redirected Folders" / {"Past Redirected Folders" / "Old" /
// "Desktop-old", "Desktop-mac", "Notes"}, and a look-alike "Kiv Drive Redirected Folders" that is
// not at the root. Answered directly or by the base lookup, each name finds the same item.
TEST_F(KnownFolderClaimTest, RedirectionLayoutLooksUpTheSameItemsWithTheSwitchOnOrOff) {
  // Stands for "no such item" in the variant. Its instances compare equal, so an expected miss and
  // an actual miss match.
  struct Missing {
    bool operator==(const Missing&) const = default;
  };
  using Expected = std::variant<FSNodePtr, Missing>;
  const FSFolderPtr root = extension().parentOr(nullptr);
  // Turns a lookup into the tree node it found, so results are compared by identity and not field
  // by field. An error code other than ITEM_DOESNT_EXIST fails the test even though Missing is
  // returned.
  const auto lookUp = [&](const FSFolderPtr& parent, const std::string& item) -> Expected {
    NodeMetadata out;
    try {
      engine().getItemMetadataByParentInodeAndName(out, ipcId(parent), item);
    } catch (const FSOperationException& e) {
      EXPECT_EQ(e.errorCode, FSErrorCode::ITEM_DOESNT_EXIST);
      return Missing{};
    }
    // Taken only after the engine call has returned, because that call locks the same mutex.
    CheckableMutexLock lock(engineMutex);
    return tree->getNode(InodeId(static_cast<std::uint64_t>(out.inodeId)));
  };
  engine().enableMacKnownFolderRedirection(true);
  EXPECT_EQ(lookUp(root, "Kiv Drive Redirected Folders"), Expected(Missing{})) << "not in the tree yet";

  const FSFolderPtr redirected = extension().addFolder("Kiv Drive Redirected Folders");
  const FSFolderPtr past = extension().addFolder("Past Redirected Folders", redirected);
  const FSFolderPtr old = extension().addFolder("Old", past);
  const FSFolderPtr oldDesktop = extension().addFolder("Desktop-old", old);
  const FSFolderPtr desktop = extension().addFolder("Desktop-mac", redirected);
  const FSFolderPtr notes = extension().addFolder("Notes", redirected);
  const FSFolderPtr other = extension().addFolder("Other");
  // Same name as the real folder, but its parent is "Other" and not the root, so lookups inside it
  // belong to the base.
  const FSFolderPtr lookAlike = extension().addFolder("Kiv Drive Redirected Folders", other);
  const FSFolderPtr lookAlikeDesktop = extension().addFolder("Desktop-y", lookAlike);

  struct Case {
    const char* name;
    FSFolderPtr parent;
    std::string item;
    Expected on;
  };
  // With the switch on, the receiver answers seven of these itself. "Other", "Notes" in the
  // redirected folders, "Notes" below the past folders and the look-alike's replica go to the base
  // lookup.
  const std::vector<Case> cases{
      {"the redirected folders at the root", root, "Kiv Drive Redirected Folders", redirected},
      {"another name at the root", root, "Other", other},
      {"a replica in the redirected folders", redirected, "Desktop-mac", desktop},
      {"a missing replica", redirected, "Documents-mac", Missing{}},
      {"the past folders", redirected, "Past Redirected Folders", past},
      {"another name in the redirected folders", redirected, "Notes", notes},
      {"any name in the past folders", past, "Old", old},
      {"a missing name in the past folders", past, "Gone", Missing{}},
      {"a replica below the past folders", old, "Desktop-old", oldDesktop},
      {"another name below the past folders", old, "Notes", Missing{}},
      {"a replica in a look-alike away from the root", lookAlike, "Desktop-y", lookAlikeDesktop},
  };
  // The switch is already on at this point, so the first round turns it off. With it off, every
  // case goes through the base lookup and must give the same result.
  for (const bool enabled : {false, true}) {
    engine().enableMacKnownFolderRedirection(enabled);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (enabled ? ", switch on" : ", switch off"));
      EXPECT_EQ(lookUp(c.parent, c.item), c.on);
    }
  }
}

}  // namespace
}  // namespace kiv
