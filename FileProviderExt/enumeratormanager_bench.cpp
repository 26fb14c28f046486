// Measures a folder listing paged through a container enumerator and EnumeratorManager: each
// page request goes to an engine stand-in on FpeToTarnel, which answers it on TarnelToFpe over
// one connection; the manager turns the records into items for the observer. Folders of N and
// 2N items are listed in the same run, so that the cost per item shows whether paging grows
// faster than the listing.
//
//   enumeratormanager_bench [items, default 100000] [page size, default 200]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "FileProviderExt/enumeratormanager.h"
#include "FileProviderExt/itemmanagertestsupport.h"
#include "FileProviderExt/itemtestsupport.h"
#include "FileProviderExt/thriftservice.h"
#include "TarnelToFileProviderExtension.h"
#include "shared/IPC/ipctransport.h"

namespace {

namespace fp = kiv::platform::fileprovider;
using kiv::extension::EnumeratorManager;
using kiv::extension::test::ItemManagerHost;

// Serves both as the parent in the records and, turned into a string, as the container identifier.
// It stays below 100, where the item ids start, so the folder is not among its own items.
constexpr std::int64_t kFolder = 40;

// Lists kFolder from its records and pushes each page from the thread of the request.
class ListingEngine : public kiv::FileProviderExtensionToTarnelNull {
 public:
  explicit ListingEngine(std::filesystem::path extensionSocket) : socket_(std::move(extensionSocket)) {}
  // The page marker is a page index, not an item offset. With 450 records and pages of 200, marker
  // 2 gives from = 400 and to = 450, a last page of 50. Both bounds are clamped to the listing's
  // size, so a marker past the end yields an empty, finished page.
  void enumerateFolderItemsAsync(const kiv::EnumerationRequest& request) override {
    kiv::EnumerationResponse response;
    const auto size = static_cast<std::size_t>(request.suggestedPageSize);
    const auto from = std::min(listing.size(), static_cast<std::size_t>(request.pageMarker) * size);
    const auto to = std::min(listing.size(), from + size);
    response.__set_items({listing.begin() + static_cast<std::ptrdiff_t>(from),
                          listing.begin() + static_cast<std::ptrdiff_t>(to)});
    // Reaching the end exactly already counts as finished: 400 records in pages of 200 end at
    // marker 1, with no empty third page.
    response.__set_finished(to == listing.size());
    // The manager finds the pending request by folder and enumerator identifier, so both are
    // echoed from the request.
    response.__set_folderInodeId(request.folderInodeId);
    response.__set_enumeratorIdentifier(request.enumeratorIdentifier);
    ++calls;
    // Held to the end of the method: it guards the opening of the connection on the first page,
    // and keeps two reports from being written to the one channel at the same time.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!client_) {
      channel_ = kiv::ipc::createClient(socket_.string());
      channel_.transport->open();
      client_ = std::make_unique<kiv::TarnelToFileProviderExtensionClient>(channel_.protocol);
    }
    client_->reportFolderEnumerationResponse(response);
  }
  // Read without mutex_. main refills it between rounds, after the last page's answer has arrived
  // and before the next request goes out.
  std::vector<kiv::TarnelToFpeNodeMetadata> listing;
  // Atomic because the request's thread raises it while main reads it.
  std::atomic<int> calls{0};

 private:
  std::filesystem::path socket_;
  std::mutex mutex_;
  kiv::ipc::ClientChannel channel_;
  std::unique_ptr<kiv::TarnelToFileProviderExtensionClient> client_;
};

class Reports : public kiv::extension::test::NullTarnelToFpeDelegate {
 public:
  // Weak, so that the delegate does not keep the manager alive; a report that comes after the
  // manager is gone is dropped.
  std::weak_ptr<EnumeratorManager> manager;
  void reportFolderEnumerationResponse(const kiv::EnumerationResponse& r) override {
    if (auto m = manager.lock()) {
      // Reports arrive on the connection's thread, while the manager's bookkeeping belongs to its
      // queue. The call is synchronous because r is held by reference and must outlive the work.
      m->queue().sync([&] { m->reportFolderEnumerationResponse(r); });
    }
  }
};

// Good for a single page request: the promise can be fulfilled once, and a second finish would
// throw std::future_error. main therefore makes a new one per page.
class Observer : public fp::EnumerationObserver {
 public:
  void didEnumerateItems(const std::vector<fp::ItemPtr>& items) override { count += items.size(); }
  // Setting the promise also publishes count: main reads it after done.get(), which orders the two
  // threads.
  void finishEnumeratingUpToPage(const std::optional<fp::Page>& page) override { done.set_value(page); }
  // Exits instead of returning, because main waits on the promise and would block for good if
  // nothing fulfilled it.
  void finishEnumeratingWithError(const fp::Error& error) override {
    std::fprintf(stderr, "enumeration failed: %lld\n", static_cast<long long>(error.code));
    std::exit(1);
  }
  std::optional<std::int64_t> suggestedPageSize() const override { return size; }
  std::string description() const override { return "<bench observer>"; }
  std::size_t count = 0;
  std::int64_t size = 200;
  std::promise<std::optional<fp::Page>> done;
};

template <class F>
double seconds(F&& work) {
  // The steady clock is monotonic, so an adjustment of the system time during a run does not
  // distort the result.
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int items = argc > 1 ? std::atoi(argv[1]) : 100000;
  const std::int64_t pageSize = argc > 2 ? std::atoll(argv[2]) : 200;
  // Home, directory and environment are declared first and so destroyed last, after the server,
  // host and manager that work inside them.
  kiv::test::ScopedHome home;
  kiv::test::TempDir container;
  kiv::test::ScopedEnv containerEnv("KIV_GROUP_CONTAINER", container.path().string());
  auto engine = std::make_shared<ListingEngine>(container.path() / ".Kiv_TarnelToFpe");
  auto server = kiv::extension::ThriftService::start(
      "FpeToTarnel", ItemManagerHost::kDisplayName,
      std::make_shared<kiv::FileProviderExtensionToTarnelProcessor>(engine));
  kiv::extension::test::SyncServer sync(container.path() / "s", std::make_shared<kiv::ShellToSyncNull>());
  ItemManagerHost host;
  fp::Domain domain;
  domain.displayName = ItemManagerHost::kDisplayName;
  auto manager = std::make_shared<EnumeratorManager>(host.ipcManager, nullptr, host.factory, domain);
  auto reports = std::make_shared<Reports>();
  // The manager is linked to the delegate, and the delegate installed, before connect(), so that
  // the first answer already has a receiver.
  reports->manager = manager;
  host.ipcManager->setTarnelToFpeServerDelegate(reports);
  host.connect();

  double perItem[2] = {0, 0};
  // Round 0 lists N items and round 1 lists 2N: by default 100000 in 500 pages, then 200000 in
  // 1000. Filling the listing stays outside the timed part.
  for (int round = 0; round < 2; ++round) {
    const int count = items * (round + 1);
    engine->listing.clear();
    for (int i = 0; i < count; ++i) {
      engine->listing.push_back(
          kiv::extension::test::tarnelRecord(100 + i, kFolder, "f" + std::to_string(i)));
    }
    auto enumerator = manager->enumeratorForContainerItemIdentifier(std::to_string(kFolder), fp::Request{});
    // The engine's counter runs on across both rounds, so the pages of this round are the
    // difference from here.
    const int callsBefore = engine->calls;
    std::size_t listed = 0;
    const double elapsed = seconds([&] {
      std::optional<fp::Page> page = fp::initialPageSortedByName();
      while (page) {
        auto observer = std::make_shared<Observer>();
        observer->size = pageSize;
        auto done = observer->done.get_future();
        enumerator->enumerateItems(observer, *page);
        // Blocks until the page is answered, so one request is in flight at a time and the time
        // measured covers full round trips. An empty page marker ends the loop.
        page = done.get();
        listed += observer->count;
      }
    });
    enumerator->invalidate();
    // Checked before the figures are printed: a listing that lost or repeated items would give a
    // time that means nothing.
    if (listed != static_cast<std::size_t>(count)) {
      std::fprintf(stderr, "listed %zu of %d items\n", listed, count);
      return 1;
    }
    // Seconds to microseconds per item: 0.5 s for 100000 items is 5 us.
    perItem[round] = elapsed / count * 1e6;
    std::printf("%d items in %d pages: %.3f s, %.2f us per item\n", count, engine->calls - callsBefore,
                elapsed, perItem[round]);
  }
  // If the cost goes from 5 us at N to 5 us at 2N, this prints 1.00; 10 us at 2N prints 2.00, the
  // sign of total work growing with the square of the folder.
  std::printf("cost per item at 2N / at N: %.2f (1.0 = linear)\n", perItem[1] / perItem[0]);
  return 0;
}
