/*
 * Pins down which container identifiers MacFpeNotifier signals for each kind of change in the file
 * tree. The fixture registers a real FpeDomain, and the notifier under test works on that domain.
 * The first test is a table: for each case it clears the recorded calls, makes one notifier call
 * and compares the recorded containers with the expected list. The second test overrides
 * signalEnumeration to show that the item operations go through it.
 */
#include "tarnel/fpe/domain/macfpenotifier.h"

#include <gtest/gtest.h>

#include <functional>

#include "tarnel/fpe/domain/fpedomain.h"
#include "tarnel/fpe/domain/fpedomaintestsupport.h"

namespace kiv {
namespace {

namespace fp = platform::fileprovider;
namespace fpctl = platform::fileprovider::control;

// With no parent, parentInodeId stays empty, which is how the cases describe the root. For
// example, item(5, 3) has the path "/drive/item5", inode 5 and parent 3.
FSNotifierItem item(std::uint64_t inode, std::optional<std::uint64_t> parent) {
  FSNotifierItem result{"/drive/item" + std::to_string(inode), InodeId(inode), std::nullopt};
  if (parent) {
    result.parentInodeId = InodeId(*parent);
  }
  return result;
}

// The notifier over the real domain, registered with a daemon that records every signal.
class MacFpeNotifierTest : public test::FileProviderTest {
 protected:
  MacFpeNotifierTest() : domain_(std::make_shared<FpeDomain>(exitSignal_)), notifier_(domain_) {
    auto completion = std::make_shared<boost::promise<void>>();
    domain_->registerFpeInDefaultLocation("Kiv", test::kDomainIdentifier, completion, true);
    EXPECT_FALSE(test::outcomeOf(completion));
  }

  // Members are initialised in this order, whatever the constructor's list says: exitSignal_ has
  // to exist before domain_ is built from it, and domain_ before notifier_. Destruction runs the
  // other way round.
  ExitSignal exitSignal_;
  std::shared_ptr<FpeDomain> domain_;
  MacFpeNotifier notifier_;
};

TEST_F(MacFpeNotifierTest, ReportsSignalTheContainersThatChanged) {
  struct Case {
    const char* report;
    std::function<void(MacFpeNotifier&)> call;
    // The identifiers in the order they are signalled, repeats included. An empty list means that
    // the call must signal nothing at all.
    std::vector<std::string> containers;
  };
  // Inode 2 is expected as kRootIdentifier and other inodes as their decimal number. A signalled
  // folder is followed by the working set, so a move from 3 to 4 expects 3, working set, 4,
  // working set; only signalEnumerationOnItemAndParent names two containers before a single
  // working set. Add, remove and metadata changes signal the parent, so an item without one yields
  // nothing, while the folder reports signal the folder itself.
  const Case cases[] = {
      {"add", [](auto& n) { n.itemAdd(true, item(5, 3)); }, {"3", test::kWorkingSetIdentifier}},
      {"add without signal", [](auto& n) { n.itemAdd(false, item(5, 3)); }, {}},
      {"add of the root", [](auto& n) { n.itemAdd(true, item(2, std::nullopt)); }, {}},
      {"remove",
       [](auto& n) { n.itemRemove(item(5, 2)); },
       {test::kRootIdentifier, test::kWorkingSetIdentifier}},
      {"remove of the root", [](auto& n) { n.itemRemove(item(2, std::nullopt)); }, {}},
      {"metadata", [](auto& n) { n.itemMetadataChange(item(5, 4)); }, {"4", test::kWorkingSetIdentifier}},
      {"metadata of the root", [](auto& n) { n.itemMetadataChange(item(2, std::nullopt)); }, {}},
      {"move between folders",
       [](auto& n) { n.itemMove(item(5, 3), item(5, 4)); },
       {"3", test::kWorkingSetIdentifier, "4", test::kWorkingSetIdentifier}},
      {"rename in one folder",
       [](auto& n) { n.itemMove(item(5, 3), item(5, 3)); },
       {"3", test::kWorkingSetIdentifier}},
      {"move from no parent", [](auto& n) { n.itemMove(item(5, std::nullopt), item(5, 3)); }, {}},
      {"move to no parent", [](auto& n) { n.itemMove(item(5, 3), item(5, std::nullopt)); }, {}},
      {"folder fetched",
       [](auto& n) { n.folderFetched(item(2, std::nullopt)); },
       {test::kRootIdentifier, test::kWorkingSetIdentifier}},
      {"folder changed",
       [](auto& n) { n.notifyFolderChanged(item(9, 2)); },
       {"9", test::kWorkingSetIdentifier}},
      {"item and parent",
       [](auto& n) { n.signalEnumerationOnItemAndParent(InodeId(9), InodeId(3)); },
       {"9", "3", test::kWorkingSetIdentifier}},
      {"notify create",
       [](auto& n) { n.notify(OperationType::CREATE, item(5, 3), boost::none); },
       {"3", test::kWorkingSetIdentifier}},
      {"notify edit",
       [](auto& n) { n.notify(OperationType::EDIT, item(5, 3), boost::none); },
       {"3", test::kWorkingSetIdentifier}},
      {"notify remove",
       [](auto& n) { n.notify(OperationType::REMOVE, item(5, 3), boost::none); },
       {"3", test::kWorkingSetIdentifier}},
      // The second item is where the move came from, so it comes first.
      {"notify move",
       [](auto& n) { n.notify(OperationType::MOVE, item(5, 3), item(5, 4)); },
       {"4", test::kWorkingSetIdentifier, "3", test::kWorkingSetIdentifier}},
      {"notify move without origin",
       [](auto& n) { n.notify(OperationType::MOVE, item(5, 3), boost::none); },
       {"3", test::kWorkingSetIdentifier}},
      {"notify notify", [](auto& n) { n.notify(OperationType::NOTIFY, item(5, 3), boost::none); }, {}},
      {"notify all of one folder",
       [](auto& n) {
         // Three different items share parent 3, so the batch collapses to one signal of 3 and one
         // of the working set.
         n.notifyAll({{OperationType::CREATE, item(5, 3), boost::none},
                      {OperationType::CREATE, item(6, 3), boost::none},
                      {OperationType::EDIT, item(7, 3), boost::none}});
       },
       {"3", test::kWorkingSetIdentifier}},
      // Each container where it is first due: the move's origin was signalled already.
      {"notify all of several folders",
       [](auto& n) {
         // The create makes 3 due. The move goes from 3 to 4, so only 4 is new. The NOTIFY entry
         // adds nothing, which is why 9 is not expected, the remove under inode 2 adds the root,
         // and the edit of an item without a parent adds nothing.
         n.notifyAll({{OperationType::CREATE, item(5, 3), boost::none},
                      {OperationType::MOVE, item(6, 4), item(6, 3)},
                      {OperationType::NOTIFY, item(8, 9), boost::none},
                      {OperationType::REMOVE, item(7, 2), boost::none},
                      {OperationType::EDIT, item(2, std::nullopt), boost::none}});
       },
       {"3", test::kWorkingSetIdentifier, "4", test::kWorkingSetIdentifier, test::kRootIdentifier,
        test::kWorkingSetIdentifier}},
      {"notify unknown",
       [](auto& n) { n.notify(static_cast<OperationType::type>(9), item(5, 3), boost::none); },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    // Recorded calls pile up across cases, so without this a case would also see the signals of
    // those before it.
    fpctl::clearRecordedCalls();
    c.call(notifier_);
    EXPECT_EQ(fpctl::signalledContainers(test::kDomainIdentifier), c.containers);
  }
}

// A subclass sees every signal of the item operations in one place.
TEST_F(MacFpeNotifierTest, ItemOperationsSignalOnlyThroughSignalEnumeration) {
  class Redirected : public MacFpeNotifier {
   public:
    using MacFpeNotifier::MacFpeNotifier;
    // Does not call the base method, so the inode is noted here and no signal goes on to the
    // domain. The check for no recorded containers at the end relies on this.
    void signalEnumeration(InodeId inodeId) override { seen.push_back(inodeId); }
    std::vector<InodeId> seen;
  };
  Redirected notifier(domain_);
  fpctl::clearRecordedCalls();
  notifier.itemAdd(true, item(5, 3));
  notifier.itemMove(item(5, 3), item(5, 4));
  notifier.folderFetched(item(6, 3));
  // The add gives its parent 3, the move gives 3 and then 4, and the fetched folder gives its own
  // inode 6 rather than its parent 3.
  EXPECT_EQ(notifier.seen, (std::vector<InodeId>{InodeId(3), InodeId(3), InodeId(4), InodeId(6)}));
  EXPECT_TRUE(fpctl::signalledContainers(test::kDomainIdentifier).empty());
}

}  // namespace
}  // namespace kiv
