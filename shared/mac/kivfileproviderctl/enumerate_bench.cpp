// Measures `kivfileproviderctl enumerate --working-set` over a drive of many items: the tool as a
// process (service lookup, the extension's whole enumeration, decoding, the printed document)
// against the enumeration service's pages alone, asked of the same extension from this process in
// the same run. kivfpd, the real extension module in kivfpext and the engine run under the sync
// stand-in over a cloud that holds the items. Rounds of each alternate; min, median and max.
//
//   enumerate_bench [items, default 100000]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/fileprovider/control.h"
#include "platform/fileprovider/finder/finderdriver.h"
#include "platform/foundation/plist.h"
#include "platform/xpc/protocols.h"
#include "shared/mac/enumerationlisting.h"
#include "testing/e2e/enginestacktestsupport.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace fp = kiv::platform::fileprovider;
using kiv::e2e::test::EngineStack;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 3;
constexpr const char* kFolder = "Big";

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "enumerate_bench: %s\n", why.c_str());
  std::exit(1);
}

template <class F>
double seconds(F&& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The enumeration service's endpoint for an item of the domain.
std::string endpointFor(const fs::path& path) {
  std::promise<std::optional<std::string>> answer;
  fp::getServicesForItem(path, [&](const auto& services, const auto&) {
    std::optional<std::string> endpoint;
    for (const auto& service : services.value_or(std::vector<fp::ItemService>{})) {
      if (service.name == kiv::platform::xpc::kMarmoServiceName) {
        endpoint = service.endpoint;
      }
    }
    answer.set_value(endpoint);
  });
  const auto endpoint = answer.get_future().get();
  if (!endpoint) {
    fail("the extension offers no enumeration service");
  }
  return *endpoint;
}

// The items of one service call's listing.
std::uint64_t serviceItems(const std::string& endpoint) {
  const auto parsed = kiv::platform::xpc::Endpoint::fromText(endpoint);
  const auto answer =
      kiv::platform::xpc::MarmoServiceProxy::enumerate(*parsed, fp::kWorkingSetContainerItemIdentifier);
  if (!answer.data) {
    fail("the service failed");
  }
  const auto listing = kiv::marmo::decode(*answer.data);
  return listing ? listing->totalItems : 0;
}

// Runs the tool with its standard output in `output`; its exit status.
int runTool(const fs::path& root, const fs::path& output) {
  const std::string program = kiv::test::builtProgram("kivfileproviderctl").string();
  std::vector<std::string> words{program, "enumerate", "--working-set", root.string()};
  std::vector<char*> argv;
  for (auto& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    fail("cannot start kivfileproviderctl");
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t items = argc > 1 ? static_cast<std::size_t>(std::atoll(argv[1])) : 100000;
  EngineStack stack;
  fs::create_directories(stack.cloud() / kFolder);
  for (std::size_t i = 0; i < items; ++i) {
    std::ofstream(stack.cloud() / kFolder / ("file" + std::to_string(i) + ".txt")) << i;
  }
  kiv::platform::writePlistAtomic(
      stack.folders().container() / "config.plist",
      {{"FpeMarmoServiceEnabledOverride", kiv::platform::Value(std::string("true"))}});
  if (!stack.startDaemon(kiv::test::buildDirectory() / "kivfileprovider.appex")) {
    fail("kivfpd did not start");
  }
  stack.startSync();
  if (!stack.domain() || !stack.sync().running()) {
    fail("the engine did not come up");
  }
  fs::path root;
  for (const auto& state : fp::control::domains()) {
    if (state.domain.identifier == stack.domain()->identifier) {
      root = state.folder;
    }
  }
  // Until the engine has taken the folder in from the sync application, listings are short.
  const fp::finder::FinderDriver finder(stack.domain()->identifier);
  const auto deadline = Clock::now() + std::chrono::minutes(30);
  std::size_t listed = 0;
  while (listed != items && Clock::now() < deadline) {
    try {
      listed = finder.ls(kFolder).count;
    } catch (const fp::finder::FinderError&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  if (listed != items) {
    fail("the folder was never listed whole");
  }

  const std::string endpoint = endpointFor(root);
  std::uint64_t total = serviceItems(endpoint);
  if (total < items) {
    fail("the working set holds " + std::to_string(total) + " of " + std::to_string(items) + " items");
  }
  // The rounds alternate, so that both meet the same load; each round's ratio is its own.
  const kiv::test::TempDir out;
  std::vector<double> service, tool, ratio;
  for (int round = 0; round < kRounds; ++round) {
    service.push_back(seconds([&] { total = serviceItems(endpointFor(root)); }));
    int status = -1;
    tool.push_back(seconds([&] { status = runTool(root, out / "listing.json"); }));
    const auto printed = nlohmann::json::parse(std::ifstream(out / "listing.json"), nullptr, false);
    if (status != 0 || printed.is_discarded() || printed.value("success", false) != true ||
        printed["enumeratedItems"]["totalItems"] != total) {
      fail("the tool's listing is not the service's");
    }
    ratio.push_back(tool.back() / service.back());
  }
  // The spread of the rounds: min / median / max.
  const auto spread = [](std::vector<double> values, double scale, int decimals = 1) {
    std::sort(values.begin(), values.end());
    char text[96];
    std::snprintf(text, sizeof text, "%.*f / %.*f / %.*f", decimals, values.front() * scale, decimals,
                  values[values.size() / 2] * scale, decimals, values.back() * scale);
    return std::string(text);
  };
  const auto rates = [&](const std::vector<double>& times) {
    std::vector<double> perSecond;
    for (const double t : times) {
      perSecond.push_back(static_cast<double>(total) / t);
    }
    return perSecond;
  };
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf(
      "working set of %llu items (a folder of %zu), %d rounds, min / median / max:\n"
      "  the enumeration service's pages: %s ms, %s items/s\n"
      "  kivfileproviderctl enumerate --working-set: %s ms, %s items/s\n"
      "  ratio tool / service: %s\n"
      "  load average %.2f %.2f %.2f\n",
      static_cast<unsigned long long>(total), items, kRounds, spread(service, 1e3).c_str(),
      spread(rates(service), 1, 0).c_str(), spread(tool, 1e3).c_str(), spread(rates(tool), 1, 0).c_str(),
      spread(ratio, 1, 2).c_str(), load[0], load[1], load[2]);
  return 0;
}
