// For the item windows' tests: the stand-in sync application on a real socket, a real request
// manager whose time-outs and main-thread work run when the test says, and an ItemLink onto them.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/support/manualmain.h"
#include "ui/IPC/asyncrequestmanager.h"
#include "ui/IPC/kivuitestsupport.h"
#include "ui/Search/itemactions.h"

namespace kiv::ui::test {

class ItemHarness {
 public:
  using Task = std::function<void()>;

  ItemHarness() {
    std::filesystem::create_directories(driveRoot);
    manager->setSyncClient(client);
  }

  kiv::test::ScopedHome home;
  FakeSyncApp sync{(home.home() / ".Kiv_EngineServer").string()};
  std::shared_ptr<UIToSyncConnection> client =
      std::make_shared<UIToSyncConnection>((home.home() / ".Kiv_EngineServer").string());
  std::filesystem::path driveRoot = home.home() / "Kiv";
  std::shared_ptr<AsyncRequestManager> manager =
      std::make_shared<AsyncRequestManager>(AsyncRequestManager::Environment{
          [this](std::chrono::steady_clock::duration delay, Task task) {
            std::lock_guard<std::mutex> lock(mutex_);
            timers_.emplace_back(std::chrono::duration<double>(delay).count(), std::move(task));
          },
          [this](Task task) { onMain(std::move(task)); }});
  bool connected = true;  // false: the link has no client

  ItemLink link() {
    ItemLink l;
    l.client = [this]() { return connected ? client : nullptr; };
    l.performRequest = [this](std::shared_ptr<AsyncRequest> request,
                              double wait) -> std::optional<std::int32_t> {
      if (!connected) {
        return std::nullopt;
      }
      return manager->performRequest(std::move(request), wait);
    };
    l.onMain = [this](Task task) { onMain(std::move(task)); };
    l.driveRoot = [this] { return driveRoot.string(); };
    l.unableToOpen = [this](std::optional<std::int32_t> code) {
      std::lock_guard<std::mutex> lock(mutex_);
      notifications.push_back(code);
    };
    l.after = [this](std::chrono::steady_clock::duration delay, Task task) {
      std::lock_guard<std::mutex> lock(mutex_);
      timers_.emplace_back(std::chrono::duration<double>(delay).count(), std::move(task));
    };
    return l;
  }

  void onMain(Task task) { main_.post(std::move(task)); }
  // Runs the main thread's work until none is left.
  void drainMain() { main_.drain(); }
  // The waits asked for so far, in order.
  std::vector<double> waits() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<double> out;
    for (const auto& timer : timers_) {
      out.push_back(timer.first);
    }
    return out;
  }
  // Fires every timer asked for so far (each once), then the main thread's work.
  void fireTimers() {
    std::vector<std::pair<double, Task>> due;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      due.swap(timers_);
    }
    for (auto& timer : due) {
      timer.second();
    }
    manager->pendingCount();  // time-outs queued on the manager's queue have run
    drainMain();
  }
  // Answers the request kept under `id` as the sync application's handler would.
  bool answer(std::int32_t id, const AsyncResponse& response) {
    return manager->handleResponseWithRequestID(id, response);
  }
  // The id in the stand-in's last record of `method` ("<method> <id> ..."); -1 when none.
  std::int32_t lastRequestId(const std::string& method) {
    const auto requests = sync.handler().requests();
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
      if (it->rfind(method + " ", 0) == 0) {
        return std::stoi(it->substr(method.size() + 1));
      }
    }
    return -1;
  }
  // Waits until the stand-in has handled every call sent so far: one-way calls are not answered,
  // but a connection's calls are handled in order.
  void settle() {
    if (client->isOpen()) {
      client->call([](auto& c) { c.processId(); });
    }
  }
  std::vector<FakeSyncHandler::Metric> metrics() {
    settle();
    return sync.handler().metrics();
  }
  // The stand-in's records of the calls named, in order.
  std::vector<std::string> calls(const std::vector<std::string>& methods) {
    settle();
    std::vector<std::string> out;
    for (const auto& line : sync.handler().requests()) {
      for (const auto& method : methods) {
        if (line.rfind(method + " ", 0) == 0) {
          out.push_back(line);
        }
      }
    }
    return out;
  }
  std::vector<std::optional<std::int32_t>> notifications;  // guarded by mutex_ while threads run

 private:
  std::mutex mutex_;
  std::vector<std::pair<double, Task>> timers_;
  kiv::test::ManualMain main_;
};

inline ItemInfo itemInfo(const std::string& id, std::int32_t type, const std::string& name,
                         std::optional<std::int32_t> hiddenState = std::nullopt,
                         const std::vector<std::string>& pathIds = {}) {
  ItemInfo item;
  ItemIdentifier identifier;
  identifier.__set_id(id);
  identifier.__set_itemType(type);
  identifier.__set_fileSystem(1);
  item.__set_id(identifier);
  item.__set_name(name);
  if (hiddenState) {
    item.__set_hiddenState(*hiddenState);
  }
  if (!pathIds.empty()) {
    std::vector<ItemIdentifier> ids;
    for (const auto& p : pathIds) {
      ItemIdentifier folder;
      folder.__set_id(p);
      folder.__set_itemType(1);
      folder.__set_fileSystem(1);
      ids.push_back(folder);
    }
    item.__set_pathIds(ids);
  }
  return item;
}

}  // namespace kiv::ui::test
