// For the menu-bar application's process tests: Kiv_UI run as a child with a test driver socket, in
// the test's temporary HOME.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <thrift/TToString.h>
#include <thrift/server/TThreadedServer.h>

#include "UIToSync.h"
#include "platform/kivlogger/logrecorder.h"
#include "platform/ui/core/application.h"
#include "shared/IPC/ipctransport.h"
#include "testing/support/testsupport.h"
#include "ui/IPC/synctouiprocessor.h"

extern char** environ;

namespace kiv::ui::test {

using LogLines = kiv::platform::kivlogger::LogRecorder;

// Starts `program` (Kiv_UI unless said) with the arguments and this process's environment; the
// driver socket is $KIV_UI_DRIVER, which the test sets. Killed and reaped when still running at
// the end.
class UiProcess {
 public:
  explicit UiProcess(const std::vector<std::string>& args,
                     std::filesystem::path program = kiv::test::builtProgram("Kiv_UI")) {
    std::vector<std::string> all{program.string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start " + program.string());
    }
  }
  ~UiProcess() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  UiProcess(const UiProcess&) = delete;
  UiProcess& operator=(const UiProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The exit status, or 128 + the signal that ended it; nullopt while it still runs after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout = kiv::test::kWaitTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
  }

 private:
  pid_t pid_ = 0;
  std::optional<int> status_;
};

// The sync application's side of the link as far as start-up and prompts need it: a UIToSync
// server on our trusted transport that records uiReady and the prompts' answers, and answers
// processId (or fails it).
class FakeSyncHandler : public kiv::uiipc::UIToSyncNull {
 public:
  void uiReady(const bool abort) override {
    lastAbort = abort;
    ++uiReadyCalls;
  }
  int32_t processId() override {
    ++processIdCalls;
    if (failProcessId) {
      throw std::runtime_error("processId refused by the test");
    }
    return pid;
  }
  void showPromptResponse(const int32_t requestId, const kiv::uiipc::PromptResponse& response) override {
    std::lock_guard<std::mutex> lock(mutex_);
    promptResponses_.emplace_back(requestId, response);
  }
  // The answers received so far, in order.
  std::vector<std::pair<std::int32_t, kiv::uiipc::PromptResponse>> promptResponses() {
    std::lock_guard<std::mutex> lock(mutex_);
    return promptResponses_;
  }
  void sendMetric(const std::string& moduleName, const std::string& metricName,
                  const kiv::uiipc::MetricType::type metricType, const int64_t metricValue,
                  const std::map<std::string, std::string>& keyValuePairs) override {
    std::lock_guard<std::mutex> lock(mutex_);
    metrics_.push_back(
        {moduleName, metricName, static_cast<std::int32_t>(metricType), metricValue, keyValuePairs});
  }
  struct Metric {
    std::string module;
    std::string name;
    std::int32_t type = 0;
    std::int64_t value = 0;
    std::map<std::string, std::string> params;
  };
  std::vector<Metric> metrics() {
    std::lock_guard<std::mutex> lock(mutex_);
    return metrics_;
  }
  // The asynchronous requests: each answers the next id (from 100) and is recorded as
  // "<method> <id>"; the hook of setBeforeAnswer, when set, runs with the method and id before the id goes
  // back (to send the answer first, as the sync application may).
  std::int32_t search(const std::string&, const kiv::ItemIdentifier&, const int32_t) override {
    return issue("search");
  }
  bool searchMore(const int32_t requestId, const int32_t maxResults) override {
    record("searchMore " + std::to_string(requestId) + " " + std::to_string(maxResults));
    return true;
  }
  std::int32_t recents() override { return issue("recents"); }
  std::int32_t getFolderChildren(const kiv::ItemIdentifier& folder) override {
    return issue("getFolderChildren", " " + folder.id);
  }
  std::int32_t sysPath(const kiv::ItemIdentifier&) override { return issue("sysPath"); }
  std::int32_t thumbnail(const kiv::ItemIdentifier&, const int32_t minSize) override {
    return issue("thumbnail", " " + std::to_string(minSize));
  }
  std::int32_t openFiles() override { return issue("openFiles"); }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  void setBeforeAnswer(std::function<void(const std::string& method, std::int32_t id)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    beforeAnswer_ = std::move(hook);
  }

  // The item calls, recorded as "<method> <id>[ \"<name>\"]": the one-way ones, and the hidden
  // states, answered from hiddenStates (failed while failHiddenStates / failWriteHiddenStates).
  void showInWebApp(const kiv::ItemIdentifier& id, const std::string& name) override {
    record("showInWebApp " + id.id + " \"" + name + "\"");
  }
  void copySharedLink(const kiv::ItemIdentifier& id, const std::string& name) override {
    record("copySharedLink " + id.id + " \"" + name + "\"");
  }
  void launchShareDialog(const kiv::ItemIdentifier& id) override { record("launchShareDialog " + id.id); }
  void openAXCenter(const int32_t requestedFrom, const kiv::uiipc::OpenAXCenterContext& context) override {
    record("openAXCenter " + std::to_string(requestedFrom) + " " + apache::thrift::to_string(context));
  }
  void getHiddenStates(std::map<std::string, int32_t>& states,
                       const std::vector<kiv::ItemIdentifier>& itemIds) override {
    record("getHiddenStates " + idList(itemIds));
    if (failHiddenStates) {
      throw std::runtime_error("getHiddenStates refused by the test");
    }
    std::lock_guard<std::mutex> lock(mutex_);
    states = hiddenStates_;
  }
  void writeHiddenStatesSyncNoMetrics(const std::vector<kiv::ItemIdentifier>& itemsToHide,
                                      const std::vector<kiv::ItemIdentifier>& newMixedItems,
                                      const std::vector<kiv::ItemIdentifier>& itemsToUnhide) override {
    record("writeHiddenStatesSyncNoMetrics hide=" + idList(itemsToHide) + " mixed=" + idList(newMixedItems) +
           " unhide=" + idList(itemsToUnhide));
    if (failWriteHiddenStates) {
      throw std::runtime_error("writeHiddenStatesSyncNoMetrics refused by the test");
    }
  }
  static std::string idList(const std::vector<kiv::ItemIdentifier>& ids) {
    std::string out = "[";
    for (const auto& id : ids) {
      out += (out.size() > 1 ? "," : "") + id.id;
    }
    return out + "]";
  }
  void setHiddenStates(std::map<std::string, int32_t> states) {
    std::lock_guard<std::mutex> lock(mutex_);
    hiddenStates_ = std::move(states);
  }
  std::atomic<bool> failHiddenStates{false};
  std::atomic<bool> failWriteHiddenStates{false};

  // The problem items: recorded as "problemItems <includeDependencyFailures> <localOnly>" (0 or 1)
  // and answered with what setProblemItems gave, or failed while failProblemItems is set.
  void problemItems(std::vector<kiv::uiipc::ProblemItem>& items, const bool includeDependencyFailures,
                    const bool localOnly) override {
    record("problemItems " + std::to_string(includeDependencyFailures) + " " + std::to_string(localOnly));
    if (failProblemItems) {
      throw std::runtime_error("problemItems refused by the test");
    }
    std::lock_guard<std::mutex> lock(mutex_);
    items = problemItems_;
  }
  void setProblemItems(std::vector<kiv::uiipc::ProblemItem> items) {
    std::lock_guard<std::mutex> lock(mutex_);
    problemItems_ = std::move(items);
  }
  void retryProblemItems() override { record("retryProblemItems"); }
  // The storage location's requests, as "mountVolumeChanged '<uuid>' <preserve>" (an absent UUID
  // reads as empty).
  void mountVolumeChanged(const std::string& volumeUUID, const bool preserve) override {
    record("mountVolumeChanged '" + volumeUUID + "' " + (preserve ? "true" : "false"));
  }
  std::atomic<bool> failProblemItems{false};

  void getWebappUrl(std::string& url) override {
    ++webappUrlCalls;
    if (failWebappUrl) {
      throw std::runtime_error("getWebappUrl refused by the test");
    }
    std::lock_guard<std::mutex> lock(mutex_);
    url = webappUrl_;
  }
  // The address getWebappUrl answers ("https://app.kiv.test/" unless set).
  void setWebappUrl(std::string url) {
    std::lock_guard<std::mutex> lock(mutex_);
    webappUrl_ = std::move(url);
  }
  void handleOpeningUrlFailure(const kiv::uiipc::OpenUrlActionType::type actionType,
                               const std::string& exceptionMessage) override {
    std::lock_guard<std::mutex> lock(mutex_);
    urlFailures_.emplace_back(static_cast<std::int32_t>(actionType), exceptionMessage);
  }
  std::vector<std::pair<std::int32_t, std::string>> urlFailures() {
    std::lock_guard<std::mutex> lock(mutex_);
    return urlFailures_;
  }
  // The share dialog's reports, each as "<call> <item id> <item type> <file system> <detail...>".
  void reportShareDialogFailure(const kiv::ItemIdentifier& item,
                                const kiv::uiipc::ShareFailureReason::type reason,
                                const std::string& action) override {
    record("reportShareDialogFailure " + describe(item) + " " + std::to_string(reason) + " " + action);
  }
  void emailSharedLink(const kiv::ItemIdentifier& item, const std::string& emailData) override {
    record("emailSharedLink " + describe(item) + " " + emailData);
  }
  // The transfers window's calls: the snapshot and the activity set by the test (a call fails while
  // its fail flag is set); the stops recorded in order.
  void fileTransfers(kiv::uiipc::TransferSnapshot& snapshot) override {
    ++fileTransfersCalls;
    if (failFileTransfers) {
      throw std::runtime_error("fileTransfers refused by the test");
    }
    std::lock_guard<std::mutex> lock(mutex_);
    snapshot = transferSnapshot_;
  }
  void networkActivity(kiv::uiipc::NetworkActivityInfo& activity) override {
    ++networkActivityCalls;
    if (failNetworkActivity) {
      throw std::runtime_error("networkActivity refused by the test");
    }
    std::lock_guard<std::mutex> lock(mutex_);
    activity = networkActivity_;
  }
  void cancelUpload(const int64_t syncEventSeqNo) override {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelledUploads_.push_back(syncEventSeqNo);
  }
  void setTransfers(kiv::uiipc::TransferSnapshot snapshot, kiv::uiipc::NetworkActivityInfo activity = {}) {
    std::lock_guard<std::mutex> lock(mutex_);
    transferSnapshot_ = std::move(snapshot);
    networkActivity_ = std::move(activity);
  }
  std::vector<std::int64_t> cancelledUploads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancelledUploads_;
  }
  std::atomic<int> fileTransfersCalls{0};
  std::atomic<int> networkActivityCalls{0};
  std::atomic<bool> failFileTransfers{false};
  std::atomic<bool> failNetworkActivity{false};
  std::atomic<int> uiReadyCalls{0};
  std::atomic<bool> lastAbort{true};
  std::atomic<int> processIdCalls{0};
  std::atomic<std::int32_t> pid{0};
  std::atomic<bool> failProcessId{false};
  std::atomic<std::int32_t> nextRequestId{100};
  std::atomic<int> webappUrlCalls{0};
  std::atomic<bool> failWebappUrl{false};

 private:
  std::int32_t issue(const std::string& method, const std::string& detail = "") {
    const std::int32_t id = nextRequestId++;
    record(method + " " + std::to_string(id) + detail);
    std::function<void(const std::string&, std::int32_t)> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hook = beforeAnswer_;
    }
    if (hook) {
      hook(method, id);
    }
    return id;
  }
  static std::string describe(const kiv::ItemIdentifier& item) {
    return item.id + " " + std::to_string(item.itemType) + " " + std::to_string(item.fileSystem);
  }
  void record(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(std::move(line));
  }
  std::mutex mutex_;
  std::vector<std::pair<std::int32_t, kiv::uiipc::PromptResponse>> promptResponses_;
  std::string webappUrl_ = "https://app.kiv.test/";  // guarded by mutex_
  std::vector<std::string> requests_;
  std::vector<Metric> metrics_;
  std::function<void(const std::string&, std::int32_t)> beforeAnswer_;
  std::vector<std::pair<std::int32_t, std::string>> urlFailures_;
  std::map<std::string, int32_t> hiddenStates_;
  std::vector<kiv::uiipc::ProblemItem> problemItems_;
  kiv::uiipc::TransferSnapshot transferSnapshot_;
  kiv::uiipc::NetworkActivityInfo networkActivity_;
  std::vector<std::int64_t> cancelledUploads_;
};

class FakeSyncApp {
 public:
  explicit FakeSyncApp(const std::string& path) : handler_(std::make_shared<FakeSyncHandler>()) {
    auto socket = kiv::ipc::createServerTransport(path);
    socket->listen();
    server_ = std::make_shared<apache::thrift::server::TThreadedServer>(
        kiv::ui::makeUIToSyncProcessor(handler_), socket, kiv::ipc::createTransportFactory(),
        kiv::ipc::createProtocolFactory());
    thread_ = std::thread([server = server_] { server->serve(); });
  }
  ~FakeSyncApp() { stop(); }
  FakeSyncApp(const FakeSyncApp&) = delete;
  FakeSyncApp& operator=(const FakeSyncApp&) = delete;

  FakeSyncHandler& handler() { return *handler_; }
  // Ends the server and every connection to it in order.
  void stop() {
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }

 private:
  std::shared_ptr<FakeSyncHandler> handler_;
  std::shared_ptr<apache::thrift::server::TThreadedServer> server_;
  std::thread thread_;
};

// Runs the application in this process on the calling thread: `launched` on the main thread once
// it has launched (modal loops inside it included), then the application terminates.
inline void runApplication(std::function<void()> launched) {
  struct Launch : kiv::platform::ui::ApplicationDelegate {
    std::function<void()> launched;
    void applicationDidFinishLaunching() override {
      launched();
      kiv::platform::ui::Application::shared().terminate();
    }
  };
  auto delegate = std::make_shared<Launch>();
  delegate->launched = std::move(launched);
  kiv::platform::ui::Application::shared().setDelegate(delegate);
  char name[] = "kivui_core_test";
  char* argv[] = {name};
  kiv::platform::ui::Application::shared().run(1, argv);
}

// Runs the main loop (its blocks and timers) until the condition holds or a while has passed.
inline bool runMainUntil(const std::function<bool()>& condition) {
  auto& loop = kiv::platform::ui::Application::shared().mainLoop();
  const auto deadline = std::chrono::steady_clock::now() + kiv::test::kWaitTimeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    loop.addTimer(std::chrono::milliseconds(5), false, [&loop] { loop.stop(); });
    loop.run();
  }
  return true;
}

}  // namespace kiv::ui::test
