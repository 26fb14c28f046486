/*
 * Drives the engine through two runs on one HOME to show that names its peers cannot read, or that
 * are too long, are refused without harm. The first run offers such names through the extension's
 * calls and checks after each group that the engine still answers and that no unexpected event
 * reached the sync application. Between the runs a row with an unreadable name is written straight
 * into the engine's database, and the second run has to drop it at its start. The steps share the
 * inode of the seeded file, a baseline count of events and the id of the planted row, so they
 * depend on their order.
 */
#include "testing/e2e/namesroad.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testing/e2e/childprocess.h"
#include "testing/e2e/road.h"
#include "testing/e2e/workspace.h"
#include "testing/thriftjson/codec.h"

namespace kiv::e2e {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The one file seeded in the cloud. Until the folder with the long name is made, the cloud is
// expected to hold this name and nothing else.
constexpr const char* kReadme = "readme.txt";
// Latin-1 for "café.txt": a name that is not UTF-8.
const std::string kLatin1Name("caf\xe9.txt");
// The inode of the item that the earlier engine's stored event is about.
constexpr std::int64_t kStoredEventInode = 9000;

// A string argument with bytes that JSON text cannot carry.
json bytesOf(const std::string& text) {
  return {{"base64", thriftjson::toBase64(text)}};
}

// Tells whether a line of kiv-syncpeer reports a call coming in from the engine. A line without
// one of the fields gets "" for it and does not match, so lines of other kinds can be passed in.
bool isEvent(const json& line, const std::string& method) {
  return line.value("event", "") == "in" && line.value("service", "") == "TarnelToSync" &&
         line.value("method", "") == method;
}

class NamesRoad : public Road {
 public:
  using Road::Road;

  int run() {
    return Road::run("main job, names road: names the peers cannot read, given to the engine fpetarnel",
                     "names road");
  }

 private:
  // The && chain ends the road at the first step that fails. The order carries state: listRoot
  // finds the inode that renames and lookups use, the refusals set the event count that
  // stillServes compares with, and the engine has to have quit before storeUnreadableEvent writes
  // to its database and before databaseClean reads it.
  bool travel() override {
    writeWhole(work_.cloud() / kReadme, "Welcome to Kiv Drive.\n");
    return step("kivfpd started", [&] { return startDaemon(); }) &&
           step("engine started", [&] { return startEngine(); }) &&
           step("extension connected", [&] { return connectExtension(); }) &&
           step("listed the root", [&] { return listRoot(); }) &&
           step("names that are not UTF-8 refused", [&] { return refuseNamesThatAreNotText(); }) &&
           step("the engine still serves", [&] { return stillServes(); }) &&
           step("a name of 256 code points refused, of 255 taken", [&] { return refuseLongNames(); }) &&
           step("the engine still serves", [&] { return stillServes(); }) &&
           step("quit", [&] { return quit(); }) &&
           step("an event with such a name stored by an earlier engine",
                [&] { return storeUnreadableEvent(); }) &&
           step("engine restarted", [&] { return startEngine(); }) &&
           step("extension connected again", [&] { return connectExtension(); }) &&
           step("listed the root again", [&] { return listRoot(); }) &&
           step("the stored event dropped, not sent", [&] { return storedEventDropped(); }) &&
           step("the engine still serves", [&] { return stillServes(); }) &&
           step("quit again", [&] { return quit(); }) &&
           step("database integrity, the event gone", [&] { return databaseClean(); });
  }

  // --- Start and stop ---

  fs::path logStem(const std::string& program) {
    // Counts up at each call, whatever the program, so the second run does not write over the logs
    // of the first: kiv-syncpeer-1, kiv-fpepeer-2 and kiv-syncpeer-ctl-3, then 4, 5 and 6.
    return work_.logs() / (program + "-" + std::to_string(++runs_));
  }

  // kiv-syncpeer starts the engine; the engine's tarnelReady is its word that it serves.
  std::string startEngine() {
    stop(fpeProcess_.get());
    fpeProcess_.reset();
    startSyncPeer(logStem("kiv-syncpeer"));
    const auto ready = syncProcess_->waitForFields(
        {{"event", "in"}, {"service", "TarnelToSync"}, {"method", "tarnelReady"}}, kStepTimeout);
    if (!ready) {
      fail("the engine never sent tarnelReady" + tailOf(syncProcess_->errorPath()) +
           tailOf(syncProcess_->outputPath()) + newestLogTail(work_.engineLogs()));
    }
    // The pid appears in messages and decides nothing, so a missing line gives 0 instead of a
    // failure.
    const auto engine = syncProcess_->waitForFields({{"event", "engine"}}, kStepTimeout);
    enginePid_ = engine ? engine->value("pid", 0) : 0;
    return "engine " + std::to_string(enginePid_) + " sent tarnelReady";
  }

  std::string connectExtension() {
    startExtension(logStem("kiv-fpepeer"), "names-extension");
    return "fpeReady answered, blocked processes pushed";
  }

  std::string quit() {
    quitSyncApplication(logStem("kiv-syncpeer-ctl"));
    return "the engine exited with status 0";
  }

  // --- The extension's calls ---

  std::string listRoot() {
    // Cleared first, so that the listing after the restart has to find the file anew and cannot
    // pass on the inode of the first run. The enumeration's name carries runs_, which makes it
    // names-root-2 in the first run and names-root-5 in the second.
    readme_ = 0;
    for (const auto& item : enumerate(kRoot, "names-root-" + std::to_string(runs_))) {
      const json& metadata = item.at("tarnelNodeMetadata");
      if (metadata.value("name", "") == kReadme) {
        readme_ = metadata.value("inodeId", std::int64_t{0});
      }
    }
    if (readme_ <= 0) {
      fail(std::string("the root has no ") + kReadme);
    }
    return std::string(kReadme) + " is inode " + std::to_string(readme_);
  }

  // Each way in for a name from the extension: a new file or folder, a rename (with the old name
  // the engine would report back), a lookup.
  std::string refuseNamesThatAreNotText() {
    const fs::path staged = staging() / "staged-latin1";
    writeWhole(staged, "bytes\n");
    json file = rootFileMetadata(0, "names-latin1-file", "", 6, staged);
    // Set after the call because the helper was given an empty name as a placeholder; the object
    // from bytesOf then replaces it. The size of 6 passed above is that of "bytes\n".
    file["name"] = bytesOf(kLatin1Name);
    json folder = {{"inodeId", 0},
                   {"systemId", "names-latin1-folder"},
                   {"type", "FOLDER"},
                   {"name", bytesOf(kLatin1Name)},
                   {"parentId", kRoot}};
    // The two renames separate the fields: here the new name is unreadable and the old one good,
    // in the next the new name is good and the old one unreadable. Both have to be refused.
    const json rename = {{"inodeId", readme_}, {"name", bytesOf(kLatin1Name)}, {"oldName", kReadme}};
    const json renameFromLatin1 = {
        {"inodeId", readme_}, {"name", "read me.txt"}, {"oldName", bytesOf(kLatin1Name)}};
    const struct {
      const char* what;
      const char* method;
      json args;
    } calls[] = {
        {"a new file", "itemCreated", {{"fpeNodeMetadata", file}}},
        {"a new folder", "itemCreated", {{"fpeNodeMetadata", folder}}},
        {"a rename", "itemModified", {{"fpeNodeMetadata", rename}}},
        {"the old name of a rename", "itemModified", {{"fpeNodeMetadata", renameFromLatin1}}},
        {"a lookup", "getItemByParentAndName", {{"parentInodeId", kRoot}, {"name", bytesOf(kLatin1Name)}}},
    };
    // Counted before the calls, so stillServes can show that none of the refused ones led to an
    // event for the sync application.
    eventsBefore_ = eventsReceived();
    for (const auto& call : calls) {
      const json error = refused(call.method, call.args);
      if (error.value("errorCode", "") != "ITEM_NAME_NOT_VALID") {
        fail(std::string(call.what) + " was refused with " + error.dump());
      }
    }
    // A refused creation must not use up the staged file, which still holds the user's only copy
    // of the contents.
    if (!fs::exists(staged)) {
      fail("the staged contents of the refused file are gone");
    }
    std::vector<std::string> cloud;
    for (const auto& entry : fs::directory_iterator(work_.cloud())) {
      cloud.push_back(entry.path().filename().string());
    }
    // One entry is expected, so the unspecified order of directory_iterator does not matter. If a
    // refused name did get through, the message has to print it, and dump would throw on bytes
    // that are not UTF-8; hence the handler that replaces them.
    if (cloud != std::vector<std::string>{kReadme}) {
      fail("the cloud holds " + json(cloud).dump(-1, ' ', false, json::error_handler_t::replace));
    }
    return std::to_string(std::size(calls)) + " calls answered ITEM_NAME_NOT_VALID, the cloud unchanged";
  }

  // Names are counted in code points, as the sync side counts them.
  std::string refuseLongNames() {
    const fs::path staged = staging() / "staged-long";
    writeWhole(staged, "long\n");
    std::string accents;
    for (int i = 0; i < 256; ++i) {
      accents += "\xc3\xa9";  // one code point, two bytes
    }
    // Each name is exactly one over the limit: 252 letters and ".txt" make 256, and the accents
    // make 256 code points in 512 bytes.
    const struct {
      const char* what;
      const char* method;
      json args;
    } calls[] = {
        {"a file of 256 letters",
         "itemCreated",
         {{"fpeNodeMetadata",
           rootFileMetadata(0, "names-long-1", std::string(252, 'x') + ".txt", 5, staged)}}},
        {"a file of 256 accents",
         "itemCreated",
         {{"fpeNodeMetadata", rootFileMetadata(0, "names-long-2", accents, 5, staged)}}},
        {"a folder of 256 letters",
         "itemCreated",
         {{"fpeNodeMetadata",
           {{"inodeId", 0},
            {"systemId", "names-long-3"},
            {"type", "FOLDER"},
            {"name", std::string(256, 'y')},
            {"parentId", kRoot}}}}},
        {"a rename to 256 letters",
         "itemModified",
         {{"fpeNodeMetadata",
           {{"inodeId", readme_}, {"name", std::string(256, 'z')}, {"oldName", kReadme}}}}},
    };
    for (const auto& call : calls) {
      const json error = refused(call.method, call.args);
      if (error.value("errorCode", "") != "ITEM_NAME_NOT_VALID") {
        fail(std::string(call.what) + " was refused with " + error.dump());
      }
    }
    if (!fs::exists(staged)) {
      fail("the staged contents of the refused files are gone");
    }
    // A folder: the stand-in writes a file's contents through a temporary file whose name is
    // longer than the file's.
    const std::string longest(255, 'w');
    // The other side of the limit: 255 ASCII letters are 255 code points and also 255 bytes, the
    // longest name that common Linux file systems take, so the folder can really be made in
    // cloud/.
    const json created = call("itemCreated", {{"fpeNodeMetadata",
                                               {{"inodeId", 0},
                                                {"systemId", "names-long-4"},
                                                {"type", "FOLDER"},
                                                {"name", longest},
                                                {"parentId", kRoot}}}});
    // A creation that worked answers with a positive number. An error reply has no "success", so
    // the default of 0 sends it to the failure as well.
    if (created.value("success", std::int64_t{0}) <= 0) {
      fail("a folder of 255 letters: itemCreated answered " + created.dump());
    }
    // Polled, because the answer to itemCreated does not mean that the sync application has made
    // the folder yet.
    if (!eventually([&] { return fs::is_directory(work_.cloud() / longest); })) {
      fail("the folder of 255 letters never reached cloud/" + tailOf(syncProcess_->outputPath()));
    }
    // Taken anew once the folder is in cloud/, so that events sent for it by now belong to the
    // baseline and are not held against the refusals.
    eventsBefore_ = eventsReceived();
    return std::to_string(std::size(calls)) +
           " calls answered ITEM_NAME_NOT_VALID; a folder of 255 letters created in cloud/";
  }

  std::size_t eventsReceived() const {
    const auto lines = transcript();
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [](const json& line) { return isEvent(line, "newEvent"); }));
  }

  // Both channels still up: the extension's calls are answered, and the sync application read
  // everything the engine sent it.
  std::string stillServes() {
    const json item = call("getItem", {{"itemInodeId", readme_}});
    // The default of "" stands in when any part of the path is missing, so an error reply fails
    // here with its text instead of throwing.
    if (item.value(json::json_pointer("/success/tarnelNodeMetadata/name"), "") != kReadme) {
      fail("getItem answered " + item.dump());
    }
    // Finding no engine-exit line is the good case, so a healthy engine costs one poll interval
    // here. The wait gives an exit that has just happened time to be reported.
    if (!syncProcess_->running() || syncProcess_->waitForFields({{"event", "engine-exit"}}, kPollInterval)) {
      fail("the engine ended" + tailOf(syncProcess_->outputPath()) + newestLogTail(work_.engineLogs()));
    }
    for (const auto& line : transcript()) {
      if (line.value("event", "") == "error") {
        fail("kiv-syncpeer gave up a call of the engine: " + line.dump());
      }
    }
    // Equality with the baseline is asked for, so a step that rightly causes events has to set
    // eventsBefore_ again before stillServes runs.
    if (eventsReceived() != eventsBefore_) {
      fail("the sync application received " + std::to_string(eventsReceived() - eventsBefore_) +
           " events since the refusals");
    }
    return "getItem answered, engine " + std::to_string(enginePid_) + " runs, kiv-syncpeer read every call";
  }

  // --- An event that an earlier engine stored ---

  // The row an earlier engine would have left for the creation of "café.txt" in Latin-1, never
  // confirmed by the sync application; it takes the next event id.
  std::string storeUnreadableEvent() {
    // Opened for writing between the two runs, when the engine has quit and does not hold the
    // counter in memory.
    const auto db = openDatabase(work_.database(), SQLITE_OPEN_READWRITE);
    sqlite3_stmt* next = nullptr;
    sqlite3_prepare_v2(db.get(), "SELECT value FROM counters WHERE key='nextFileLevelEventId'", -1, &next,
                       nullptr);
    // A failed prepare leaves the statement null, which is tested before it is stepped; finalizing
    // a null statement does nothing. The value has to be read before the finalize further down,
    // since the column belongs to the statement.
    if (next == nullptr || sqlite3_step(next) != SQLITE_ROW) {
      sqlite3_finalize(next);
      fail(std::string("no next event id: ") + sqlite3_errmsg(db.get()));
    }
    storedEventId_ = sqlite3_column_int64(next, 0);
    sqlite3_finalize(next);
    sqlite3_stmt* insert = nullptr;
    // The old side is empty and zero and the new side is filled, which gives the row the form of a
    // creation. The name and path are bound as text with their byte lengths, so SQLite stores the
    // Latin-1 byte unchanged.
    sqlite3_prepare_v2(
        db.get(),
        "INSERT INTO fles (eventId, oldName, oldVPath, oldType, oldId, oldParentId, oldSize, "
        "oldCreatedTimestamp, oldModifiedTimestamp, oldIsLocked, oldAncestorIds, newName, "
        "newVPath, newType, newId, newParentId, newSize, newCreatedTimestamp, "
        "newModifiedTimestamp, newIsLocked, newAncestorIds, processName) VALUES "
        "(?1, '', '', 0, 0, 0, 0, 0, 0, 0, '', ?2, ?3, 0, ?4, 2, 6, 1700000000, 1700000000, 0, "
        "'', NULL)",
        -1, &insert, nullptr);
    // A named local, because SQLITE_STATIC makes SQLite keep the pointer without copying: the
    // bytes have to live until the statement has been stepped.
    const std::string vpath = "/" + kLatin1Name;
    sqlite3_bind_int64(insert, 1, storedEventId_);
    sqlite3_bind_text(insert, 2, kLatin1Name.data(), static_cast<int>(kLatin1Name.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, vpath.data(), static_cast<int>(vpath.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert, 4, kStoredEventInode);
    const int inserted = insert != nullptr ? sqlite3_step(insert) : SQLITE_ERROR;
    sqlite3_finalize(insert);
    // The counter moves on after the insert, so the engine does not give the same id to an event
    // of its own. With a counter of 7 the row gets id 7 and the counter becomes 8.
    if (inserted != SQLITE_DONE ||
        sqlite3_exec(db.get(), "UPDATE counters SET value=value+1 WHERE key='nextFileLevelEventId'", nullptr,
                     nullptr, nullptr) != SQLITE_OK) {
      fail(std::string("cannot store the event: ") + sqlite3_errmsg(db.get()));
    }
    return "event " + std::to_string(storedEventId_) + " in fles";
  }

  std::string storedEventDropped() {
    // The space at the end closes the number: without it, a search for event 1 would also be met
    // by a line about event 12.
    const std::string dropped = "Dropping stored FLE " + std::to_string(storedEventId_) + " ";
    const auto log = engineLog();
    if (std::none_of(log.begin(), log.end(),
                     [&](const std::string& line) { return line.find(dropped) != std::string::npos; })) {
      fail("the engine's log has no \"" + dropped + "\"" + newestLogTail(work_.engineLogs()));
    }
    // The log line alone would not show that the event stayed inside the engine, so the calls that
    // kiv-syncpeer received are searched for its id too.
    for (const auto& line : transcript()) {
      if (isEvent(line, "newEvent") &&
          line["args"]["event"].value("eventId", std::int64_t{-1}) == storedEventId_) {
        fail("kiv-syncpeer received the event: " + line.dump());
      }
    }
    // The restarted engine may have sent other events at its start; they become the baseline for
    // the stillServes that follows.
    eventsBefore_ = eventsReceived();
    return "a warning in the engine's log; kiv-syncpeer never received it";
  }

  std::string databaseClean() {
    const auto db = openDatabase(work_.database(), SQLITE_OPEN_READONLY);
    requireIntegrity(db.get());
    sqlite3_stmt* count = nullptr;
    sqlite3_prepare_v2(db.get(), "SELECT COUNT(*) FROM fles WHERE eventId=?1", -1, &count, nullptr);
    sqlite3_bind_int64(count, 1, storedEventId_);
    // Gone means that the query ran and counted zero. A failed prepare or step counts as not gone,
    // so a database that cannot be read does not pass.
    const bool gone =
        count != nullptr && sqlite3_step(count) == SQLITE_ROW && sqlite3_column_int64(count, 0) == 0;
    sqlite3_finalize(count);
    if (!gone) {
      fail("event " + std::to_string(storedEventId_) + " is still stored");
    }
    return "PRAGMA integrity_check = ok, event " + std::to_string(storedEventId_) + " deleted";
  }

  int runs_ = 0;
  std::int64_t enginePid_ = 0;
  std::int64_t readme_ = 0;
  // The number of newEvent calls that the sync application is expected to have received when
  // stillServes next runs.
  std::size_t eventsBefore_ = 0;
  std::int64_t storedEventId_ = 0;
};

}  // namespace

int runNamesRoad(const MainJobOptions& options, std::ostream& out) {
  // The road is constructed inside the callable, so its constructor runs under the guard as well
  // as the steps.
  return runGuarded(out, [&] { return NamesRoad(options, out).run(); });
}

}  // namespace kiv::e2e
