// Measures creations of 4 KiB files through ItemManager (contents staged into the domain's
// temporary folder, itemCreated sent through the engine client, the completion parked, then the
// engine's report completing it) against the same itemCreated calls sent raw with the generated
// client, to the same engine stand-in on the same socket path, in the same run. The files are
// written before each round; rounds alternate and the best of each is compared. The process logs
// to a file at info level, as the extension does. Target: at most 1.5 times the raw calls. A third
// kind of round, the floor, makes the raw calls after the one move of the contents into the
// temporary folder that every creation must make, so the ratio to it shows what the item manager
// adds of its own.
//
//   itemmanager_bench [creations per round, default 10000]
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "FileProviderExt/itemmanagertestsupport.h"
#include "FileProviderExt/itemtestsupport.h"
#include "FileProviderExt/thriftservice.h"
#include "platform/kivlogger/kivlogger.h"
#include "shared/IPC/ipctransport.h"

namespace {

namespace fs = std::filesystem;
using kiv::extension::test::ItemManagerHost;

class Engine : public kiv::FileProviderExtensionToTarnelNull {
 public:
  int64_t itemCreated(const kiv::FpeNodeMetadata&) override { return ++lastInode_; }
  bool getPreference(const std::string&, const bool defaultValue) override { return defaultValue; }

 private:
  int64_t lastInode_ = 100;
};

// One creation through the item manager: the framework's template and contents, the engine's
// report.
struct Creation {
  std::shared_ptr<kp::fileprovider::ItemTemplate> item;
  fs::path contents;
  kiv::TarnelToFpeNodeMetadata report;
};

// Wall-clock and process CPU seconds (every thread, the engine stand-in's too) of one round.
struct Cost {
  double wall = 1e9;
  double cpu = 1e9;
};

double processCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

template <class F>
void keepBest(Cost& best, F&& work) {
  const double cpuBefore = processCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  work();
  best.wall =
      std::min(best.wall, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  best.cpu = std::min(best.cpu, processCpuSeconds() - cpuBefore);
}

void writeFiles(const fs::path& folder, int count, const std::string& bytes) {
  fs::remove_all(folder);
  fs::create_directories(folder);
  for (int i = 0; i < count; ++i) {
    std::ofstream(folder / ("f" + std::to_string(i)), std::ios::binary) << bytes;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int creations = argc > 1 ? std::atoi(argv[1]) : 10000;
  char folderTemplate[] = "/tmp/itemmanagerbench-XXXXXX";
  if (!::mkdtemp(folderTemplate)) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path folder = folderTemplate;
  ::setenv("KIV_GROUP_CONTAINER", folder.c_str(), 1);
  ::setenv("HOME", folder.c_str(), 1);
  const std::string bytes(4096, 'x');
  namespace kl = kiv::platform::kivlogger;
  if (!kl::KivLoggerObjCInit({kl::kKivLogInfo, folder / "Logs", 10})) {
    std::fprintf(stderr, "the log file could not be opened\n");
    return 1;
  }

  Cost bestManaged;
  Cost bestRaw;
  Cost bestFloor;
  {
    auto server = kiv::extension::ThriftService::start(
        "FpeToTarnel", ItemManagerHost::kDisplayName,
        std::make_shared<kiv::FileProviderExtensionToTarnelProcessor>(std::make_shared<Engine>()));
    if (!server) {
      std::fprintf(stderr, "the engine stand-in did not start\n");
      return 1;
    }
    ItemManagerHost host;
    host.connect();
    kiv::ipc::ClientChannel channel =
        kiv::ipc::createClient((folder / (std::string(".") + "Kiv" + "_FpeToTarnel")).string());
    channel.transport->open();
    kiv::FileProviderExtensionToTarnelClient raw(channel.protocol);

    std::vector<kiv::FpeNodeMetadata> rawCalls(static_cast<std::size_t>(creations));
    for (int i = 0; i < creations; ++i) {
      auto& m = rawCalls[static_cast<std::size_t>(i)];
      m.inodeId = -1;
      m.__set_systemId("raw-" + std::to_string(i));
      m.__set_type(::ItemType::FILE);
      m.__set_name("f" + std::to_string(i));
      m.__set_parentId(2);
      m.__set_size(4096);
      m.__set_contentPath((host.staging / ("f" + std::to_string(i))).string());
    }
    int completed = 0;
    const auto completion = [&](kiv::extension::ItemHandle item, kiv::extension::ItemFields, bool,
                                std::optional<kiv::extension::FpeError> error) {
      if (item && !error) {
        ++completed;
      }
    };
    for (int round = 0; round < 5; ++round) {
      keepBest(bestRaw, [&] {
        for (const auto& m : rawCalls) {
          raw.itemCreated(m);
        }
      });
      const auto freshFiles = [&] {
        writeFiles(host.outside, creations, bytes);
        for (const auto& entry : fs::directory_iterator(host.staging)) {
          fs::remove_all(entry.path());
        }
      };
      freshFiles();
      keepBest(bestFloor, [&] {
        int i = 0;
        for (const auto& m : rawCalls) {
          const std::string name = "f" + std::to_string(i++);
          std::error_code ec;
          fs::rename(host.outside / name, host.staging / name, ec);
          raw.itemCreated(m);
        }
      });
      freshFiles();
      // What the framework and the engine hand over is made beforehand, as the raw calls are.
      std::vector<Creation> managedCalls(static_cast<std::size_t>(creations));
      for (int i = 0; i < creations; ++i) {
        auto& c = managedCalls[static_cast<std::size_t>(i)];
        const std::string name = "f" + std::to_string(i);
        const std::string systemId = "tmp-" + std::to_string(i);
        c.item = kiv::extension::test::newItem(systemId, name, "2");
        c.contents = host.outside / name;
        c.report = kiv::extension::test::tarnelRecord(1000 + i, 2, name, ::ItemType::FILE, 4096);
        c.report.__set_systemId(systemId);
      }
      completed = 0;
      keepBest(bestManaged, [&] {
        for (const auto& c : managedCalls) {
          host.items->createItem(c.item, kiv::extension::test::kNewItemFields, c.contents, 0, completion);
          host.items->reportOperationCompleted(c.report, false, ItemManagerHost::kInstanceId);
        }
      });
      if (completed != creations) {
        std::fprintf(stderr, "only %d of %d creations completed\n", completed, creations);
        return 1;
      }
    }
    channel.transport->close();
    server->stop();
  }
  kl::KivLoggerShutdown();
  std::filesystem::remove_all(folder);

  const double ratio = bestManaged.wall / bestRaw.wall;
  std::printf(
      "itemCreated of 4 KiB files, %d per round: raw %.1f us/creation, ItemManager %.1f us/creation, ratio "
      "%.2f (target <= 1.5); process CPU raw %.1f us, ItemManager %.1f us, ratio %.2f\n"
      "floor (raw call after moving the contents) %.1f us/creation, ItemManager to floor %.2f\n",
      creations, bestRaw.wall / creations * 1e6, bestManaged.wall / creations * 1e6, ratio,
      bestRaw.cpu / creations * 1e6, bestManaged.cpu / creations * 1e6, bestManaged.cpu / bestRaw.cpu,
      bestFloor.wall / creations * 1e6, bestManaged.wall / bestFloor.wall);
  return 0;
}
