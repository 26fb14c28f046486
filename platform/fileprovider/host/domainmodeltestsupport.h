// The fixture of the domain model's tests (domainmodel_test.cpp, localedits_test.cpp): a model of
// one domain over a real item table in a temporary folder and the fake extension, with the tasks it
// schedules and the lines it logs kept for the test, and a table use that can be made to fail.
#pragma once

#include <sys/xattr.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fileprovider/host/domainmodel.h"
#include "platform/fileprovider/host/hosttestsupport.h"
#include "testing/support/testsupport.h"

namespace kiv::test {

using fp::host::DomainModel;

inline constexpr char kRoot[] = "NSFileProviderRootContainerItemIdentifier";

class DomainModelTest : public ::testing::Test {
 protected:
  // Narrower than the daemon's window, so that a test can fill it with few changes.
  static constexpr std::size_t kOperationsOut = 256;

  DomainModelTest() : table_(dir_ / "items.db") {
    std::filesystem::create_directories(folder());
    DomainModel::Setup setup;
    setup.domain = "test";
    setup.folder = folder();
    setup.stagingFolder = dir_ / "tmp";
    setup.maxOperationsOut = kOperationsOut;
    setup.table = [this](const std::function<void(fp::store::ItemTable&)>& use) {
      std::function<void()> entered;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        entered = std::exchange(tableEntered_, nullptr);
      }
      if (entered) {
        entered();
      }
      std::lock_guard<std::mutex> lock(tableMutex_);
      if (++tableUses_ == failingTableUse_) {
        throw std::runtime_error("the disk is full");
      }
      use(table_);
    };
    setup.link = [this]() -> std::shared_ptr<fp::host::ExtensionLink> { return extension_; };
    setup.schedule = [this](std::chrono::milliseconds delay, std::function<void()> task) {
      std::lock_guard<std::mutex> lock(mutex_);
      scheduled_.push_back({delay, std::move(task)});
    };
    setup.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      logLines_.push_back(line);
    };
    model_ = DomainModel::create(std::move(setup));
  }

  std::filesystem::path folder() const { return dir_ / "Drive"; }

  std::optional<fp::Error> sync(const std::string& container = fp::kWorkingSetContainerItemIdentifier) {
    std::promise<std::optional<fp::Error>> answer;
    model_->synchronize(container, [&](std::optional<fp::Error> error) { answer.set_value(error); });
    return waitFor(answer);
  }

  template <class T>
  T waitFor(std::promise<T>& promise) {
    auto future = promise.get_future();
    if (future.wait_for(kiv::test::kWaitTimeout) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      std::abort();
    }
    return future.get();
  }

  // Runs a local edit and waits for its local answer.
  std::optional<fp::Error> edit(const std::function<void(DomainModel::Done)>& start) {
    std::promise<std::optional<fp::Error>> answer;
    start([&](std::optional<fp::Error> error) { answer.set_value(error); });
    return waitFor(answer);
  }

  std::optional<fp::store::ItemRow> rowAt(const std::string& path) {
    std::lock_guard<std::mutex> lock(tableMutex_);
    return table_.byPath(path);
  }
  std::vector<fp::store::ItemRow> rows() {
    std::lock_guard<std::mutex> lock(tableMutex_);
    return table_.all();
  }
  bool idle() {
    std::lock_guard<std::mutex> lock(tableMutex_);
    return !table_.anyPendingAtOrBelow("");
  }
  bool dataless(const std::string& path) {
    char value[8];
    return ::getxattr((folder() / path).c_str(), fp::host::kDatalessAttribute, value, sizeof value) >= 0;
  }
  std::vector<std::chrono::milliseconds> delays() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::chrono::milliseconds> result;
    for (const auto& entry : scheduled_) {
      result.push_back(entry.first);
    }
    return result;
  }
  void fireScheduled() {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& entry : scheduled_) {
        tasks.push_back(std::move(entry.second));
      }
      scheduled_.clear();
    }
    for (auto& task : tasks) {
      task();
    }
  }
  std::vector<std::string> logLines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return logLines_;
  }

  kiv::test::TempDir dir_;
  std::mutex tableMutex_;
  fp::store::ItemTable table_;
  // The model's use of the table that fails (counted from 1 under tableMutex_); 0 for none.
  int tableUses_ = 0;
  int failingTableUse_ = 0;
  std::shared_ptr<FakeExtensionLink> extension_ = std::make_shared<FakeExtensionLink>();
  std::mutex mutex_;
  // Called once as the model next uses the table, before it waits for tableMutex_.
  std::function<void()> tableEntered_;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> scheduled_;
  std::vector<std::string> logLines_;
  std::shared_ptr<DomainModel> model_;
};

}  // namespace kiv::test
