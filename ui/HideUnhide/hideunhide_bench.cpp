// Measures the hide and unhide window's handling of one large folder: an answer of 10,000 children
// handed to its request (as the request manager does), moved to the main thread, turned into tree
// nodes, merged into the folder and classified by the pass over the whole tree; then the same
// answer again over the loaded children with some of them edited (the merge that keeps the edits),
// and one click on a child. Compared with the raw limit: the same nodes made straight from the
// records and linked to their folder.
//
//   hideunhide_bench [children, default 10000] [rounds, default 7]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/core/application.h"
#include "platform/ui/core/window.h"
#include "ui/HideUnhide/hideunhidemanager.h"

namespace {

using Clock = std::chrono::steady_clock;
using kiv::ItemIdentifier;
using kiv::ItemInfo;
using kiv::ui::CheckboxTriState;
using kiv::ui::FolderTreeModel;
using kiv::ui::HideUnhideManager;
namespace kpui = kiv::platform::ui;

double seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

ItemIdentifier identifier(const std::string& id, bool folder) {
  ItemIdentifier identifier;
  identifier.__set_id(id);
  identifier.__set_itemType(folder ? 1 : 0);
  identifier.__set_fileSystem(1);
  return identifier;
}

// A folder's children as the sync application lists them: one in ten a folder, one in seven
// hidden, one in thirteen marked for offline use.
std::vector<ItemInfo> children(int count, const ItemIdentifier& parent) {
  std::vector<ItemInfo> items;
  items.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const bool folder = i % 10 == 0;
    ItemInfo info;
    info.__set_id(identifier("c" + std::to_string(i), folder));
    info.__set_name((folder ? "Folder " : "report-") + std::to_string(i) + (folder ? "" : ".txt"));
    info.__set_pathIds({parent});
    info.__set_hiddenState(i % 7 == 0 ? 2 : 0);
    info.__set_isMFO(i % 13 == 0);
    items.push_back(std::move(info));
  }
  return items;
}

kiv::ui::AsyncResponse answer(std::vector<ItemInfo> items) {
  kiv::uiipc::FolderChildrenResults r;
  r.__set_code(static_cast<decltype(r.code)>(0));
  r.__set_results(std::move(items));
  r.__set_folderFetchRequired(false);
  return r;
}

void drainMainQueue() {
  auto& loop = kpui::Application::shared().mainLoop();
  loop.perform([&loop] { loop.stop(); });
  loop.run();
}

void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::exit(1);
}

struct Round {
  double firstAnswer = 0;  // answer to a classified tree
  double refetch = 0;      // the same answer merged over edited children
  double click = 0;        // one check box clicked
  double raw = 0;          // the nodes made and linked, nothing else
};

Round runRound(int count) {
  std::vector<std::shared_ptr<kiv::ui::FolderChildrenRequest>> sent;
  HideUnhideManager::Environment e;
  e.isEnabled = [] { return true; };
  e.performRequest = [&](std::shared_ptr<kiv::ui::AsyncRequest> request, double) {
    sent.push_back(std::dynamic_pointer_cast<kiv::ui::FolderChildrenRequest>(request));
    return std::optional<std::int32_t>(static_cast<std::int32_t>(sent.size()));
  };
  e.writeHiddenStates = [](const auto&, const auto&, const auto&) { return true; };
  auto manager = std::make_shared<HideUnhideManager>(e);
  manager->showHideUnhideSettings();
  const ItemIdentifier folderId = identifier("big", true);
  ItemInfo big;
  big.__set_id(folderId);
  big.__set_name("Big");
  big.__set_hiddenState(0);
  sent.at(0)->handleResponse(answer({big}));
  drainMainQueue();
  const FolderTreeModel::Ptr folder = manager->state()->currentFolderTree->children().at(0);
  manager->expandOrCollapse(*folder);
  const std::vector<ItemInfo> items = children(count, folderId);
  const kiv::ui::AsyncResponse response = answer(items);

  Round round;
  auto start = Clock::now();
  sent.at(1)->handleResponse(response);
  drainMainQueue();
  round.firstAnswer = seconds(start);
  if (folder->children().size() != static_cast<std::size_t>(count) || folder->isPending) {
    fail("the folder did not take its children");
  }

  // The user hides one child in five and expands the folder again.
  for (std::size_t i = 0; i < folder->children().size(); i += 5) {
    const auto& child = folder->children()[i];
    child->hiddenState = CheckboxTriState::unchecked;
  }
  manager->state()->traverseTreeAndUpdateState();
  const int hiddenBefore = manager->state()->countItemsBeingHidden;
  manager->expandOrCollapse(*folder);
  manager->expandOrCollapse(*folder);
  start = Clock::now();
  sent.at(2)->handleResponse(response);
  drainMainQueue();
  round.refetch = seconds(start);
  if (manager->state()->countItemsBeingHidden != hiddenBefore || hiddenBefore == 0) {
    fail("the refetch lost the user's edits");
  }

  start = Clock::now();
  manager->toggle(*folder->children().at(1));
  round.click = seconds(start);

  start = Clock::now();
  auto bare = FolderTreeModel::make(folderId, "Big", CheckboxTriState::checked, 1, false);
  std::vector<FolderTreeModel::Ptr> nodes;
  nodes.reserve(items.size());
  for (const ItemInfo& info : items) {
    nodes.push_back(HideUnhideManager::nodeFromItemInfo(info));
  }
  bare->setChildren(std::move(nodes));
  round.raw = seconds(start);
  if (bare->children().size() != items.size()) {
    fail("the raw nodes are missing");
  }
  manager->window()->close();
  return round;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  Round best{std::numeric_limits<double>::max(), std::numeric_limits<double>::max(),
             std::numeric_limits<double>::max(), std::numeric_limits<double>::max()};
  for (int i = 0; i < rounds; ++i) {
    const Round round = runRound(count);
    best.firstAnswer = std::min(best.firstAnswer, round.firstAnswer);
    best.refetch = std::min(best.refetch, round.refetch);
    best.click = std::min(best.click, round.click);
    best.raw = std::min(best.raw, round.raw);
  }
  std::printf("hide and unhide tree, %d children in one folder, best of %d rounds:\n", count, rounds);
  std::printf("  answer merged and classified: %.3f ms (raw nodes: %.3f ms, ratio %.1f)\n",
              best.firstAnswer * 1e3, best.raw * 1e3, best.firstAnswer / best.raw);
  std::printf("  the same answer again over edited children: %.3f ms (ratio %.1f)\n", best.refetch * 1e3,
              best.refetch / best.raw);
  std::printf("  one click (state pushed down and up, tree classified): %.3f ms\n", best.click * 1e3);
  return 0;
}
