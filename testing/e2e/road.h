// What the main job's roads share: the workspace and the programs of one run, the steps with their
// readable lines and summary, the start and stop of kivfpd and the stand-ins, and the stand-in
// extension's calls to the engine.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/e2e/childprocess.h"
#include "testing/e2e/mainjob.h"
#include "testing/e2e/workspace.h"

namespace kiv::e2e {

inline constexpr const char* kProduct = "Kiv";
// The engine's domains belong to the application that registers them: the engine's executable.
inline constexpr const char* kEngineApplication = "fpetarnel";
inline constexpr std::chrono::milliseconds kStepTimeout{30000};
inline constexpr std::chrono::milliseconds kPollInterval{10};
inline constexpr std::int64_t kRoot = 2;

// A step that did not go as it should; the text says what was seen instead.
class StepFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& why);

// Polls `condition` until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kStepTimeout,
                std::chrono::milliseconds interval = kPollInterval);

// Compares two files a MiB at a time; the offset of the first MiB that differs, or nullopt.
std::optional<std::uint64_t> firstDifference(const std::filesystem::path& a, const std::filesystem::path& b);

// The names separated by ", ", in order.
std::string joined(const std::set<std::string>& names);

// The database at `path` opened with `flags`; fails the step when it cannot be.
std::unique_ptr<sqlite3, int (*)(sqlite3*)> openDatabase(const std::filesystem::path& path, int flags);
// Fails the step unless PRAGMA integrity_check says ok.
void requireIntegrity(sqlite3* db);

// Runs `road` and returns its status; an exception (a workspace that cannot be made: nothing to
// run or keep) is a failed set-up and status 1.
int runGuarded(std::ostream& out, const std::function<int()>& road);

class Road {
 public:
  Road(const MainJobOptions& options, std::ostream& out) : options_(options), out_(out) {}
  virtual ~Road() = default;
  Road(const Road&) = delete;
  Road& operator=(const Road&) = delete;

  // Prints `title`, runs the steps in a prepared environment, stops the peers and prints the
  // summary under `name`; removes the workspace unless a step failed or options.keep asks to keep
  // it. Returns the exit status: 0 when every step passed.
  int run(const std::string& title, const std::string& name);

 protected:
  // The road's steps; whether all passed.
  virtual bool travel() = 0;
  // Runs once the peers are stopped, whatever the outcome.
  virtual void afterPeers() {}

  // Runs one step and prints its line; the body returns what it saw, or throws StepFailure.
  bool step(const std::string& what, const std::function<std::string()>& body);

  std::string startDaemon();
  // Starts kiv-syncpeer with its cloud in the workspace; it starts the engine.
  void startSyncPeer(const std::filesystem::path& logStem);
  // startSyncPeer, then waits until the engine serves the extension: its socket is there and kivfpd
  // holds its domain. Returns the domain's identifier and folder.
  std::string startEngineUntilServing(const std::filesystem::path& logStem);
  // Starts kiv-fpepeer and announces it to the engine as `identifier` with the domain's temporary
  // folder (staging()), until the engine pushes the blocked processes.
  void startExtension(const std::filesystem::path& logStem, const std::string& identifier);
  // The steps that bring up kivfpd, the engine (through kiv-syncpeer) and kiv-fpepeer announced as
  // `extensionIdentifier`; whether all passed.
  bool startStandIns(const std::string& extensionIdentifier);
  // The folder the framework gives the engine's domain for temporary files, asked as the extension
  // asks for it; fails the step while the engine has no domain.
  std::filesystem::path domainTemporaryFolder();
  // Where the extension stages the contents of created and modified files: the domain's temporary
  // folder, known once the extension started.
  const std::filesystem::path& staging() const { return staging_; }
  // Ends `child` if it still runs: SIGTERM, then SIGKILL when it does not end in time.
  static void stop(ChildProcess* child);
  void stopPeers();

  // A two-way call to the engine; returns its result, or fails with the engine's exception.
  nlohmann::json call(const std::string& method, const nlohmann::json& args);
  // The same call expected to be refused: returns the engine's exception, or fails when the call
  // succeeds.
  nlohmann::json refused(const std::string& method, const nlohmann::json& args);
  // The same call's answer as kiv-fpepeer logged it, whatever it says.
  nlohmann::json answerTo(const std::string& method, const nlohmann::json& args);
  // The next call of the engine to the extension with `method` (and the fields of `args`).
  nlohmann::json received(const std::string& method, const nlohmann::json& args = nlohmann::json::object(),
                          std::chrono::milliseconds timeout = kStepTimeout);
  // The items of a folder as the extension enumerates them under `enumerator`: page after page,
  // and again while the engine says its children are still arriving from the cloud.
  std::vector<nlohmann::json> enumerate(std::int64_t folder, const std::string& enumerator);
  // The metadata the extension reports of a file in the root, created and modified now.
  static nlohmann::json rootFileMetadata(std::int64_t inode, const std::string& systemId,
                                         const std::string& name, std::size_t size,
                                         const std::filesystem::path& contentPath);
  // The extension opens a file: the engine fetches its contents through the sync application and
  // reports the cache file; returns the report's arguments.
  nlohmann::json fetch(std::int64_t inode, std::chrono::milliseconds timeout);
  // The engine's answer to the extension's fetch, complete or failed: the logged call.
  nlohmann::json fetchAnswer(std::int64_t inode, std::chrono::milliseconds timeout);

  // The engine's log lines, every file in the order written.
  std::vector<std::string> engineLog() const;
  // What the running kiv-syncpeer wrote so far, one JSON value a line ({"text": line} for a line
  // that is not JSON).
  std::vector<nlohmann::json> transcript() const;

  // Runs `kiv-syncpeer ctl <command> <operands>` against the workspace's cloud; returns its answer.
  nlohmann::json control(const std::string& command, const std::filesystem::path& logStem,
                         const std::vector<std::string>& operands = {},
                         std::chrono::milliseconds timeout = kStepTimeout);
  // The sync application makes one call of `SyncToTarnel` through kiv-syncpeer's connection;
  // returns the engine's reply ("result" holds "success" or "error").
  nlohmann::json syncCall(const std::string& method, const nlohmann::json& args,
                          const std::filesystem::path& ctlLogStem);
  // The sync application quits; the engine, watching it, ends by itself, and the stand-in ends
  // with the engine's exit status, which must be 0.
  void quitSyncApplication(const std::filesystem::path& ctlLogStem);

  MainJobOptions options_;
  std::ostream& out_;
  // Options of kiv-syncpeer's own, given before the engine's arguments.
  std::vector<std::string> syncPeerOptions_;
  Workspace work_{kProduct};
  std::filesystem::path kivfpd_, engine_, syncPeer_, fpePeer_;
  std::unique_ptr<ChildProcess> kivfpdProcess_, syncProcess_, fpeProcess_;

 private:
  // The next call of the engine to the extension with one of the two methods; nullopt when
  // `timeout` passes first.
  std::optional<nlohmann::json> awaitEither(const std::string& method, const std::string& other,
                                            std::chrono::milliseconds timeout);
  void findPrograms();
  void prepareEnvironment();

  std::filesystem::path staging_;
  int steps_ = 0;
  int passed_ = 0;
};

}  // namespace kiv::e2e
