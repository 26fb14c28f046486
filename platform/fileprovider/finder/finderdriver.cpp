/*
 * Turns file manager operations into JSON requests to the daemon and turns its replies into typed
 * results or FinderError. Most methods only build arguments and pass them to call(), which adds
 * the configured domain and unwraps the reply. open() and evict() first run stat(), because their
 * requests need the item's location or identifier instead of the caller's path. The driver changes
 * none of its own state, so each method is complete in itself.
 */
#include "platform/fileprovider/finder/finderdriver.h"

#include "platform/fileprovider/client.h"
#include "platform/fileprovider/host/linkcodec.h"

namespace kiv::platform::fileprovider::finder {

using wire::Json;

// A set domain_ overwrites any "domainId" already in args; an empty one leaves args as the caller
// built them. A reply's error is thrown before its result is looked at, so callers that ignore the
// returned value still learn of a refusal.
Json FinderDriver::call(const char* op, Json args) const {
  if (!domain_.empty()) {
    args["domainId"] = domain_;
  }
  const client::Reply reply = client::call(wire::request(op, std::move(args)));
  if (reply.error) {
    throw FinderError(*reply.error);
  }
  return reply.result;
}

// An engaged pageSize is sent whatever its value, even 0; only nullopt leaves the key out.
FinderDriver::Listing FinderDriver::ls(const std::string& path, std::optional<std::int64_t> pageSize) const {
  Json args{{"path", path}};
  if (pageSize) {
    args["pageSize"] = *pageSize;
  }
  const Json result = call("finder.ls", std::move(args));
  Listing listing;
  try {
    // A page {"count": 2, "next": null} becomes Page{2, nullopt}. The at("next") check also guards
    // page["next"], since a missing key throws there and ends as a malformed listing.
    for (const auto& page : result.at("pages")) {
      listing.pages.push_back(Page{page.at("count").get<std::size_t>(),
                                   page.at("next").is_null()
                                       ? std::nullopt
                                       : std::optional<std::string>(page["next"].get<std::string>())});
    }
    // Taken from the reply, not from entries.size(), as a truncated listing holds fewer entries
    // than the folder.
    listing.count = result.at("count").get<std::size_t>();
    listing.truncated = result.at("truncated").get<bool>();
    for (const auto& entry : result.at("items")) {
      listing.entries.push_back(Entry{entry.at("name").get<std::string>(),
                                      entry.at("identifier").get<std::string>(),
                                      entry.at("folder").get<bool>()});
    }
  } catch (const Json::exception& e) {
    throw FinderError(wire::makeError(kCocoaErrorDomain, code::kFileWriteUnknown,
                                      std::string("malformed listing: ") + e.what()));
  }
  return listing;
}

Json FinderDriver::stat(const std::string& path) const {
  return call("finder.stat", Json{{"path", path}});
}

namespace {

// The returned reference points into object, so the Json must outlive its use; callers keep the
// stat() result in a local.
const std::string& textOf(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) {
    throw FinderError(wire::makeError(kCocoaErrorDomain, code::kFileWriteUnknown,
                                      std::string("malformed item state: no \"") + key + "\""));
  }
  return found->get_ref<const std::string&>();
}

}  // namespace

std::filesystem::path FinderDriver::open(const std::string& path) const {
  const Json item = stat(path);
  const std::filesystem::path location = textOf(item, "location");
  if (item.value("folder", false)) {
    throw FinderError(wire::makeError(kCocoaErrorDomain, code::kFileWriteUnknown, path + " is a folder"));
  }
  // The daemon's coordinated read: the same fetch that a program opening the file starts.
  Json args{{"argument", location.string()}};
  if (!asProcess_.empty()) {
    args["asProcess"] = asProcess_;
  }
  // Sent without call(), so no domainId goes along: the item's location alone names the file.
  const client::Reply reply = client::call(wire::request("coordinateReading", std::move(args)));
  if (reply.error) {
    throw FinderError(*reply.error);
  }
  return location;
}

// The domain comes from the item's state, so the request names one even when domain_ is empty;
// otherwise call() replaces it with domain_.
void FinderDriver::evict(const std::string& path) const {
  const Json item = stat(path);
  call("evictItem", Json{{"domainId", textOf(item, "domain")}, {"argument", textOf(item, "identifier")}});
}

void FinderDriver::mkdir(const std::string& path) const {
  call("finder.mkdir", Json{{"path", path}});
}

void FinderDriver::write(const std::string& path, const std::string& bytes) const {
  // Any bytes: JSON text carries only UTF-8.
  call("finder.write", Json{{"path", path}, {"contentBase64", host::link::base64Encode(bytes)}});
}

void FinderDriver::mv(const std::string& from, const std::string& to) const {
  call("finder.mv", Json{{"path", from}, {"to", to}});
}

void FinderDriver::rm(const std::string& path) const {
  call("finder.rm", Json{{"path", path}});
}

void FinderDriver::action(const std::string& actionIdentifier, const std::vector<std::string>& items) const {
  call("finder.action", Json{{"action", actionIdentifier}, {"items", items}});
}

Json FinderDriver::search(const std::string& query, const std::string& page, std::int64_t perPage) const {
  Json args{{"query", query}, {"page", page}};
  // Zero or a negative number leaves the key out, while an empty page is still sent.
  if (perPage > 0) {
    args["perPage"] = perPage;
  }
  return call("finder.search", std::move(args));
}

Json FinderDriver::thumbnails(const std::vector<std::string>& items) const {
  return call("finder.thumbnails", Json{{"items", items}});
}

Json FinderDriver::openResult(const std::string& identifier) const {
  return call("finder.openResult", Json{{"identifier", identifier}});
}

// Shares its operation with setSuppressed(): without a "suppressed" key the request asks for the
// state. A reply that is not a boolean counts as false.
bool FinderDriver::isSuppressed(const std::string& identifier) const {
  const Json result = call("finder.suppress", Json{{"identifier", identifier}});
  return result.is_boolean() && result.get<bool>();
}

void FinderDriver::setSuppressed(const std::string& identifier, bool suppressed) const {
  call("finder.suppress", Json{{"identifier", identifier}, {"suppressed", suppressed}});
}

std::optional<std::vector<ItemService>> FinderDriver::services(const std::string& path) const {
  const Json result = call("finder.services", Json{{"path", path}});
  // Null means no services are offered, and is kept apart from a list that happens to be empty.
  if (result.is_null()) {
    return std::nullopt;
  }
  try {
    return wire::itemServicesFromJson(result);
  } catch (const std::invalid_argument& e) {
    throw FinderError(wire::makeError(kCocoaErrorDomain, code::kFileWriteUnknown, e.what()));
  }
}

void FinderDriver::waitIdle(const std::string& path) const {
  call("finder.waitIdle", Json{{"path", path}});
}

}  // namespace kiv::platform::fileprovider::finder
