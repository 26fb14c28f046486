// kivfpd's test controls: injections, recorded calls, fetch answers, item set-up.
#include <algorithm>
#include <filesystem>

#include "platform/fileprovider/host/replica.h"
#include "platform/fileprovider/servicestate.h"

namespace fs = std::filesystem;

namespace kiv::platform::fileprovider::daemon {

namespace {

using wire::Json;

// The item path a test names, relative to the domain's folder, without "." or ".." steps.
std::optional<std::string> itemPath(const std::string& text) {
  // Rejects an empty or absolute path, and any path with a step that could leave the domain's
  // folder. "Docs/a.txt" passes, while "/Docs", "a/../b" and "./a" give no value, which the caller
  // turns into a refusal.
  const fs::path path(text);
  if (text.empty() || path.is_absolute()) {
    return std::nullopt;
  }
  // A trailing slash shows up as an empty last part, so "Docs/" is rejected here too.
  for (const auto& part : path) {
    if (part == ".." || part == "." || part.empty()) {
      return std::nullopt;
    }
  }
  // With dot steps already ruled out, this only tidies separators: "a//b" becomes "a/b", so the
  // row and the file on disk share one spelling.
  return path.lexically_normal().string();
}

Json toJson(const store::ItemRow& row) {
  Json json{{"identifier", row.identifier}, {"path", row.path},       {"materialized", row.materialized},
            {"dirty", row.dirty},           {"pending", row.pending}, {"folder", row.folder}};
  // The key is left out when the row holds no content, which lets a test tell "no content known"
  // from an empty string.
  if (row.content) {
    json["content"] = *row.content;
  }
  return json;
}

}  // namespace

// Runs one control operation and returns its reply, or throws through refuse. It takes no lock
// itself although it changes the shared state, so it relies on the caller holding the state's
// mutex. Operations on the whole daemon come first; those on one domain follow, after the check of
// the name and the lookup of the domain.
Json handleControl(ServiceState& s, const std::string& op, const Json& args) {
  if (op == "ctl.inject") {
    Injection injection;
    injection.operation = args.at("operation").get<std::string>();
    injection.domain = args.value("domain", std::string());
    // An injection without an error stays valid: it may only delay the call or leave it
    // unanswered.
    if (args.contains("error")) {
      injection.error = wire::errorFromJson(args["error"]);
    }
    // A negative delay counts as none: -50 becomes 0. The explicit 64-bit zero makes both
    // arguments of std::max the same type.
    injection.delayMs = std::max<std::int64_t>(0, args.value("delayMs", std::int64_t{0}));
    injection.neverAnswer = args.value("neverAnswer", false);
    injection.times = args.value("times", 0u);
    s.injections.push_back(std::move(injection));
    return wire::okReply();
  }
  if (op == "ctl.clearInjections") {
    s.injections.clear();
    return wire::okReply();
  }
  if (op == "ctl.records") {
    Json list = Json::array();
    for (const auto& r : s.records) {
      list.push_back({{"operation", r.operation},
                      {"application", r.application},
                      {"domain", r.domain},
                      {"argument", r.argument},
                      {"argumentBytes", r.argumentBytes},
                      {"options", r.options}});
    }
    return wire::okReply(list);
  }
  if (op == "ctl.clearRecords") {
    s.records.clear();
    return wire::okReply();
  }
  if (op == "ctl.domains") {
    Json list = Json::array();
    for (const auto& r : s.domains) {
      list.push_back({{"domain", wire::toJson(r.domain)},
                      {"owner", r.owner},
                      {"folder", r.folder.string()},
                      {"disconnectReason", r.disconnectReason},
                      {"disconnectOptions", r.disconnectOptions}});
    }
    return wire::okReply(list);
  }
  if (op == "ctl.setFetchAnswer") {
    const std::string answer = args.at("answer").get<std::string>();
    if (answer == "materialize") {
      s.fetchAnswer = FetchAnswer::Materialize;
    } else if (answer == "never") {
      s.fetchAnswer = FetchAnswer::Never;
    } else if (answer == "fail") {
      s.fetchAnswer = FetchAnswer::Fail;
      // Of the three answers, "fail" is the one that must bring an error along.
      s.fetchError = wire::errorFromJson(args.at("error"));
    } else {
      refuse(cocoaError(code::kNoSuchFile, "no fetch answer \"" + answer + "\""));
    }
    return wire::okReply();
  }
  if (op == "ctl.mountCosts") {
    // The callback is optional; without one the reply is an empty object, not an error.
    return wire::okReply(s.mountCosts ? s.mountCosts(args.value("restart", false)) : Json::object());
  }
  if (op == "ctl.dropHeld") {
    // The count must rise before the waiters wake, or a wait that looks at it could find the old
    // value and go back to sleep. A counter also needs no reset between two drops.
    ++s.dropGeneration;
    s.notifyWaiters();
    return wire::okReply();
  }

  // The name is checked before the domain is looked up, so a misspelt operation is reported as
  // such even when the request names no domain or an unknown one.
  if (op != "ctl.setUserEnabled" && op != "ctl.items" && op != "ctl.removeItem" && op != "ctl.setItem") {
    refuse(cocoaError(code::kNoSuchFile, "no control operation \"" + op + "\""));
  }
  store::DomainRecord& record = s.domainOf(args);
  const std::string id = record.domain.identifier;
  if (op == "ctl.setUserEnabled") {
    const bool enabled = args.at("enabled").get<bool>();
    s.update(id, [&](store::DomainRecord& r) { r.domain.userEnabled = enabled; });
    return wire::okReply();
  }
  if (op == "ctl.items") {
    Json list = Json::array();
    for (const auto& row : s.table(id).all()) {
      list.push_back(toJson(row));
    }
    return wire::okReply(list);
  }
  if (op == "ctl.removeItem") {
    s.table(id).remove(args.at("identifier").get<std::string>());
    // Removing a row can make a wait come true, for instance when it was the last pending item
    // below a folder that finder.waitIdle watches.
    s.notifyWaiters();
    return wire::okReply();
  }
  if (op == "ctl.setItem") {
    const Json& item = args.at("item");
    store::ItemRow row;
    row.identifier = item.at("identifier").get<std::string>();
    const auto path = itemPath(item.at("path").get<std::string>());
    if (row.identifier.empty() || !path) {
      refuse(cocoaError(code::kFileWriteInvalidFileName, "an item needs an identifier and a relative path"));
    }
    row.path = *path;
    // An item that says nothing else is a plain file, present on disk, with nothing left to send.
    row.materialized = item.value("materialized", true);
    row.dirty = item.value("dirty", false);
    row.pending = item.value("pending", false);
    row.folder = item.value("folder", false);
    // A folder is created in the replica and any "content" given for it is ignored.
    if (row.folder) {
      host::Replica(s.replicaFolder(record)).makeFolder(row.path);
    } else if (item.contains("content")) {
      row.content = item["content"].get<std::string>();
      // The row keeps the full content even when the file does not: "hello" with "materialized"
      // false stores "hello" in the row and writes an empty file. Without "content", no file is
      // written at all.
      writeItemFile(s.replicaFolder(record), row.path, row.materialized ? *row.content : std::string());
    }
    // The row is stored after the file or folder is made, so a failure there leaves no row behind,
    // and before the waiters wake, so they see the new state.
    s.table(id).put(row);
    s.notifyWaiters();
    return wire::okReply();
  }
  refuse(cocoaError(code::kNoSuchFile, "no control operation \"" + op + "\""));
}

}  // namespace kiv::platform::fileprovider::daemon
