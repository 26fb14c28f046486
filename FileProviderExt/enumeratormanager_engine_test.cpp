// The enumerators against the real engine (fpetarnel under the cloud stand-in, kivfpd holding its
// domain): what the engine knows of the cloud comes back in the pages and anchors it sends.
#include "FileProviderExt/enumeratormanager.h"

#include <algorithm>
#include <fstream>

#include "FileProviderExt/enginehosttestsupport.h"
#include "FileProviderExt/enumerationtestsupport.h"

namespace kiv::extension {
namespace {

namespace fs = std::filesystem;
namespace fp = kiv::platform::fileprovider;

// Pages of 200 (the page size override, which the engine's default equals) of a folder of 450.
constexpr int kBigFolderItems = 450;
// Splits the 450 items into 200, 200 and 50: two full pages, then a short one that ends the
// listing.
constexpr std::int64_t kPageSize = 200;

// Builds the chain from the cloud folder to the enumerators anew for each test. list() drives it
// as the framework would, feeding the page from one answer into the next request.
class EnumeratorsWithEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    // The callback fills the cloud directory it is given: Big holds f0.txt to f449.txt, each
    // containing its own index.
    engine_ = std::make_unique<test::EngineWithCloud>("enumtest", [](const fs::path& cloud) {
      fs::create_directories(cloud / "Big");
      for (int i = 0; i < kBigFolderItems; ++i) {
        std::ofstream(cloud / "Big" / ("f" + std::to_string(i) + ".txt")) << i;
      }
    });
    // Everything below dereferences the domain. A fatal failure in SetUp also keeps the test body
    // from running, though TearDown still does.
    ASSERT_TRUE(engine_->domain()) << engine_->transcript();
    // Written before the host and the manager are built, so the override is in place when they
    // start.
    kp::writePlistAtomic(engine_->container() / "config.plist",
                         {{"FpeEnumerationPageSizeOverride", kp::Value(kPageSize)}});
    host_ = std::make_unique<test::ItemManagerHost>(*engine_->domain());
    manager_ = std::make_shared<EnumeratorManager>(host_->ipcManager,
                                                   std::make_shared<IWorkItems>(host_->ipcManager),
                                                   host_->factory, *engine_->domain());
    reports_->manager = manager_;
    host_->ipcManager->setTarnelToFpeServerDelegate(reports_);
    host_->connect();
  }
  // Takes things down in reverse order of use: the manager holds the host's IPC manager and
  // factory, and the host was built on the engine's domain.
  void TearDown() override {
    manager_.reset();
    host_.reset();
    engine_.reset();
  }

  // identifiers and names run in parallel, so an index found in one is used in the other.
  // nextPages has an entry per page that led on: a complete listing of three pages has two.
  struct Listing {
    std::vector<std::size_t> pageSizes;
    std::vector<std::string> identifiers;
    std::vector<std::string> names;
    std::vector<fp::Page> nextPages;
    std::optional<fp::Error> error;
  };
  // Every page of the container, from the first to the end or an error.
  Listing list(const std::string& container) {
    Listing listing;
    auto enumerator = manager_->enumeratorForContainerItemIdentifier(container, fp::Request{});
    std::optional<fp::Page> page = fp::initialPageSortedByName();
    while (page) {
      auto observer = std::make_shared<NamesRecorder>();
      enumerator->enumerateItems(observer, *page);
      // ADD_FAILURE instead of ASSERT, which cannot be used in a function that returns a value.
      // Leaving by break still reaches invalidate() below.
      if (!observer->awaitEnds(1, std::chrono::seconds(120))) {
        ADD_FAILURE() << "no answer for a page of " << container << "\n" << engine_->engineLog();
        break;
      }
      // An error is handed to the caller and not failed here, because the tests call list()
      // repeatedly while the engine is still catching up.
      if (observer->error) {
        listing.error = observer->error;
        break;
      }
      listing.pageSizes.push_back(observer->identifiers.size());
      listing.identifiers.insert(listing.identifiers.end(), observer->identifiers.begin(),
                                 observer->identifiers.end());
      listing.names.insert(listing.names.end(), observer->names.begin(), observer->names.end());
      page = observer->nextPage;
      if (page) {
        listing.nextPages.push_back(*page);
      }
    }
    enumerator->invalidate();
    return listing;
  }

  // Adds the file names to what PageRecorder keeps, so that a test can find an item whose
  // identifier the engine chose.
  class NamesRecorder : public test::PageRecorder {
   public:
    void didEnumerateItems(const std::vector<fp::ItemPtr>& items) override {
      for (const auto& item : items) {
        // Locked per name and released before the base method runs, which leaves the base free to
        // take the same mutex.
        std::lock_guard<std::mutex> lock(mutex_);
        names.push_back(item->filename());
      }
      PageRecorder::didEnumerateItems(items);
    }
    std::vector<std::string> names;
  };

  std::unique_ptr<test::EngineWithCloud> engine_;
  std::unique_ptr<test::ItemManagerHost> host_;
  std::shared_ptr<test::EnumReports> reports_ = std::make_shared<test::EnumReports>();
  std::shared_ptr<EnumeratorManager> manager_;
};

TEST_F(EnumeratorsWithEngine, AFolderComesInPagesWithLittleEndianMarkersThenNoChanges) {
  // The root holds the folder once the engine has heard of it.
  std::string big;
  ASSERT_TRUE(kiv::test::waitUntil(
      [&] {
        const auto root = list(fp::kRootContainerItemIdentifier);
        for (std::size_t i = 0; i < root.names.size(); ++i) {
          if (root.names[i] == "Big") {
            big = root.identifiers[i];
          }
        }
        return !big.empty();
      },
      std::chrono::seconds(180)))
      << engine_->transcript();

  // Declared outside the wait, so the checks below judge the last listing taken, the one that
  // reached 450 items. Earlier, shorter ones are overwritten.
  Listing folder;
  ASSERT_TRUE(kiv::test::waitUntil(
      [&] {
        folder = list(big);
        return folder.identifiers.size() == kBigFolderItems;
      },
      std::chrono::seconds(180)))
      << folder.identifiers.size() << " items; " << engine_->transcript();
  EXPECT_FALSE(folder.error);
  EXPECT_EQ(folder.pageSizes, (std::vector<std::size_t>{200, 200, 50}));
  // Markers count pages: the answer to the first page points to 1, the next to 2, and the third
  // carries none.
  EXPECT_EQ(folder.nextPages, (std::vector<fp::Page>{test::le8(1), test::le8(2)}));

  // From the folder's current anchor there is nothing new, and the answer says so.
  auto enumerator = manager_->enumeratorForContainerItemIdentifier(big, fp::Request{});
  std::optional<fp::SyncAnchor> anchor;
  // The anchor is asserted right after the call with no wait, so the callback has to run before
  // currentSyncAnchor returns.
  enumerator->currentSyncAnchor([&](std::optional<fp::SyncAnchor> a) { anchor = std::move(a); });
  ASSERT_TRUE(anchor);
  auto changes = std::make_shared<test::ChangeRecorder>();
  enumerator->enumerateChanges(changes, *anchor);
  ASSERT_TRUE(changes->awaitEnds(1, std::chrono::seconds(60)));
  // The streamed part is evaluated only when the expectation fails, so the empty error is not
  // dereferenced on success.
  EXPECT_FALSE(changes->error) << changes->error->code;
  enumerator->invalidate();

  // The working set holds every item the engine knows, in pages of the same size.
  const Listing workingSet = list(fp::kWorkingSetContainerItemIdentifier);
  EXPECT_FALSE(workingSet.error);
  // A lower bound, since the working set also holds the folder itself, as checked below. With at
  // least 450 items the first page must be full.
  ASSERT_GE(workingSet.identifiers.size(), static_cast<std::size_t>(kBigFolderItems));
  EXPECT_EQ(workingSet.pageSizes.front(), static_cast<std::size_t>(kPageSize));
  EXPECT_NE(std::find(workingSet.identifiers.begin(), workingSet.identifiers.end(), big),
            workingSet.identifiers.end());
}

}  // namespace
}  // namespace kiv::extension
