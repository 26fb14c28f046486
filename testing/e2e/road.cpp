#include "testing/e2e/road.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <thread>

#include "platform/fileprovider/control.h"

namespace kiv::e2e {

namespace fs = std::filesystem;
namespace fpctl = platform::fileprovider::control;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Sets an environment variable for the job and every child it starts.
static void setEnv(const char* name, const fs::path& value) {
  // The last argument replaces a value that is already set, so the user's real HOME cannot leak
  // into the run. Only processes started after this call inherit the value.
  if (::setenv(name, value.c_str(), 1) != 0) {
    throw std::runtime_error(std::string("cannot set ") + name);
  }
}

// Throws and never returns, which is why callers use what they have just checked without another
// branch.
void fail(const std::string& why) {
  throw StepFailure(why);
}

// The condition is tried before the clock is looked at, so it runs at least once even with a zero
// timeout. The sleep is not cut to the time left: with a 100 ms timeout and a 30 ms interval the
// last try comes at about 120 ms.
bool eventually(const std::function<bool()>& condition, milliseconds timeout, milliseconds interval) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (condition()) {
      return true;
    }
    if (Clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(interval);
  }
}

std::string joined(const std::set<std::string>& names) {
  std::string text;
  for (const auto& name : names) {
    text += (text.empty() ? "" : ", ") + name;
  }
  return text;
}

// Compares in blocks of 1 MiB and returns the offset of the first block that differs, not of the
// exact byte: files that first differ at byte 1,500,000 give 1,048,576. Equal files give nullopt.
std::optional<std::uint64_t> firstDifference(const fs::path& a, const fs::path& b) {
  std::ifstream left(a, std::ios::binary);
  std::ifstream right(b, std::ios::binary);
  std::vector<char> x(1 << 20), y(1 << 20);
  for (std::uint64_t at = 0;; at += x.size()) {
    left.read(x.data(), static_cast<std::streamsize>(x.size()));
    right.read(y.data(), static_cast<std::streamsize>(y.size()));
    // The lengths are compared first because a short read leaves older bytes in the rest of the
    // buffer, and only the bytes just read may be compared.
    if (left.gcount() != right.gcount() || !std::equal(x.begin(), x.begin() + left.gcount(), y.begin())) {
      return at;
    }
    // Both reads came back empty at the same offset, so the files ended together. A short but
    // equal last block goes round once more and ends here.
    if (left.gcount() == 0) {
      return std::nullopt;
    }
  }
}

std::unique_ptr<sqlite3, int (*)(sqlite3*)> openDatabase(const fs::path& path, int flags) {
  sqlite3* db = nullptr;
  const int opened = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  // The handle is owned before the result is checked, because SQLite usually hands one out even
  // when opening fails and it must still be closed. For the same reason the message comes from the
  // result code and does not need the handle.
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> holder(db, sqlite3_close);
  if (opened != SQLITE_OK) {
    fail(std::string("cannot open the database: ") + sqlite3_errstr(opened));
  }
  return holder;
}

// SQLite answers a sound database with the single row "ok" and a damaged one with rows describing
// the problems. The rows are joined into one string, so anything besides that one row fails the
// comparison and ends up in the message.
void requireIntegrity(sqlite3* db) {
  std::string integrity;
  char* error = nullptr;
  const auto collect = [](void* out, int, char** values, char**) {
    *static_cast<std::string*>(out) += values[0] ? values[0] : "";
    // Zero tells sqlite3_exec to go on to the next row; another value would abort the query.
    return 0;
  };
  if (sqlite3_exec(db, "PRAGMA integrity_check", collect, &integrity, &error) != SQLITE_OK) {
    // The message is copied before it is freed, and freed before fail throws, since nothing after
    // the throw would run.
    const std::string why = error ? error : "?";
    sqlite3_free(error);
    fail("integrity check failed: " + why);
  }
  if (integrity != "ok") {
    fail("integrity check: " + integrity);
  }
}

// Catches what is thrown outside Road::run's own handling, such as while a road is being
// constructed, and gives it the same exit status as a failed road.
int runGuarded(std::ostream& out, const std::function<int()>& road) {
  try {
    return road();
  } catch (const std::exception& e) {
    out << "FAIL setting up: " << e.what() << "\n" << std::flush;
    return 1;
  }
}

// The engine's first refusal to write for want of free disk space, from its logs; "" when it made
// none. A road that fails after one failed for the machine's disk, not for the engine.
static std::string diskRefusal(const fs::path& logs) {
  // With the error code a missing log folder yields an empty iteration instead of an exception, so
  // a run that failed before the engine logged anything still gets its summary.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(logs, ec)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      if (line.find("absolute minimum disk space to leave") != std::string::npos) {
        return line;
      }
    }
  }
  return {};
}

// Exceptions from the preparation, or from travel() outside a step, end up as a setup failure
// here, so the peers are stopped and the summary is printed on those paths too.
int Road::run(const std::string& title, const std::string& name) {
  const auto started = Clock::now();
  out_ << title << "\n"
       << "          in " << work_.root().string() << "\n"
       << std::flush;
  bool passed = true;
  try {
    findPrograms();
    prepareEnvironment();
    passed = travel();
  } catch (const std::exception& e) {
    out_ << "FAIL setting up: " << e.what() << "\n";
    passed = false;
  }
  // The processes must be down before the logs are searched and the workspace is removed; a live
  // one could still be writing there.
  stopPeers();
  afterPeers();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  out_ << name << (passed ? ": " : " FAILED: ") << passed_ << " of " << steps_ << " steps passed in "
       << std::fixed << std::setprecision(1) << seconds << " s\n";
  if (!passed) {
    if (const std::string refusal = diskRefusal(work_.engineLogs()); !refusal.empty()) {
      out_ << "          the disk was too full for the engine, which refused to write: " << refusal << "\n";
    }
  }
  if (!passed || options_.keep) {
    out_ << "          kept " << work_.root().string() << " (HOME: " << work_.home().string() << ")\n"
         << "          logs: " << work_.logs().string()
         << "/*.{out,err}, engine: " << work_.engineLogs().string() << "\n";
  } else {
    // A removal that fails is ignored and does not change the result of a road that passed.
    std::error_code ec;
    fs::remove_all(work_.root(), ec);
  }
  out_ << std::flush;
  return passed ? 0 : 1;
}

// The text returned by the body is printed after the step's name, and an exception makes the step
// fail. The step is counted before it runs, so when a road stops at its third step the summary
// says "2 of 3". Returning false lets callers chain steps with && and skip those that depend on a
// failed one.
bool Road::step(const std::string& what, const std::function<std::string()>& body) {
  ++steps_;
  const auto started = Clock::now();
  try {
    const std::string seen = body();
    const auto ms = std::chrono::duration_cast<milliseconds>(Clock::now() - started).count();
    out_ << "  ok  " << what << (seen.empty() ? "" : ": " + seen) << " (" << ms << " ms)\n" << std::flush;
    ++passed_;
    return true;
  } catch (const std::exception& e) {
    out_ << "FAIL " << what << ": " << e.what() << "\n" << std::flush;
    return false;
  }
}

void Road::findPrograms() {
  const auto find = [&](const char* folder, const char* name) {
    const fs::path path = options_.buildDir / folder / name;
    // Checked for execute permission before anything starts, so an unbuilt program is reported by
    // its path and not as a peer that never answers.
    if (::access(path.c_str(), X_OK) != 0) {
      throw std::runtime_error(path.string() + " is missing; build the tree first");
    }
    return path;
  };
  kivfpd_ = find("platform", "kivfpd");
  engine_ = find("tarnel", "fpetarnel");
  syncPeer_ = find("testing", "kiv-syncpeer");
  fpePeer_ = find("testing", "kiv-fpepeer");
}

// Every program of the run sees the workspace's folders as the user's.
void Road::prepareEnvironment() {
  setEnv("HOME", work_.home());
  setEnv("KIV_PLATFORM_ROOT", work_.platformRoot());
  setEnv("XDG_RUNTIME_DIR", work_.runtime());
  setEnv("KIV_GROUP_CONTAINER", work_.container());
  fpctl::registerProvider(kEngineApplication);
}

std::string Road::startDaemon() {
  kivfpdProcess_ =
      std::make_unique<ChildProcess>(kivfpd_, std::vector<std::string>{}, work_.logs() / "kivfpd", false);
  // The wait also ends when the daemon dies, so an early crash is reported at once instead of
  // after the full timeout. The second test of running() tells the two outcomes apart.
  if (!eventually([&] { return !kivfpdProcess_->running() || fpctl::daemonAnswers(); }) ||
      !kivfpdProcess_->running()) {
    fail("kivfpd does not answer" + tailOf(kivfpdProcess_->errorPath()));
  }
  return "serving " + fpctl::socketPath().string();
}

void Road::startSyncPeer(const fs::path& logStem) {
  const std::vector<std::string> engineArgs{"--product-name", kProduct,  "--user-name", "mainjob",
                                            "--database-id",  "mainjob", "--log-level", "debug"};
  // The stand-in keeps its cloud in <root>/cloud, its index and control socket beside it. It serves
  // the shell's service as the sync application does: the extension sends its downloads and the
  // global progress there, and tries to connect again at every report while nobody listens.
  const fs::path shellAnswers = work_.root() / "shell-answers.json";
  // A file that is already there is kept, so a later start in the same workspace serves the same
  // answers.
  if (!fs::exists(shellAnswers)) {
    std::ofstream(shellAnswers) << "[]";
  }
  std::vector<std::string> args{
      "cloud",   "--product", kProduct,         "--cloud",         work_.root().string(), "--user",
      "mainjob", "--engine",  engine_.string(), "--shell-answers", shellAnswers.string()};
  // Options before the "--" are for kiv-syncpeer itself and those after it are for the engine, so
  // the road's extra options have to be inserted here.
  args.insert(args.end(), syncPeerOptions_.begin(), syncPeerOptions_.end());
  args.push_back("--");
  args.insert(args.end(), engineArgs.begin(), engineArgs.end());
  syncProcess_ = std::make_unique<ChildProcess>(syncPeer_, args, logStem, true);
}

// The order matters: the engine's readiness is read from kivfpd's list of domains, and the
// extension asks kivfpd for the temporary folder of the domain the engine registered. The first
// failure skips the rest.
bool Road::startStandIns(const std::string& extensionIdentifier) {
  return step("kivfpd started", [&] { return startDaemon(); }) &&
         step("engine started", [&] { return startEngineUntilServing(work_.logs() / "kiv-syncpeer"); }) &&
         step("extension connected", [&] {
           startExtension(work_.logs() / "kiv-fpepeer", extensionIdentifier);
           return "staging in " + staging().string();
         });
}

std::string Road::startEngineUntilServing(const fs::path& logStem) {
  startSyncPeer(logStem);
  // The drive starts the extension's server and registers the domain once the sync application
  // is ready: both together are the engine's word that it serves.
  const fs::path socket = work_.container() / (std::string(".") + kProduct + "_FpeToTarnel");
  std::optional<fpctl::DomainState> domain;
  const auto ready = [&] {
    // The socket is tested first, so kivfpd is asked for its domains only once the socket exists.
    // The matching domain is stored as a side effect for the code after the wait.
    if (!fs::exists(socket)) {
      return false;
    }
    for (const auto& state : fpctl::domains()) {
      if (state.owner == kEngineApplication) {
        domain = state;
        return true;
      }
    }
    return false;
  };
  // This branch is for an engine that still runs but did not become ready in time; the message
  // names which of the two signs is missing. An engine that exited ends the wait early and is
  // handled below, where no domain was stored.
  if (!eventually([&] { return !syncProcess_->running() || ready(); }) && syncProcess_->running()) {
    fail((fs::exists(socket) ? "kivfpd has no domain of the engine"
                             : "no extension socket at " + socket.string()) +
         tailOf(syncProcess_->errorPath()) + tailOf(syncProcess_->outputPath()) +
         newestLogTail(work_.engineLogs()));
  }
  if (!domain) {
    // The process has already ended, so the exit event is looked for without waiting. A status of
    // -1 in the message means that the event carried none.
    const auto exit = syncProcess_->waitForFields({{"event", "engine-exit"}}, milliseconds(0));
    fail("the engine ended before it was ready" +
         (exit ? ", with status " + std::to_string(exit->value("status", -1)) : std::string()) +
         tailOf(syncProcess_->errorPath()) + newestLogTail(work_.engineLogs()));
  }
  return "domain " + domain->domain.identifier + " at " + domain->folder.string();
}

void Road::startExtension(const fs::path& logStem, const std::string& identifier) {
  fpeProcess_ = std::make_unique<ChildProcess>(
      fpePeer_, std::vector<std::string>{"--product", kProduct, "--stdin-control"}, logStem, true);
  // The peer must be listening before fpeReady is sent, because the engine answers that
  // announcement with a call of its own to this service.
  if (!fpeProcess_->waitForFields({{"event", "listening"}, {"service", "TarnelToFileProviderExtension"}},
                                  kStepTimeout)) {
    fail("kiv-fpepeer does not listen" + tailOf(fpeProcess_->errorPath()));
  }
  staging_ = domainTemporaryFolder();
  call("fpeReady", {{"readyParams", {{"identifier", identifier}, {"tempStorageDir", staging_}}}});
  // The engine answers an announced extension with the processes it may not serve.
  received("setFPEBlockedProcesses");
}

// Uses the first domain owned by the engine. A domain that yields no folder and the lack of any
// such domain fail with different messages.
fs::path Road::domainTemporaryFolder() {
  for (const auto& state : fpctl::domains()) {
    if (state.owner != kEngineApplication) {
      continue;
    }
    const auto manager = platform::fileprovider::Manager::forDomain(state.domain);
    std::optional<platform::fileprovider::Error> error;
    const auto folder = manager ? manager->temporaryDirectoryURL(error) : std::nullopt;
    if (!folder) {
      fail("kivfpd gives no temporary folder of the domain" + (error ? ": " + error->description : ""));
    }
    return *folder;
  }
  fail("kivfpd has no domain of the engine");
}

// Accepts null and processes that have already ended, so it can be called whatever was started.
// The child gets ten seconds to end by itself before it is killed.
void Road::stop(ChildProcess* child) {
  if (child != nullptr && child->running()) {
    child->signal(SIGTERM);
    if (!child->wait(milliseconds(10000))) {
      child->signal(SIGKILL);
    }
  }
}

void Road::stopPeers() {
  // The extension and the sync peer go before kivfpd, so the daemon is still there while its
  // clients shut down.
  for (auto* child : {fpeProcess_.get(), syncProcess_.get(), kivfpdProcess_.get()}) {
    stop(child);
  }
}

// Requires success. A message of another type than "reply" fails, and so does a reply whose result
// holds an error, such as {"type":"reply","result":{"error":...}}. A reply without a result is a
// success and gives an empty object.
json Road::call(const std::string& method, const json& args) {
  const json reply = answerTo(method, args);
  if (reply.value("type", "") != "reply" || (reply.contains("result") && reply["result"].contains("error"))) {
    fail(method + " failed: " + reply.dump());
  }
  return reply.value("result", json::object());
}

// The counterpart of call: only a proper reply with an error in its result counts as a refusal. A
// message of another type fails here as well, so a broken exchange cannot pass for an expected
// refusal.
json Road::refused(const std::string& method, const json& args) {
  const json reply = answerTo(method, args);
  if (reply.value("type", "") != "reply" || !reply.contains("result") || !reply["result"].contains("error")) {
    fail(method + " was not refused: " + reply.dump());
  }
  return reply["result"]["error"];
}

// Waits for a call in the other direction, from the engine to the extension, and returns the
// arguments it came with.
json Road::received(const std::string& method, const json& args, milliseconds timeout) {
  const auto call = fpeProcess_->waitForFields(
      {{"event", "in"}, {"service", "TarnelToFileProviderExtension"}, {"method", method}, {"args", args}},
      timeout);
  if (!call) {
    fail("the engine never called " + method);
  }
  return (*call)["args"];
}

std::optional<json> Road::awaitEither(const std::string& method, const std::string& other,
                                      milliseconds timeout) {
  return fpeProcess_->waitForAnyFields(
      {{{"event", "in"}, {"method", method}}, {{"event", "in"}, {"method", other}}}, timeout);
}

json Road::rootFileMetadata(std::int64_t inode, const std::string& systemId, const std::string& name,
                            std::size_t size, const fs::path& contentPath) {
  // Whole seconds since the epoch, used for both times, so the file appears as created and never
  // modified since.
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return {{"inodeId", inode},
          {"systemId", systemId},
          {"type", "FILE"},
          {"name", name},
          {"parentId", kRoot},
          {"createdAtTimestamp", now},
          {"modifiedAtTimestamp", now},
          {"size", size},
          {"contentPath", contentPath}};
}

// Asks for the folder page by page until a response says it is finished. With 250 children, pages
// 0 and 1 bring 100 items each and page 2 brings 50 with the finished flag. Each answer has its
// own timeout; the overall deadline is looked at only before starting over.
std::vector<json> Road::enumerate(std::int64_t folder, const std::string& enumerator) {
  call("registerEnumerator", {{"enumeratorIdentifier", enumerator}, {"itemInodeId", folder}});
  constexpr std::int64_t kPageSize = 100;
  std::vector<json> items;
  const auto deadline = Clock::now() + kStepTimeout;
  for (std::int64_t page = 0;;) {
    call("enumerateFolderItemsAsync", {{"enumerationRequest",
                                        {{"folderInodeId", folder},
                                         {"pageMarker", page},
                                         {"suggestedPageSize", kPageSize},
                                         {"enumeratorIdentifier", enumerator}}}});
    const auto answer =
        awaitEither("reportFolderEnumerationResponse", "reportFolderEnumerationError", kStepTimeout);
    if (!answer) {
      fail("folder " + std::to_string(folder) + " was never enumerated");
    }
    if ((*answer)["method"] == "reportFolderEnumerationError") {
      fail("enumeration refused: " + (*answer)["args"].dump());
    }
    const json& response = (*answer)["args"]["enumerationResponse"];
    for (const auto& item : response["items"]) {
      items.push_back(item);
    }
    if (response.value("finished", false)) {
      return items;
    }
    // A full page that is not the last means more items follow under the next marker. A shorter
    // page without the finished flag means the listing is still incomplete.
    if (static_cast<std::int64_t>(response["items"].size()) == kPageSize) {
      ++page;
      continue;
    }
    // The children are still coming: enumerate again from the start, as the extension does when
    // its enumerator is signalled.
    if (Clock::now() >= deadline) {
      fail("the folder's children never all arrived (" + std::to_string(items.size()) + " so far)");
    }
    // Starting over repeats the items already seen, so they are dropped first; otherwise they
    // would be in the result twice.
    items.clear();
    page = 0;
    std::this_thread::sleep_for(kPollInterval);
  }
}

// The call only starts the fetch; its outcome arrives later as a separate report. Either report is
// returned, so a caller that expects the fetch to fail can inspect the error, while fetch accepts
// only completion.
json Road::fetchAnswer(std::int64_t inode, milliseconds timeout) {
  call("fetchItemContentsAsync", {{"inodeId", inode}});
  const auto answer = awaitEither("reportFetchItemContentsComplete", "reportFetchItemContentsError", timeout);
  if (!answer) {
    fail("the fetch was never answered" + tailOf(syncProcess_->outputPath()));
  }
  return *answer;
}

json Road::fetch(std::int64_t inode, milliseconds timeout) {
  const json answer = fetchAnswer(inode, timeout);
  if (answer["method"] == "reportFetchItemContentsError") {
    fail("the fetch failed: " + answer["args"].dump());
  }
  return answer["args"];
}

// Sends one JSON object per line; dump() without an indent puts no line break in it. The reply is
// matched by service and method, without a request number, so two calls of the same method should
// not be outstanding together.
json Road::answerTo(const std::string& method, const json& args) {
  fpeProcess_->writeLine(json{{"call", method}, {"args", args}}.dump());
  const auto reply = fpeProcess_->waitForFields(
      {{"event", "in"}, {"service", "FileProviderExtensionToTarnel"}, {"method", method}}, kStepTimeout);
  if (!reply) {
    fail(method + " got no answer" + tailOf(fpeProcess_->errorPath()));
  }
  return *reply;
}

std::vector<std::string> Road::engineLog() const {
  std::vector<std::pair<fs::file_time_type, fs::path>> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(work_.engineLogs(), ec)) {
    if (entry.is_regular_file()) {
      files.emplace_back(entry.last_write_time(), entry.path());
    }
  }
  // Pairs sort by modification time and then by path, so the lines run from the file written
  // longest ago to the newest, with a fixed order for equal times.
  std::sort(files.begin(), files.end());
  std::vector<std::string> lines;
  for (const auto& file : files) {
    std::ifstream in(file.second);
    for (std::string line; std::getline(in, line);) {
      lines.push_back(std::move(line));
    }
  }
  return lines;
}

std::vector<json> Road::transcript() const {
  std::vector<json> lines;
  std::ifstream in(syncProcess_->outputPath());
  for (std::string line; std::getline(in, line);) {
    // Parsing without exceptions lets plain text appear among the JSON events. Such a line is kept
    // in its place as {"text": line}, so every entry is an object that can be searched by field.
    json parsed = json::parse(line, nullptr, false);
    lines.push_back(parsed.is_discarded() ? json{{"text", line}} : std::move(parsed));
  }
  return lines;
}

json Road::control(const std::string& command, const fs::path& logStem,
                   const std::vector<std::string>& operands, std::chrono::milliseconds timeout) {
  std::vector<std::string> args{"ctl", "--cloud", work_.root().string(), command};
  args.insert(args.end(), operands.begin(), operands.end());
  ChildProcess ctl(syncPeer_, args, logStem, false);
  const auto status = ctl.wait(timeout);
  // The status is optional, and an empty one also compares unequal to 0, so a ctl that did not end
  // in time fails here just like one that ended with an error.
  if (status != 0) {
    fail("kiv-syncpeer ctl " + command + " ended with " + (status ? std::to_string(*status) : "no status") +
         tailOf(ctl.errorPath()) + tailOf(ctl.outputPath()));
  }
  // The command's answer is the line that has an "ok" field; a command that printed none gives an
  // empty object.
  const auto answer = ctl.waitFor([](const json& line) { return line.contains("ok"); }, milliseconds(0));
  return answer ? *answer : json::object();
}

// Passes the method and its serialized arguments as operands of the "call" command. Unlike call,
// it returns the whole reply and does not look for an error in the result, so that check is left
// to the caller.
json Road::syncCall(const std::string& method, const json& args, const fs::path& ctlLogStem) {
  const json answer = control("call", ctlLogStem, {method, args.dump()});
  const json reply = answer.value("reply", json());
  if (!reply.is_object() || reply.value("type", "") != "reply") {
    fail(method + " was not answered: " + answer.dump());
  }
  return reply;
}

void Road::quitSyncApplication(const fs::path& ctlLogStem) {
  control("quit", ctlLogStem);
  // The ctl command ending well does not show that the application is gone, so its process is
  // waited for as well. Once this returns, nothing of it is running and a new engine can be
  // started on the same workspace.
  const auto status = syncProcess_->wait(kStepTimeout);
  if (!status) {
    fail("the engine and kiv-syncpeer still run" + tailOf(syncProcess_->errorPath()));
  }
  if (*status != 0) {
    fail("the engine exited with status " + std::to_string(*status) + tailOf(syncProcess_->errorPath()));
  }
}

}  // namespace kiv::e2e
