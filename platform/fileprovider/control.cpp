/*
 * Turns test controls into blocking requests to the daemon, and its JSON replies into plain
 * structs. The "ctl." operations go through run(), which sends one request over client::call and
 * makes an error reply an exception, so the functions built on it handle only success.
 * daemonAnswers() calls the client itself, because there an error is the answer. Registering a
 * provider goes straight to the store and sends no request. No state is kept here between calls.
 */
#include "platform/fileprovider/control.h"

#include "platform/fileprovider/client.h"
#include "platform/fileprovider/protocol.h"
#include "platform/fileprovider/store.h"

namespace fs = std::filesystem;

namespace kiv::platform::fileprovider::control {

namespace {

using wire::Json;

// An error reply becomes a ControlError naming the operation, the text, the domain and the code.
// With no daemon at the socket the client reports Cocoa 4099, so that case throws here too and the
// text ends in "4099)". The result may be JSON null for a control that has nothing to return.
Json run(const std::string& op, Json args = Json::object()) {
  const client::Reply reply = client::call(wire::request(op, std::move(args)));
  if (reply.error) {
    throw ControlError("kivfpd " + op + ": " + reply.error->description + " (" + reply.error->domain + " " +
                       std::to_string(reply.error->code) + ")");
  }
  return reply.result;
}

}  // namespace

std::string callerApplication() {
  return wire::callerApplication();
}

void registerProvider(const std::string& application, const fs::path& extension) {
  store::registerProvider(application, extension);
}

void unregisterProvider(const std::string& application) {
  store::unregisterProvider(application);
}

fs::path socketPath() {
  return wire::socketPath();
}

bool daemonAnswers() {
  // An error of either kind means no: nobody at the socket, or a daemon that hung up before
  // answering.
  return !client::call(wire::request("ping")).error;
}

void inject(const Injection& injection) {
  Json args{{"operation", injection.operation},
            {"domain", injection.domain},
            {"delayMs", injection.delay.count()},
            {"neverAnswer", injection.neverAnswer},
            {"times", injection.times}};
  // Without an error the key is left out, not sent as null.
  if (injection.error) {
    args["error"] = wire::toJson(*injection.error);
  }
  run("ctl.inject", std::move(args));
}

void clearInjections() {
  run("ctl.clearInjections");
}

void dropHeldCalls() {
  run("ctl.dropHeld");
}

std::vector<RecordedCall> recordedCalls() {
  std::vector<RecordedCall> calls;
  // A null result iterates as empty, so it gives an empty list. In value() the default also fixes
  // the type read, hence uint64_t{0}: a plain 0 would read an int. A missing key takes the
  // default, but one of the wrong type throws a JSON exception, not a ControlError.
  for (const auto& entry : run("ctl.records")) {
    calls.push_back(RecordedCall{
        entry.value("operation", std::string()), entry.value("application", std::string()),
        entry.value("domain", std::string()), entry.value("argument", std::string()),
        entry.value("options", std::uint64_t{0}), entry.value("argumentBytes", std::uint64_t{0})});
  }
  return calls;
}

void clearRecordedCalls() {
  run("ctl.clearRecords");
}

std::vector<std::string> signalledContainers(const std::string& domain) {
  std::vector<std::string> containers;
  // Filters the whole record on this side, so clearRecordedCalls() empties this list too. A
  // container signalled twice is listed twice.
  for (const auto& call : recordedCalls()) {
    if (call.operation == "signalEnumerator" && call.domain == domain) {
      containers.push_back(call.argument);
    }
  }
  return containers;
}

void setItem(const std::string& domain, const ItemState& item) {
  Json json{{"identifier", item.identifier},     {"path", item.path.string()},
            {"materialized", item.materialized}, {"dirty", item.dirty},
            {"pending", item.pending},           {"folder", item.folder}};
  // Tests whether content is set, not whether it is empty: "" is still sent.
  if (item.content) {
    json["content"] = *item.content;
  }
  run("ctl.setItem", Json{{"domainId", domain}, {"item", json}});
}

void removeItem(const std::string& domain, const std::string& identifier) {
  run("ctl.removeItem", Json{{"domainId", domain}, {"identifier", identifier}});
}

std::vector<ItemState> items(const std::string& domain) {
  std::vector<ItemState> result;
  for (const auto& entry : run("ctl.items", Json{{"domainId", domain}})) {
    ItemState item;
    item.identifier = entry.value("identifier", std::string());
    item.path = entry.value("path", std::string());
    // Absent flags read as ItemState's own defaults, so materialized falls back to true and the
    // others to false.
    item.materialized = entry.value("materialized", true);
    item.dirty = entry.value("dirty", false);
    item.pending = entry.value("pending", false);
    item.folder = entry.value("folder", false);
    // Keeps an item without content (nullopt) apart from one whose content is "".
    if (entry.contains("content")) {
      item.content = entry["content"].get<std::string>();
    }
    result.push_back(std::move(item));
  }
  return result;
}

void setUserEnabled(const std::string& domain, bool enabled) {
  run("ctl.setUserEnabled", Json{{"domainId", domain}, {"enabled", enabled}});
}

void setFetchAnswer(FetchAnswer answer, const std::optional<Error>& error) {
  Json args{{"answer", answer == FetchAnswer::Materialize ? "materialize"
                       : answer == FetchAnswer::Never     ? "never"
                                                          : "fail"}};
  // The error counts only for Fail and is ignored otherwise. Fail without one sends Cocoa
  // kNoSuchFile with an empty text.
  if (answer == FetchAnswer::Fail) {
    args["error"] = wire::toJson(error.value_or(wire::makeError(kCocoaErrorDomain, code::kNoSuchFile, "")));
  }
  run("ctl.setFetchAnswer", std::move(args));
}

std::vector<DomainState> domains() {
  std::vector<DomainState> result;
  for (const auto& entry : run("ctl.domains")) {
    DomainState state;
    // at() throws when an entry has no domain, while the fields below fall back to empty or 0.
    state.domain = wire::domainFromJson(entry.at("domain"));
    state.owner = entry.value("owner", std::string());
    state.folder = entry.value("folder", std::string());
    state.disconnectReason = entry.value("disconnectReason", std::string());
    state.disconnectOptions = entry.value("disconnectOptions", 0u);
    result.push_back(std::move(state));
  }
  return result;
}

wire::Json mountCosts(bool restart) {
  return run("ctl.mountCosts", Json{{"restart", restart}});
}

}  // namespace kiv::platform::fileprovider::control
