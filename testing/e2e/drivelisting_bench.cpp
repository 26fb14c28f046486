// Measures a folder of many items listed as the file manager lists it: kivfinder's `ls` through
// kivfpd, the extension module in kivfpext and the engine (started by the sync stand-in over a cloud
// holding the folder), against the same pages asked of the same engine with raw Thrift calls from
// this process, in the same run. The raw listing runs first, once to let the engine fetch the
// folder from the sync application, then timed; kivfinder's listings follow. Best of each.
// Target: the file manager's listing at most twice the raw pages. The enumeration calls each
// listing made of the engine are printed too: the raw ones as this process made them, kivfinder's
// as the engine logged them.
//
//   drivelisting_bench [items, default 100000]
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "FileProviderExtensionToTarnel.h"
#include "TarnelToFileProviderExtension.h"
#include "platform/fileprovider/control.h"
#include "platform/fileprovider/finder/finderdriver.h"
#include "shared/IPC/ipctransport.h"
#include "testing/e2e/enginestacktestsupport.h"
#include "testing/thriftjson/inprocessserver.h"

namespace {

namespace fs = std::filesystem;
namespace fp = kiv::platform::fileprovider;
using kiv::e2e::test::EngineStack;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kPageSize = 200;
constexpr std::int64_t kRootInode = 2;
constexpr const char* kFolder = "Big";
constexpr int kRounds = 3;

// The extension's callback server as a queue of the engine's enumeration answers.
class Answers : public kiv::TarnelToFileProviderExtensionNull {
 public:
  void reportFolderEnumerationResponse(const kiv::EnumerationResponse& response) override {
    push(Answer{response, false});
  }
  void reportFolderEnumerationError(const kiv::EnumerationRequest&,
                                    const kiv::EnumerationError::type) override {
    push(Answer{{}, true});
  }

  struct Answer {
    kiv::EnumerationResponse response;
    bool refused = false;
  };
  std::optional<Answer> next(std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!arrived_.wait_for(lock, timeout, [&] { return !answers_.empty(); })) {
      return std::nullopt;
    }
    Answer answer = std::move(answers_.front());
    answers_.pop_front();
    return answer;
  }

 private:
  void push(Answer answer) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      answers_.push_back(std::move(answer));
    }
    arrived_.notify_one();
  }

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Answer> answers_;
};

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "drivelisting_bench: %s\n", why.c_str());
  std::exit(1);
}

// The extension's side of the engine, made of nothing but the generated client and server.
class RawExtension {
 public:
  explicit RawExtension(const fs::path& container)
      : answers_(std::make_shared<Answers>()),
        server_(std::make_shared<kiv::TarnelToFileProviderExtensionProcessor>(answers_),
                container / ".Kiv_TarnelToFpe"),
        channel_(kiv::ipc::createClient((container / ".Kiv_FpeToTarnel").string(), 3000,
                                        kiv::ipc::kEngineReadLimits)),
        client_(channel_.protocol) {
    channel_.transport->open();
    kiv::FpeReadyParams ready;
    ready.identifier = "drivelisting-bench";
    client_.fpeReady(ready);
  }
  ~RawExtension() { channel_.transport->close(); }

  // The folder's items, page by page; the number of enumeration calls made goes to `calls`.
  std::vector<kiv::TarnelToFpeNodeMetadata> list(std::int64_t folder, int& calls) {
    const std::string enumerator = "raw-" + std::to_string(++listings_);
    client_.registerEnumerator(enumerator, folder);
    std::vector<kiv::TarnelToFpeNodeMetadata> items;
    // The engine takes a large folder in from the sync application on its first listing, which
    // takes minutes for a hundred thousand items.
    const auto deadline = Clock::now() + std::chrono::minutes(30);
    for (std::int64_t page = 0; Clock::now() < deadline;) {
      kiv::EnumerationRequest request;
      request.folderInodeId = folder;
      request.pageMarker = page;
      request.suggestedPageSize = kPageSize;
      request.enumeratorIdentifier = enumerator;
      client_.enumerateFolderItemsAsync(request);
      ++calls;
      const auto answer = answers_->next(std::chrono::minutes(15));
      if (!answer || answer->refused) {
        fail(answer ? "the engine refused a page" : "the engine did not answer a page");
      }
      const auto& got = answer->response.items;
      items.insert(items.end(), got.begin(), got.end());
      if (answer->response.finished) {
        client_.unregisterEnumerator(enumerator, folder);
        return items;
      }
      if (static_cast<std::int64_t>(got.size()) == kPageSize) {
        ++page;
        continue;
      }
      // The engine is still fetching the folder's children: from the start again, as the
      // extension does.
      items.clear();
      page = 0;
    }
    fail("the folder was never listed whole");
  }

 private:
  std::shared_ptr<Answers> answers_;
  kiv::thriftjson::InProcessServer server_;
  kiv::ipc::ClientChannel channel_;
  kiv::FileProviderExtensionToTarnelClient client_;
  int listings_ = 0;
};

// The engine's log lines of the folder enumerations it was asked for, once what it has logged
// so far is in its files.
std::size_t engineEnumerations(const EngineStack& stack) {
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return stack.engineLogCount("[enumerateFolderItemsAsync]");
}

template <class F>
double seconds(F&& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t items = argc > 1 ? static_cast<std::size_t>(std::atoll(argv[1])) : 100000;
  EngineStack stack;
  fs::create_directories(stack.cloud() / kFolder);
  for (std::size_t i = 0; i < items; ++i) {
    std::ofstream(stack.cloud() / kFolder / ("file" + std::to_string(i) + ".txt")) << i;
  }
  if (!stack.startDaemon()) {
    fail("kivfpd did not start");
  }
  stack.startSync();
  if (!stack.domain() || !stack.sync().running()) {
    fail("the engine did not come up");
  }

  double raw = 1e9;
  int rawCalls = 0;
  {
    RawExtension extension(stack.folders().container());
    int calls = 0;
    std::optional<std::int64_t> folder;
    for (const auto& item : extension.list(kRootInode, calls)) {
      if (item.tarnelNodeMetadata.name == kFolder) {
        folder = item.tarnelNodeMetadata.inodeId;
      }
    }
    if (!folder) {
      fail(std::string("the root holds no ") + kFolder);
    }
    if (extension.list(*folder, calls).size() != items) {
      fail("the raw listing is short");
    }
    for (int round = 0; round < kRounds; ++round) {
      rawCalls = 0;
      std::size_t listed = 0;
      raw = std::min(raw, seconds([&] { listed = extension.list(*folder, rawCalls).size(); }));
      if (listed != items) {
        fail("the raw listing is short");
      }
    }
  }

  // The file manager's road: the engine's application registers the real module, kivfpd starts
  // it in kivfpext on the first listing.
  fp::control::registerProvider(EngineStack::kOwner, kiv::test::buildDirectory() / "kivfileprovider.appex");
  const fp::finder::FinderDriver finder(stack.domain()->identifier);
  fp::finder::FinderDriver::Listing listing;
  const auto deadline = Clock::now() + std::chrono::minutes(5);
  while (listing.count != items && Clock::now() < deadline) {
    try {
      listing = finder.ls(kFolder);
    } catch (const fp::finder::FinderError&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  if (listing.count != items) {
    fail("kivfinder listed " + std::to_string(listing.count) + " items of " + std::to_string(items));
  }
  // kivfpd brings the working set in beside the first listings: the timed ones come after it.
  for (int round = 0; round < 2; ++round) {
    listing = finder.ls(kFolder);
  }
  double managed = 1e9;
  const std::size_t enumerationsBefore = engineEnumerations(stack);
  for (int round = 0; round < kRounds; ++round) {
    managed = std::min(managed, seconds([&] { listing = finder.ls(kFolder); }));
    if (listing.count != items) {
      fail("kivfinder's listing is short");
    }
  }
  const double managedCalls = static_cast<double>(engineEnumerations(stack) - enumerationsBefore) / kRounds;

  const double ratio = managed / raw;
  std::printf(
      "%zu items in one folder, pages of %lld, best of %d: raw Thrift pages %.1f ms (%d engine calls), "
      "kivfinder ls through kivfpd, kivfpext and the engine %.1f ms (%zu pages, %.0f engine calls); ratio "
      "%.2f "
      "(target <= 2: %s)\n",
      items, static_cast<long long>(kPageSize), kRounds, raw * 1e3, rawCalls, managed * 1e3,
      listing.pages.size(), managedCalls, ratio, ratio <= 2.0 ? "met" : "NOT met");
  return 0;
}
