// The receiver wrapper: which names it normalises, what it refuses, and that results and
// failures pass through unchanged.
#include "tarnel/ipc/engineipcreceiverwrapper.h"

#include <gtest/gtest.h>
#include <mutex>
#include <optional>

#include "tarnel/ipc/ipcexception.h"
#include "tarnel/ipc/synctotarnelhandler.h"

namespace kiv {
namespace {

// Drives the wrapper against a fake receiver and compares what was sent with what arrived. The
// fixture joins the two, a test calls the wrapper, and the fake stores the text arguments in seen,
// where the test reads them. An empty seen means that none of the recording methods ran, which is
// how the refusal test shows that a bad name was stopped early. Results and exceptions are checked
// in the other direction, from fixed answers in the fake.
const std::string kComposed = "caf\xC3\xA9";     // "café" with U+00E9
// Looks the same as kComposed but has six bytes instead of five, so a plain string comparison
// tells which form arrived.
const std::string kDecomposed = "cafe\xCC\x81";  // "café" with U+0065 U+0301
// The byte FF cannot occur anywhere in valid UTF-8, so this text has no normal form to fall back
// on.
const std::string kInvalid = "bad\xFF";

// Keeps the string arguments of the last call it served.
class WrappedReceiver : public SyncToTarnelHandler, public SyncToTarnelNull {
 public:
  void createItem(NodeMetadata& result, const NodeMetadata& nodeMetadata, const int64_t) override {
    // Both fields are kept so that a test can see that the name changed while the vpath did not.
    seen = {nodeMetadata.name, nodeMetadata.vpath};
    result = nodeMetadata;
  }
  void moveItem(NodeMetadata&, const int64_t, const int64_t, const int64_t, const std::string& newName,
                const std::string& oldName) override {
    seen = {newName, oldName};
  }
  void forbiddenMoveRecovery(const int64_t, const int64_t, const int64_t, const std::string& newName,
                             const std::string& oldName, const std::string& moveAsideNameSuffix) override {
    seen = {newName, oldName, moveAsideNameSuffix};
  }
  void fpeForbiddenMoveRecovery(const int64_t, const int64_t, const int64_t, const std::string& newName,
                                const std::string& oldName) override {
    seen = {newName, oldName};
  }
  void readOnlyEditRecovery(const int64_t, const NodeMetadata& original, const std::string& suffix) override {
    seen = {original.name, suffix};
  }
  void getItemMetadataByParentInodeAndName(NodeMetadata&, const int64_t,
                                           const std::string& itemName) override {
    seen = {itemName};
  }
  void getItemMetadataByPath(NodeMetadata&, const std::string& vpath) override { seen = {vpath}; }
  void itemIconStatusChanged(const std::string& vpath, const SyncIconOverlay::type,
                             const ProblemItemReason::type) override {
    seen = {vpath};
  }
  // 1234 differs from the zero that Thrift's generated null class returns, so the test can tell
  // that this answer came through.
  int64_t resolveOrReserveInodeForKivId(const std::string& kivId, const ItemType::type) override {
    seen = {kivId};
    return 1234;
  }
  bool getMarkForOffline(const int64_t) override { return true; }
  void getPathByInode(std::string& path, const int64_t) override { path = "/Folder/file.txt"; }
  void deleteItem(const int64_t) override { throw util::ipc::IpcFSException(FSErrorCode::NOT_EMPTY); }

  // Holds no value until a recording method runs. Methods that leave it alone, such as
  // getMarkForOffline, cannot be observed through it.
  std::optional<std::vector<std::string>> seen;
};

class EngineIpcReceiverWrapperTest : public ::testing::Test {
 protected:
  // Must stay declared before wrapper_: members are initialised in declaration order, and wrapper_
  // copies this pointer. GoogleTest builds a new fixture for each test, so seen starts out empty.
  std::shared_ptr<WrappedReceiver> receiver_ = std::make_shared<WrappedReceiver>();
  EngineIpcReceiverWrapper wrapper_{receiver_};
};

NodeMetadata metadataNamed(const std::string& name) {
  NodeMetadata metadata;
  metadata.name = name;
  metadata.vpath = "/" + name;
  return metadata;
}

TEST_F(EngineIpcReceiverWrapperTest, NormalisesNamesToDecomposedFormAndLeavesOtherTextAlone) {
  struct Case {
    std::string name;
    std::string expected;
  };
  // The first two rows end in the same bytes, which shows that text already decomposed is not
  // changed again. The empty name is passed on as empty, not refused.
  const std::vector<Case> cases = {
      {kComposed, kDecomposed},
      {kDecomposed, kDecomposed},
      {"plain.txt", "plain.txt"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    NodeMetadata out;
    wrapper_.getItemMetadataByParentInodeAndName(out, 2, c.name);
    // An optional without a value is unequal to any vector, so this also fails if the call never
    // arrived.
    EXPECT_EQ(receiver_->seen, std::vector<std::string>{c.expected});
  }

  // A record's name is normalised on a copy; its vpath and the caller's record stay as sent.
  const NodeMetadata sent = metadataNamed(kComposed);
  NodeMetadata created;
  wrapper_.createItem(created, sent, 2);
  // The extra parentheses are needed because the macro would split its arguments at the comma
  // inside the braces.
  EXPECT_EQ(receiver_->seen, (std::vector<std::string>{kDecomposed, "/" + kComposed}));
  EXPECT_EQ(sent.name, kComposed);

  wrapper_.readOnlyEditRecovery(5, sent, kComposed);
  EXPECT_EQ(receiver_->seen, (std::vector<std::string>{kDecomposed, kDecomposed}));

  wrapper_.forbiddenMoveRecovery(5, 3, 4, kComposed, kComposed, kComposed);
  EXPECT_EQ(receiver_->seen, (std::vector<std::string>{kDecomposed, kDecomposed, kDecomposed}));
  // The extension's variant passes its names on as received.
  wrapper_.fpeForbiddenMoveRecovery(5, 3, 4, kComposed, kComposed);
  EXPECT_EQ(receiver_->seen, (std::vector<std::string>{kComposed, kComposed}));

  NodeMetadata out;
  wrapper_.getItemMetadataByPath(out, "/" + kComposed);
  EXPECT_EQ(receiver_->seen, std::vector<std::string>{"/" + kDecomposed});
  wrapper_.itemIconStatusChanged("/" + kComposed, SyncIconOverlay::Synced, ProblemItemReason::NONE);
  EXPECT_EQ(receiver_->seen, std::vector<std::string>{"/" + kDecomposed});
  EXPECT_EQ(wrapper_.resolveOrReserveInodeForKivId(kComposed, ItemType::FILE), 1234);
  EXPECT_EQ(receiver_->seen, std::vector<std::string>{kComposed});
}

TEST_F(EngineIpcReceiverWrapperTest, ANameThatIsNotUtf8OrHoldsNulFailsTheCallBeforeTheReceiverSeesIt) {
  auto expectInvalidName = [&](const std::function<void()>& call) {
    // Clears what an earlier call may have left, otherwise the last check would report a call that
    // this one did not make.
    receiver_->seen.reset();
    try {
      call();
      // Records the failure without leaving the lambda, so the check on seen still runs. An
      // exception of another type is not caught here and fails the whole test.
      ADD_FAILURE() << "the call was passed on";
    } catch (const FSOperationException& e) {
      EXPECT_EQ(e.errorCode, FSErrorCode::ITEM_NAME_NOT_VALID);
    }
    EXPECT_FALSE(receiver_->seen);
  };
  NodeMetadata out;
  expectInvalidName([&] { wrapper_.getItemMetadataByParentInodeAndName(out, 2, kInvalid); });
  expectInvalidName([&] { wrapper_.moveItem(out, 5, 3, 4, "valid", kInvalid); });
  expectInvalidName([&] { wrapper_.createItem(out, metadataNamed(kInvalid), 2); });
  expectInvalidName([&] { wrapper_.forbiddenMoveRecovery(5, 3, 4, "a", "b", kInvalid); });

  // Cut at the NUL, "report.txt\0.bak" would name report.txt, another item than the one sent.
  const std::string withNul("report.txt\0.bak", 15);
  // The 15 bytes are ten for report.txt, one for the NUL and four for .bak. Without the explicit
  // length the string would end at the NUL and be an ordinary valid name.
  expectInvalidName([&] { wrapper_.getItemMetadataByParentInodeAndName(out, 2, withNul); });
  expectInvalidName([&] { wrapper_.moveItem(out, 5, 3, 4, withNul, "old.txt"); });
  expectInvalidName([&] { wrapper_.createItem(out, metadataNamed(withNul), 2); });
  // The record's name is valid here, so the refusal can come only from the suffix.
  expectInvalidName([&] { wrapper_.readOnlyEditRecovery(5, metadataNamed("a.txt"), withNul); });
  expectInvalidName([&] { wrapper_.getItemMetadataByPath(out, "/" + withNul); });
}

TEST_F(EngineIpcReceiverWrapperTest, PassesResultsAndFailuresThroughUnchanged) {
  EXPECT_TRUE(wrapper_.getMarkForOffline(9));
  std::string path;
  wrapper_.getPathByInode(path, 9);
  EXPECT_EQ(path, "/Folder/file.txt");
  try {
    wrapper_.deleteItem(9);
    FAIL() << "the receiver's failure was lost";
  } catch (const FSOperationException& e) {
    // The fake throws IpcFSException and the test catches it by reference as FSOperationException,
    // so the code set at the throw is still there to compare.
    EXPECT_EQ(e.errorCode, FSErrorCode::NOT_EMPTY);
  }
}

}  // namespace
}  // namespace kiv
