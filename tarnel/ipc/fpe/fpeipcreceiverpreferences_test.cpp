/*
 * Runs the extension's preference, thumbnail-error and metric handlers against a receiver built
 * over a real database. Calls go in through the receiver, while helpers read or write the same
 * database directly, so a test can plant values the receiver would refuse and see what was really
 * stored. The direct helpers take the engine mutex, and those that write commit their own
 * transaction; the preference and thumbnail handlers lock for themselves, so a test must not hold
 * the mutex when it calls one. The metric test builds its own receiver over a sender that also
 * records item types.
 */
#include <gtest/gtest.h>

#include <boost/archive/archive_exception.hpp>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tarnel/ipc/fpe/fpeipcreceivertestsupport.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {
namespace {

using test::FpeIpcReceiverFixture;
using test::MetricRecordingIpcSender;

class FpeIpcReceiverPreferencesTest : public ::testing::Test {
 protected:
  // receiver() dereferences what build() creates, so building has to come before the first test
  // step.
  FpeIpcReceiverPreferencesTest() { f.build(); }

  FpeIpcReceiver& receiver() { return f.receiver(); }

  // Reads without a default, so a key never written (nullopt) can be told from one stored as
  // false.
  std::optional<bool> storedFlag(const std::string& key) {
    CheckableMutexLock lock(f.engineMutex);
    return f.database->getPreference(key);
  }
  // Writes past the receiver, the only way here to store a key that setPreference refuses.
  void storeFlag(const std::string& key, bool value) {
    CheckableMutexLock lock(f.engineMutex);
    TransactionsOnThread transactions(*f.database);
    f.database->setPreference(key, value);
    transactions.commit();
  }
  // Stores the text as it is, with no serialization, so that a damaged record can be planted.
  void storeThumbnailBlob(ThumbnailStatusCode::type status, const std::string& blob) {
    CheckableMutexLock lock(f.engineMutex);
    TransactionsOnThread transactions(*f.database);
    f.database->updateFpeInodeIDsForThumbnailError(status, blob);
    transactions.commit();
  }
  InodeIDsForErroredThumbnails thumbnails(ThumbnailStatusCode::type status) {
    InodeIDsForErroredThumbnails out;
    receiver().getFpeInodeIDsForThumbnailError(out, status);
    return out;
  }
  // The setter also marks the list as set, so inodes({}) yields a list that is empty yet present.
  static InodeIDsForErroredThumbnails inodes(std::vector<std::int64_t> ids) {
    InodeIDsForErroredThumbnails record;
    record.__set_inodeIDs(std::move(ids));
    return record;
  }
  // A successful try_lock takes the mutex, so it is given back at once; the probe must leave it as
  // it found it.
  bool mutexFree() {
    if (!f.engineMutex.try_lock()) {
      return false;
    }
    f.engineMutex.unlock();
    return true;
  }

  FpeIpcReceiverFixture f;
};

TEST_F(FpeIpcReceiverPreferencesTest, AnUnwrittenKeyYieldsTheDefaultAndAWrittenOneItsStoredValue) {
  // Asking with both defaults shows that the answer follows the argument; a fixed answer would
  // fail one of the two.
  EXPECT_TRUE(receiver().getPreference("suppressMoveAlert", true));
  EXPECT_FALSE(receiver().getPreference("suppressMoveAlert", false));

  receiver().setPreference("suppressMoveAlert", true);
  // The default is the opposite of the stored value, so a true here cannot be the default coming
  // back.
  EXPECT_TRUE(receiver().getPreference("suppressMoveAlert", false));
  EXPECT_TRUE(receiver().getPreference("suppressMoveAlert", true));
  EXPECT_EQ(storedFlag("suppressMoveAlert"), true) << "written to the engine database";

  receiver().setPreference("suppressMoveAlert", false);
  EXPECT_FALSE(receiver().getPreference("suppressMoveAlert", true));
  EXPECT_TRUE(mutexFree());
}

TEST_F(FpeIpcReceiverPreferencesTest, TheEnginesOwnKeysCanBeReadButNotWritten) {
  for (const std::string key : {"databaseId", "dbMismatchDetected", "mfoEnabled", "singleFileMFOEnabled",
                                "reuploaderDetected", "aggressiveReuploaderDetected",
                                "spotlightSearchIntegrationEnabled", "macKnownFolderRedirectionEnabled",
                                "knownFolderRedirectionClaimActive", "knownFolderRedirectionParentInodeId",
                                "knownFolderRedirectionRemoteDeleteReleaseInodeId", "hideUnhideEnabled"}) {
    SCOPED_TRACE(key);
    try {
      receiver().setPreference(key, true);
      ADD_FAILURE() << "the write was accepted";
    } catch (const FpeOperationException& e) {
      EXPECT_EQ(e.errorCode, FSErrorCode::ITEM_NAME_NOT_VALID);
    }
    EXPECT_EQ(storedFlag(key), std::nullopt) << "nothing written";
    // The key is part of the message, so each round counts its own line even though the captured
    // log grows across the loop.
    EXPECT_EQ(f.logs.count("Refusing to let the extension write the engine's preference " + key), 1);
  }
  EXPECT_TRUE(mutexFree());

  storeFlag("mfoEnabled", true);
  EXPECT_TRUE(receiver().getPreference("mfoEnabled", false)) << "reading stays open to the extension";
}

TEST_F(FpeIpcReceiverPreferencesTest, ThumbnailErrorSetsAreKeptPerStatusAndReplacedWhole) {
  const InodeIDsForErroredThumbnails never = thumbnails(ThumbnailStatusCode::OFFLINE);
  EXPECT_FALSE(never.__isset.inodeIDs) << "never set: the list is absent";
  EXPECT_TRUE(never.inodeIDs.empty());

  receiver().setFpeInodeIDsForThumbnailError(ThumbnailStatusCode::OFFLINE, inodes({5, 7}));
  EXPECT_EQ(thumbnails(ThumbnailStatusCode::OFFLINE), inodes({5, 7}));

  // A negative ID and one above 4294967295 show that the sign and more than 32 bits survive the
  // round trip.
  receiver().setFpeInodeIDsForThumbnailError(ThumbnailStatusCode::OFFLINE, inodes({-1, 9000000000}));
  EXPECT_EQ(thumbnails(ThumbnailStatusCode::OFFLINE), inodes({-1, 9000000000}))
      << "the second set replaces the first";

  receiver().setFpeInodeIDsForThumbnailError(ThumbnailStatusCode::NOT_AVAILABLE, inodes({}));
  EXPECT_EQ(thumbnails(ThumbnailStatusCode::NOT_AVAILABLE), inodes({})) << "an empty list is a set list";
  EXPECT_EQ(thumbnails(ThumbnailStatusCode::OFFLINE), inodes({-1, 9000000000})) << "other statuses untouched";
  EXPECT_FALSE(thumbnails(ThumbnailStatusCode::UNKNOWN_ERROR).__isset.inodeIDs);
  EXPECT_TRUE(mutexFree());
}

TEST_F(FpeIpcReceiverPreferencesTest, ADamagedThumbnailErrorSetReachesTheExtensionAsAFailureAndIsLogged) {
  receiver().setFpeInodeIDsForThumbnailError(ThumbnailStatusCode::OFFLINE, inodes({5, 7}));
  std::string blob;
  {
    // The inner block frees the mutex before storeThumbnailBlob locks it again in the loop. The
    // dereference relies on the set stored just above.
    CheckableMutexLock lock(f.engineMutex);
    blob = *f.database->getFpeInodeIDsForThumbnailError(ThumbnailStatusCode::OFFLINE);
  }
  const std::map<std::string, std::string> damaged{
      {"not an archive", "hello"},
      {"cut short", blob.substr(0, blob.size() - 5)},
      {"empty", ""},
  };
  for (const auto& [name, text] : damaged) {
    SCOPED_TRACE(name);
    storeThumbnailBlob(ThumbnailStatusCode::OFFLINE, text);
    // The decoding error keeps its own type on the way through the translator, unlike the refused
    // key, which arrives as an FpeOperationException.
    EXPECT_THROW(thumbnails(ThumbnailStatusCode::OFFLINE), boost::archive::archive_exception);
    EXPECT_TRUE(mutexFree());
  }
  // The translator logs from its own source file under the handler's name, so both are matched:
  // three damaged blobs, one failed read each, give 3.
  int translated = 0;
  for (const auto& record : f.logs.records()) {
    if (record.level == logging::Level::error && record.file == "fpeipcutils" &&
        record.function == "getFpeInodeIDsForThumbnailError") {
      ++translated;
    }
  }
  EXPECT_EQ(translated, 3);

  receiver().setFpeInodeIDsForThumbnailError(ThumbnailStatusCode::OFFLINE, inodes({8}));
  EXPECT_EQ(thumbnails(ThumbnailStatusCode::OFFLINE), inodes({8})) << "a new set replaces the damaged one";
}

// Keeps the item type next to each metric, which the metric double leaves out.
class TypedMetricIpcSender : public MetricRecordingIpcSender {
 public:
  // The base call and the push stay paired, so types[i] belongs to the i-th sent metric; nullopt
  // marks a metric sent without an inode.
  void sendMetric(const MetricData& data) override {
    MetricRecordingIpcSender::sendMetric(data);
    types.push_back(std::nullopt);
  }
  void sendMetricForInode(InodeId inodeId, ItemType::type itemType, const MetricData& data) override {
    MetricRecordingIpcSender::sendMetricForInode(inodeId, itemType, data);
    types.push_back(itemType);
  }
  // Only the test's thread sends.
  std::vector<std::optional<ItemType::type>> types;
};

TEST(FpeIpcReceiverMetricsTest, EachMetricHandlerSendsOneMetricOfItsShape) {
  FpeIpcReceiverFixture f;
  TypedMetricIpcSender ipc;
  // f.build() is not called, because this receiver needs the typed sender in place of the
  // fixture's. f serves as both the surroundings and the local parts, and parts, declared after f
  // and ipc, is destroyed before them, as it refers to both.
  test::FpeIpcReceiverParts parts(f, f, ipc, f.options);
  FpeIpcReceiver& receiver = *parts.receiver;

  MetricInfo info;
  info.metricName = "FPE_THUMBNAIL_FAILED";
  info.moduleName = "thumbnails";
  info.itemPath = "Desktop/a.png";
  info.inodeId = 77;
  info.itemType = ItemType::FOLDER;
  // Differs from 1 so that passing the extension's value through would show.
  info.metricValue = 42;

  struct Case {
    std::string name;
    std::function<void()> call;
    MetricData metric;
    std::optional<InodeId> inode;
    std::optional<ItemType::type> type;
  };
  const std::vector<Case> cases{
      {"sendMetric counts once whatever the extension's value", [&] { receiver.sendMetric(info); },
       MetricData("thumbnails", "FPE_THUMBNAIL_FAILED", MetricType::COUNT, 1, {},
                  {{MetricField::ITEM_NAME, "Desktop/a.png"}}),
       InodeId(77), ItemType::FOLDER},
      {"sendMetricForNoSuchItem", [&] { receiver.sendMetricForNoSuchItem(123, "module"); },
       MetricData("module", "FPE_NO_SUCH_ITEM", MetricType::COUNT, 1, {},
                  {{MetricField::NUMERIC_VALUE, "123"}}),
       InodeId(123), ItemType::FILE},
      {"sendMetricForNoSuchItemWithFailureReason",
       [&] { receiver.sendMetricForNoSuchItemWithFailureReason("gone", "module"); },
       MetricData("module", "FPE_NO_SUCH_ITEM", MetricType::COUNT, 1, {},
                  {{MetricField::FAILURE_REASON, "gone"}}),
       std::nullopt, std::nullopt},
      {"sendTimeMetric", [&] { receiver.sendTimeMetric(9, 1500, "FPE_ENUMERATION_TIME"); },
       MetricData("fpe_enumeration", "FPE_ENUMERATION_TIME", MetricType::TIME, 1500, {}, {}), InodeId(9),
       ItemType::FOLDER},
      {"sendEnumerationPageCountMetric", [&] { receiver.sendEnumerationPageCountMetric(9, 4); },
       MetricData("fpe_enumeration", "FPE_FOLDER_ENUMERATION_PAGE_COUNT", MetricType::COUNT, 4, {}, {}),
       InodeId(9), ItemType::FOLDER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = ipc.sent().size();
    c.call();
    const std::vector<MetricRecordingIpcSender::Sent> all = ipc.sent();
    // Stops the test when nothing was added, since back() would then give the previous case's
    // metric.
    ASSERT_EQ(all.size(), before + 1);
    EXPECT_EQ(static_cast<const MetricData&>(all.back()), c.metric);
    EXPECT_EQ(all.back().inodeId, c.inode);
    EXPECT_EQ(ipc.types.back(), c.type);
  }
  EXPECT_TRUE(ipc.unexpectedCalls().empty());
}

}  // namespace
}  // namespace kiv
