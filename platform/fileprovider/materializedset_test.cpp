/*
 * Drives the materialized set through the enumerator that the host side makes, against the daemon
 * the fixture holds in a scratch home. The tests set rows through the control interface, take an
 * anchor, change the set, and read pages or changes back with an Observer, which gathers one
 * answer and passes it on through a promise. They cover paging and batching, anchors and pages
 * that have expired, and eviction across daemon restarts.
 */
#include "platform/fileprovider/materializedset.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fileprovider/control.h"
#include "platform/fileprovider/fileprovidertestsupport.h"
#include "platform/fileprovider/host/hostofferings.h"
#include "testing/support/testsupport.h"

namespace fs = std::filesystem;
namespace fp = kiv::platform::fileprovider;
namespace control = fp::control;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

namespace {
// Named, as the tests of this folder are built together.
namespace matset {

// An upper limit for a stuck enumeration, not a delay: get() returns as soon as the observer is
// finished.
constexpr auto kWait = 20s;

// One page or one batch of changes as the observer was told it.
struct Answer {
  std::vector<std::string> updated;
  std::vector<std::string> deleted;
  std::optional<std::string> next;  // the next page, or the new anchor
  bool moreComing = false;
  std::optional<fp::Error> error;
};

// Good for one enumeration only: a second finish would set the promise twice and throw, and get()
// can take the future just once. Items of a page and updated items land in the same `updated`
// list.
class Observer final : public fp::EnumerationObserver, public fp::ChangeObserver {
 public:
  explicit Observer(std::optional<std::int64_t> size) : size_(size) {}

  void didEnumerateItems(const std::vector<fp::ItemPtr>& items) override { add(items); }
  void didUpdateItems(const std::vector<fp::ItemPtr>& items) override { add(items); }
  void didDeleteItemsWithIdentifiers(const std::vector<fp::ItemIdentifier>& identifiers) override {
    answer_.deleted.insert(answer_.deleted.end(), identifiers.begin(), identifiers.end());
  }
  void finishEnumeratingUpToPage(const std::optional<fp::Page>& next) override {
    // The promise gets a copy of what was gathered so far, so the finishing call has to come after
    // the items.
    answer_.next = next;
    done_.set_value(answer_);
  }
  void finishEnumeratingChangesUpToSyncAnchor(const fp::SyncAnchor& anchor, bool moreComing) override {
    answer_.next = anchor;
    answer_.moreComing = moreComing;
    done_.set_value(answer_);
  }
  void finishEnumeratingWithError(const fp::Error& error) override {
    answer_.error = error;
    done_.set_value(answer_);
  }
  // One size serves pages and batches alike; without a value the enumerator chooses.
  std::optional<std::int64_t> suggestedPageSize() const override { return size_; }
  std::optional<std::int64_t> suggestedBatchSize() const override { return size_; }
  std::string description() const override { return "<test observer>"; }

  Answer get() {
    auto future = done_.get_future();
    if (future.wait_for(kWait) != std::future_status::ready) {
      // On a timeout the test is marked as failed and goes on with an empty answer instead of
      // hanging.
      ADD_FAILURE() << "the observer was never finished";
      return {};
    }
    return future.get();
  }

 private:
  void add(const std::vector<fp::ItemPtr>& items) {
    for (const auto& item : items) {
      answer_.updated.push_back(item->itemIdentifier());
    }
  }
  const std::optional<std::int64_t> size_;
  Answer answer_;
  std::promise<Answer> done_;
};

class MaterializedSetTest : public ::testing::Test {
 protected:
  static constexpr char kDomain[] = "matset";

  void SetUp() override {
    control::registerProvider(control::callerApplication());
    domain_.identifier = kDomain;
    domain_.displayName = "Matset";
    // The callback refers to this local promise, so the wait on its future below must come before
    // the promise leaves scope. The other callbacks in this fixture work the same way.
    std::promise<std::optional<fp::Error>> added;
    fp::Manager::addDomain(domain_, [&](const std::optional<fp::Error>& e) { added.set_value(e); });
    ASSERT_EQ(added.get_future().get(), std::nullopt);
    // The domain just added is the only one in the scratch home, so the first entry is its folder.
    folder_ = control::domains().at(0).folder;
    enumerator_ = fp::host::makeMaterializedItemsEnumerator(kDomain);
  }

  std::string anchor() {
    std::promise<std::optional<fp::SyncAnchor>> anchor;
    enumerator_->currentSyncAnchor([&](std::optional<fp::SyncAnchor> a) { anchor.set_value(a); });
    const auto value = anchor.get_future().get();
    EXPECT_TRUE(value);
    return value.value_or("");
  }
  Answer page(const fp::Page& page, std::optional<std::int64_t> size = std::nullopt) {
    auto observer = std::make_shared<Observer>(size);
    enumerator_->enumerateItems(observer, page);
    return observer->get();
  }
  Answer changes(const std::string& from, std::optional<std::int64_t> size = std::nullopt) {
    auto observer = std::make_shared<Observer>(size);
    enumerator_->enumerateChanges(observer, from);
    return observer->get();
  }
  std::optional<fp::Error> evict(const std::string& identifier) {
    auto manager = fp::Manager::forDomain(domain_);
    if (!manager) {
      // A missing manager becomes an error of its own, so a caller that expects success fails its
      // check instead of dereferencing null.
      return fp::Error{"test", 0, "no manager"};
    }
    std::promise<std::optional<fp::Error>> evicted;
    manager->evictItem(identifier, [&](const std::optional<fp::Error>& e) { evicted.set_value(e); });
    return evicted.get_future().get();
  }

  // Members are destroyed in reverse order: the enumerator goes first, then the daemon, and the
  // home last, so the daemon does not outlive the folder it works in.
  kiv::test::ScopedHome home_;
  kiv::test::FileProviderDaemon daemon_;
  fp::Domain domain_;
  fs::path folder_;
  std::shared_ptr<fp::Enumerator> enumerator_;
};

TEST_F(MaterializedSetTest, PagesListTheSetAndChangesFollowFetchesEvictionsAndRemovals) {
  for (const char* id : {"1", "2", "3", "4", "5"}) {
    control::setItem(kDomain,
                     {id, std::string("docs/f") + id, true, false, false, std::string("bytes of ") + id});
  }
  // This row has no contents on disk and is not in the set yet. The anchor is taken after all six
  // rows, so only what follows counts as a change.
  control::setItem(kDomain, {"6", "docs/f6", false, false, false, std::string("remote bytes")});
  const std::string from = anchor();

  // All items in pages of the size the observer asks for, the placeholder left out.
  std::vector<std::string> listed;
  std::vector<std::size_t> sizes;
  fp::Page next = fp::initialPageSortedByDate();
  // The bound ends the loop should the pages never run out; three are expected. Five items by two
  // give 2, 2 and 1, and the short last page names no next one.
  for (int pages = 0; pages < 10; ++pages) {
    const Answer answer = page(next, 2);
    ASSERT_EQ(answer.error, std::nullopt);
    listed.insert(listed.end(), answer.updated.begin(), answer.updated.end());
    sizes.push_back(answer.updated.size());
    if (!answer.next) {
      break;
    }
    next = *answer.next;
  }
  EXPECT_THAT(listed, ElementsAre("1", "2", "3", "4", "5"));
  EXPECT_THAT(sizes, ElementsAre(2, 2, 1));

  // Nothing changed yet: no changes, the same anchor.
  Answer none = changes(from);
  EXPECT_EQ(none.error, std::nullopt);
  EXPECT_TRUE(none.updated.empty() && none.deleted.empty());
  EXPECT_EQ(none.next, from);

  // An eviction, content made present, an item removed.
  ASSERT_EQ(evict("2"), std::nullopt);
  control::setItem(kDomain, {"6", "docs/f6", true, false, false, std::string("remote bytes")});
  control::removeItem(kDomain, "4");
  Answer changed = changes(from);
  ASSERT_EQ(changed.error, std::nullopt);
  // Item 6 joins the set because its contents arrived. Item 2 still exists but left the set by
  // eviction, which the observer sees just as it sees the removal of 4.
  EXPECT_THAT(changed.updated, ElementsAre("6"));
  EXPECT_THAT(changed.deleted, UnorderedElementsAre("2", "4"));
  EXPECT_FALSE(changed.moreComing);
  ASSERT_TRUE(changed.next);
  EXPECT_TRUE(changes(*changed.next).deleted.empty());

  // In batches of one, the last says no more are coming, and its anchor is the newest.
  Answer first = changes(from, 1);
  ASSERT_TRUE(first.next);
  EXPECT_EQ(first.updated.size() + first.deleted.size(), 1u);
  EXPECT_TRUE(first.moreComing);
  std::string at = *first.next;
  for (int batch = 0; batch < 5; ++batch) {
    const Answer more = changes(at, 1);
    ASSERT_TRUE(more.next);
    at = *more.next;
    if (!more.moreComing) {
      break;
    }
  }
  EXPECT_EQ(at, *changed.next);
}

TEST_F(MaterializedSetTest, AnchorsAndPagesNotOfThisSetHaveExpired) {
  control::setItem(kDomain, {"1", "a", true, false, false, std::string("a")});
  const std::string current = anchor();
  const std::string epoch = current.substr(0, current.rfind('.'));
  // Each text breaks another rule: no dot, nothing at all, a generation beyond the present one, a
  // generation that is no number, a foreign epoch, bytes that are not UTF-8, and a length above
  // kMaxPositionBytes. The caller must see the same error for all of them.
  for (const std::string& stale : {std::string("bogus"), std::string(), epoch + ".999999", epoch + ".x",
                                   std::string("0123456789abcdef.1"), std::string("\xff\xfe", 2),
                                   epoch + "." + std::string(5000, '1')}) {
    SCOPED_TRACE(stale);
    const Answer answer = changes(stale);
    ASSERT_TRUE(answer.error);
    EXPECT_EQ(answer.error->domain, fp::kFileProviderErrorDomain);
    EXPECT_EQ(answer.error->code, fp::code::kSyncAnchorExpired);
  }
  // The first page lacks the prefix and the second has it before a byte that is not UTF-8. Pages
  // expire with a code of their own, not that of anchors.
  for (const fp::Page& stale : {fp::Page("elsewhere"), fp::Page("kivmat:\xff", 8)}) {
    const Answer answer = page(stale);
    ASSERT_TRUE(answer.error);
    EXPECT_EQ(answer.error->code, fp::code::kPageExpired);
  }

  // A domain added again has a set of its own: the old anchor is not one of it.
  std::promise<void> removed;
  fp::Manager::removeDomain(domain_, fp::RemovalMode::RemoveAll,
                            [&](const auto&, const auto&) { removed.set_value(); });
  removed.get_future().get();
  std::promise<std::optional<fp::Error>> added;
  fp::Manager::addDomain(domain_, [&](const std::optional<fp::Error>& e) { added.set_value(e); });
  ASSERT_EQ(added.get_future().get(), std::nullopt);
  // The domain has the same identifier again, so only the epoch tells the old anchor apart.
  // value_or makes a missing error fail the comparison instead of being dereferenced.
  EXPECT_EQ(changes(current).error.value_or(fp::Error{}).code, fp::code::kSyncAnchorExpired);
}

// Eviction makes clean content dataless again and never touches local changes, also after the
// daemon started again; the set's history is kept across the restart.
TEST_F(MaterializedSetTest, EvictionEmptiesCleanFilesAndRefusesDirtyOnesAcrossRestarts) {
  control::setItem(kDomain, {"1", "docs/clean.txt", true, false, false, std::string("uploaded")});
  // The second flag marks local changes, which is what makes eviction refuse this row.
  control::setItem(kDomain, {"2", "docs/edited.txt", true, true, false, std::string("local edit")});
  const std::string from = anchor();

  // Each pass ends with a restart, so the refusal is checked before and after one, and everything
  // below the loop runs after the second.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first run" : "after a restart");
    const auto refused = evict("2");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->domain, fp::kCocoaErrorDomain);
    EXPECT_EQ(refused->code, fp::code::kWriteNoPermission);
    EXPECT_EQ(kiv::test::readFile(folder_ / "docs/edited.txt"), "local edit");
    daemon_.stop();
    daemon_.start();
  }
  // A folder holding a dirty file is refused as a whole, before anything changes.
  control::setItem(kDomain, {"3", "docs", true, false, false, std::nullopt, true});
  EXPECT_EQ(evict("3").value_or(fp::Error{}).code, fp::code::kWriteNoPermission);
  EXPECT_EQ(kiv::test::readFile(folder_ / "docs/clean.txt"), "uploaded");

  ASSERT_EQ(evict("1"), std::nullopt);
  // Looked at without opening it: under a mount, an open would fetch it again.
  std::optional<fp::Error> error;
  EXPECT_EQ(fp::downloadingStatus(folder_ / "docs/clean.txt", error), fp::DownloadingStatus::NotDownloaded);
  const auto rows = control::items(kDomain);
  const auto clean =
      std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.identifier == "1"; });
  ASSERT_NE(clean, rows.end());
  // The row stays in the table and only loses its mark. Of the two sizes accepted below, 8 is the
  // length of "uploaded".
  EXPECT_FALSE(clean->materialized);
  // The placeholder is empty on disk; a mount shows the item's size instead.
  EXPECT_THAT(fs::file_size(folder_ / "docs/clean.txt"), ::testing::AnyOf(0u, 8u));
  EXPECT_EQ(kiv::test::readFile(folder_ / "docs/edited.txt"), "local edit");
  EXPECT_EQ(evict("1"), std::nullopt) << "evicting what is not there is no failure";

  // The anchor taken before the restarts still reads the eviction.
  const Answer changed = changes(from);
  ASSERT_EQ(changed.error, std::nullopt);
  // Only the deletions are compared: the folder's row was set after the anchor too and may be
  // among the updated items.
  EXPECT_THAT(changed.deleted, ElementsAre("1"));
}

}  // namespace matset
}  // namespace
