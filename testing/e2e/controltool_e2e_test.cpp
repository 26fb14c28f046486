// kivfileproviderctl enumerate against the real extension module, which kivfpext runs for the
// engine's domain while kivfpd, the engine and the sync stand-in run: what the tool prints is what
// the engine holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/fileprovider/control.h"
#include "platform/fileprovider/fileprovidertestsupport.h"
#include "platform/foundation/plist.h"
#include "testing/e2e/enginestacktestsupport.h"

namespace kiv::e2e {
namespace {

namespace fs = std::filesystem;
namespace fp = kiv::platform::fileprovider;
using nlohmann::json;
using test::EngineStack;

// The names of an enumeration's items over all its pages; checks that the counts add up.
std::set<std::string> namesIn(const json& listing) {
  std::set<std::string> names;
  std::uint64_t items = 0;
  for (const auto& page : listing.value("pages", json::array())) {
    EXPECT_EQ(page.value("itemCount", 0u), page.value("items", json::array()).size());
    for (const auto& item : page.value("items", json::array())) {
      names.insert(item.value("itemName", ""));
      EXPECT_GT(item.value("inodeId", 0u), 0u) << item.dump();
      ++items;
    }
  }
  EXPECT_EQ(listing.value("totalItems", 0u), items);
  EXPECT_EQ(listing.value("totalPages", 0u), listing.value("pages", json::array()).size());
  return names;
}

TEST(ControlToolWithTheEngine, EnumeratesWhatTheEngineHoldsThroughTheRealExtension) {
  EngineStack stack;
  fs::create_directories(stack.cloud() / "Docs");
  std::ofstream(stack.cloud() / "top.txt") << "top";
  std::ofstream(stack.cloud() / "Docs" / "a.txt") << "a";
  std::ofstream(stack.cloud() / "Docs" / "b.txt") << "b";
  kp::writePlistAtomic(stack.folders().container() / "config.plist",
                       {{"FpeMarmoServiceEnabledOverride", kp::Value(std::string("true"))}});
  ASSERT_TRUE(stack.startDaemon(kiv::test::buildDirectory() / "kivfileprovider.appex"));
  ASSERT_NO_FATAL_FAILURE(stack.startSync());
  fs::path root;
  for (const auto& state : fp::control::domains()) {
    if (state.domain.identifier == stack.domain()->identifier) {
      root = state.folder;
    }
  }
  ASSERT_FALSE(root.empty());

  const auto enumerate = [](const std::vector<std::string>& args) {
    const auto ran = kiv::test::runBuiltProgram("kivfileproviderctl", args);
    EXPECT_EQ(ran.status, 0) << ran.err;
    const json printed = json::parse(ran.out, nullptr, false);
    EXPECT_FALSE(printed.is_discarded()) << ran.out;
    return printed;
  };
  // The engine takes the cloud in from the sync application at its own pace.
  json workingSet;
  ASSERT_TRUE(kiv::test::waitUntil(
      [&] {
        workingSet = enumerate({"enumerate", "--working-set", root.string()});
        const auto names = namesIn(workingSet.value("enumeratedItems", json::object()));
        return workingSet.value("success", false) && names.contains("Docs") && names.contains("top.txt");
      },
      EngineStack::kStepTimeout))
      << workingSet.dump();

  // A folder of the drive, by its path: its children.
  json docs;
  ASSERT_TRUE(kiv::test::waitUntil(
      [&] {
        docs = enumerate({"enumerate", "--item", (root / "Docs").string()});
        return docs.value("success", false) &&
               namesIn(docs["enumeratedItems"]) == std::set<std::string>{"a.txt", "b.txt"};
      },
      EngineStack::kStepTimeout))
      << docs.dump();
}

}  // namespace
}  // namespace kiv::e2e
