// kivfpd's requests of the file manager's stand-in (kivfinder): listings through the extension,
// item state, local edits, custom actions, interaction suppression, an item's services, search, thumbnails
// and waits for idleness.
#include <fstream>
#include <future>
#include <iterator>

#include "platform/fileprovider/host/domainmodel.h"
#include "platform/fileprovider/host/linkcodec.h"
#include "platform/fileprovider/service.h"
#include "platform/fileprovider/servicestate.h"
#include "platform/foundation/text.h"

namespace fs = std::filesystem;

namespace kiv::platform::fileprovider::daemon {

namespace {

using wire::Json;

// A listing's answer names at most this many entries (it must fit in one frame); the counts
// are always complete.
constexpr std::size_t kMaxListedEntries = 1000;

// Reads a required string. A missing key and a value of another type are refused alike, so callers
// with an optional argument test for the key first.
std::string stringArgument(const Json& args, const char* key) {
  const auto found = args.find(key);
  if (found == args.end() || !found->is_string()) {
    refuse(cocoaError(code::kFileWriteUnknown,
                      "malformed request: \"" + std::string(key) + "\" must be a string"));
  }
  return found->get<std::string>();
}

// A write's bytes: "contentBase64" (any bytes), or "content" (UTF-8 text).
std::string contentArgument(const Json& args) {
  // When both keys are present the base64 form wins and "content" is not looked at.
  if (!args.contains("contentBase64")) {
    return stringArgument(args, "content");
  }
  auto bytes = host::link::base64Decode(stringArgument(args, "contentBase64"));
  if (!bytes) {
    refuse(cocoaError(code::kFileWriteUnknown, "malformed request: \"contentBase64\" is not base64"));
  }
  // Moving out of the optional avoids copying what may be a large file.
  return std::move(*bytes);
}

// The domain the request names, or the user's only domain.
store::DomainRecord& finderDomain(ServiceState& s, const Json& args) {
  // Three ways to find the domain, the most explicit first. The result refers into the shared
  // state, so it may be used only while the caller holds the mutex.
  if (args.contains("domainId")) {
    return s.domainOf(args);
  }
  // An absolute path inside a domain's folder names its domain.
  if (const auto path = args.find("path");
      path != args.end() && path->is_string() && path->get<std::string>().rfind('/', 0) == 0) {
    // An absolute path outside the domains' folders is not refused yet. With one domain registered
    // it falls through to that one, and itemPath then refuses the path, so "/etc/passwd" ends as
    // kNoSuchFile.
    if (const auto located = s.locate(path->get<std::string>())) {
      return *located->first;
    }
  }
  if (s.domains.size() == 1) {
    return s.domains.front();
  }
  refuse(providerError(code::kNoSuchItem, s.domains.empty()
                                              ? "No domain is registered"
                                              : "Several domains are registered: name one with --domain"));
}

// The item path (relative to the domain's folder, "" for the folder) of a path as the user gave
// it: relative to the folder, or absolute inside it.
std::string itemPath(ServiceState& s, const store::DomainRecord& record, std::string text) {
  // "Docs//" becomes "Docs". The size test keeps a lone "/" from turning into the empty path,
  // which would mean the domain's folder.
  while (text.size() > 1 && text.back() == '/') {
    text.pop_back();
  }
  if (text.empty() || text == ".") {
    return std::string();
  }
  // A relative path is passed on as given, without resolving ".." steps. Whoever uses it must
  // check them; making the folder "a/../../out", for example, is refused later with
  // kFileWriteInvalidFileName.
  if (text.front() != '/') {
    return text;
  }
  const auto located = s.locate(text);
  // The path may lie in a different domain from the one named by "domainId"; its relative part
  // would then point at an unrelated item here, so it is refused.
  if (!located || located->first->domain.identifier != record.domain.identifier) {
    refuse(cocoaError(code::kNoSuchFile, text + " is not in the domain's folder " + record.folder.string()));
  }
  return located->second;
}

// Blocks the request's thread until the model's callback has set the promise. The promises are
// locals that the callbacks capture by reference, so a caller must not return before this does. It
// must also not hold the state's mutex, and may call this once per promise, since a second
// get_future throws.
template <class T>
T await(std::promise<T>& promise) {
  return promise.get_future().get();
}

// Empty and malformed text both give null. Parsing with exceptions turned off yields a discarded
// value, which must not reach a reply.
Json parsed(const std::string& text) {
  Json json = text.empty() ? Json() : Json::parse(text, nullptr, false);
  return json.is_discarded() ? Json() : json;
}

// Describes an item from the table and the replica alone, without asking the extension. The caller
// must hold the state's mutex. There are three cases: the domain's folder, an item with its own
// row, and a path inside a package.
Json statOf(ServiceState& s, const store::DomainRecord& record, const std::string& path) {
  const std::string id = record.domain.identifier;
  // The folder itself has no row to look up, so its answer is built from the domain.
  if (path.empty()) {
    return Json{{"identifier", kRootContainerItemIdentifier},
                {"path", ""},
                {"folder", true},
                {"domain", id},
                {"location", record.folder.string()}};
  }
  const auto row = s.table(id).byPath(path);
  if (!row) {
    // What a package holds is part of that one item: the package's identifier with the path's
    // own place, which a read makes present by fetching the package.
    if (const auto package = s.table(id).packageHolding(path)) {
      std::error_code ec;
      const fs::path location = record.folder / path;
      // A missing file proves the path wrong only once the package has been fetched. Before that
      // the path cannot be checked, so it is answered with "materialized" false. Reading the
      // link's own status lets a dangling symlink count as present.
      if (package->materialized && !fs::exists(fs::symlink_status(s.replicaFolder(record) / path, ec))) {
        refuse(cocoaError(code::kNoSuchFile, "No item at " + path));
      }
      return Json{{"identifier", package->identifier},
                  {"path", path},
                  {"package", package->path},
                  {"folder", fs::is_directory(fs::symlink_status(s.replicaFolder(record) / path, ec))},
                  {"materialized", package->materialized},
                  {"domain", id},
                  {"location", location.string()}};
    }
    refuse(cocoaError(code::kNoSuchFile, "No item at " + path));
  }
  // If the replica cannot be examined, the item is reported as not dataless and the rest of the
  // answer still goes out.
  bool dataless = false;
  try {
    dataless = host::Replica(s.replicaFolder(record)).isDataless(row->path);
  } catch (const std::system_error&) {
  }
  const Json reported = parsed(row->reported);
  // Takes a field from what was last reported for the item, else the fallback. An item without a
  // report therefore shows as uploaded, with null capabilities and no decorations.
  const auto field = [&](const char* key, Json fallback) {
    return reported.is_object() && reported.contains(key) ? reported[key] : fallback;
  };
  Json out{{"identifier", row->identifier},
           {"path", row->path},
           {"folder", row->folder},
           {"materialized", row->materialized},
           {"dataless", dataless},
           {"dirty", row->dirty},
           {"pending", row->pending},
           {"uploaded", field("isUploaded", true)},
           {"capabilities", field("capabilities", nullptr)},
           {"decorations", field("decorations", Json::array())},
           {"refusal", parsed(row->refusal)},
           {"domain", id},
           {"location", (record.folder / row->path).string()}};
  // Present only when reported, unlike "refusal", which is null when there is none.
  if (reported.is_object() && reported.contains("uploadingError")) {
    out["uploadingError"] = reported["uploadingError"];
  }
  return out;
}

Json listingJson(const host::DomainModel::Listing& listing) {
  Json pages = Json::array();
  std::size_t count = 0;
  for (const auto& page : listing.pages) {
    // A null "next" marks the last page. 449 entries in pages of 200 give the counts 200, 200 and
    // 49, with "next" set on the first two.
    pages.push_back(
        Json{{"count", page.count}, {"next", page.next ? Json(host::describeMarker(*page.next)) : Json()}});
    count += page.count;
  }
  Json items = Json::array();
  // Only the names are cut. For 1200 entries in six pages of 200, "count" is 1200, "items" holds
  // 1000 and "truncated" is true; with exactly 1000 nothing is cut and it is false.
  for (std::size_t i = 0; i < listing.items.size() && i < kMaxListedEntries; ++i) {
    const auto& item = listing.items[i];
    items.push_back(Json{{"name", item.filename}, {"identifier", item.identifier}, {"folder", item.folder}});
  }
  return Json{{"pages", pages}, {"count", count}, {"items", items}, {"truncated", count > kMaxListedEntries}};
}

// A search page as kivfinder shows it: each result's identifier, parent and name, and the page to
// ask for next as text (base64 when it is not text).
Json searchJson(const Json& result) {
  const auto page = host::link::pageResultFromJson(result);
  Json items = Json::array();
  for (const auto& item : page.items) {
    Json entry{{"identifier", item->itemIdentifier()},
               {"parent", item->parentItemIdentifier()},
               {"name", item->filename()}};
    if (const auto size = item->documentSize()) {
      entry["size"] = *size;
    }
    items.push_back(std::move(entry));
  }
  Json out{{"items", std::move(items)}, {"nextPage", nullptr}};
  if (page.nextPage) {
    // The page token is arbitrary bytes, while a JSON string must be valid UTF-8, so other bytes
    // travel as base64. "nextPageEncoding" tells the reader which form it got.
    const bool text = text::isValidUtf8(*page.nextPage);
    out["nextPage"] = text ? Json(*page.nextPage) : host::link::bytesToJson(*page.nextPage);
    out["nextPageEncoding"] = text ? "text" : "base64";
  }
  return out;
}

// Thumbnails as kivfinder shows them: per item its byte count and, for a PNG, its size in pixels.
Json thumbnailsJson(const Json& result) {
  Json out = Json::array();
  const Json& answers = host::link::member(result, "thumbnails");
  // An answer without a proper array counts as one with no thumbnails; the overall "error" is
  // still passed on below.
  for (const auto& answer : answers.is_array() ? answers : Json::array()) {
    Json entry{{"identifier",
                host::link::identifierFromJson(host::link::member(answer, "identifier"), "an identifier")},
               {"error", answer.value("error", Json())}};
    const Json& data = host::link::member(answer, "data");
    // An item without an image keeps only its identifier and error, with no "bytes" or "png" key.
    if (!data.is_null()) {
      const std::string bytes = host::link::bytesFromJson(data, 64 << 20, "the image");
      entry["bytes"] = bytes.size();
      // A PNG starts with an 8-byte signature, then the header chunk's 4-byte length and 4-byte
      // type. Width and height follow at offsets 16 and 20, four bytes each, so 24 bytes are
      // needed before they can be read.
      const bool png = bytes.size() >= 24 && bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0;
      entry["png"] = png;
      if (png) {
        // PNG stores numbers with the high byte first: 00 00 01 00 is 256. Each byte passes
        // through unsigned char because a plain char may be signed, and 0x80 would then spread
        // ones over the higher bits.
        const auto be32 = [&](std::size_t at) {
          return (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 24) |
                 (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16) |
                 (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
                 static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
        };
        entry["width"] = be32(16);
        entry["height"] = be32(20);
      }
    }
    out.push_back(std::move(entry));
  }
  return Json{{"thumbnails", std::move(out)}, {"error", result.value("error", Json())}};
}

// A search result opened: the extension's item and the bytes of the file it handed over, which is
// then let go (the result is not in the domain's folder until the engine reports it there).
Json openedResultJson(const Json& result) {
  // Both keys are present in the reply even if the extension sent neither an item nor a file.
  Json out{{"item", nullptr}, {"bytes", nullptr}};
  if (result.contains("item") && !result["item"].is_null()) {
    const auto item = host::link::itemFromJson(result["item"]);
    out["item"] = Json{{"identifier", item->itemIdentifier()},
                       {"parent", item->parentItemIdentifier()},
                       {"name", item->filename()}};
  }
  const auto contents = result.find("contents");
  if (contents != result.end() && contents->is_string()) {
    const fs::path handed = contents->get<std::string>();
    std::error_code ec;
    // The link itself is examined, not its target, so a symlink, a folder or a relative path is
    // neither read nor removed.
    if (handed.is_absolute() && fs::is_regular_file(fs::symlink_status(handed, ec))) {
      const auto size = fs::file_size(handed, ec);
      out["bytes"] = ec ? Json() : Json(size);
      constexpr std::uintmax_t kShownBytes = 4096;
      // Small files also show their text: one of 4096 bytes is read, one of 4097 gives its size
      // alone. Bytes that are not UTF-8 are left out, since a JSON string cannot hold them.
      if (!ec && size <= kShownBytes) {
        std::ifstream in(handed, std::ios::binary);
        // The extra parentheses keep this from being parsed as a function declaration. In the next
        // line `text::` still names the namespace, because a lookup before `::` skips variables.
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text::isValidUtf8(text)) {
          out["text"] = text;
        }
      }
      // Comes last, after the size and text are taken. A failed removal is ignored, as the answer
      // is already complete.
      fs::remove(handed, ec);
    }
  }
  return out;
}

}  // namespace

// Works in two phases. Under the lock, the request's names are resolved into copies: domain
// identifier, paths, item identifiers and the model. The lock is then released, and the operation
// waits for the model's answer or for idleness, so other requests can go on. Bad arguments leave
// by an exception from refuse; an extension's own error becomes an error reply.
std::optional<Json> Service::finder(int fd, const std::string& op, const Json& args) {
  ServiceState& s = *state_;
  std::shared_ptr<host::DomainModel> model;
  std::string domainId;
  std::string path;
  std::optional<std::string> to;
  std::vector<ItemIdentifier> identifiers;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // This reference is valid only inside the locked block. Later steps use the copied `domainId`,
    // since the domain may be removed while the request waits.
    store::DomainRecord& record = finderDomain(s, args);
    domainId = record.domain.identifier;
    if (op == "finder.action" || op == "finder.thumbnails") {
      const auto items = args.find("items");
      if (items == args.end() || !items->is_array()) {
        refuse(cocoaError(code::kFileWriteUnknown, "malformed request: \"items\" must be an array"));
      }
      for (const auto& item : *items) {
        if (!item.is_string()) {
          refuse(cocoaError(code::kFileWriteUnknown, "malformed request: an item must be a string"));
        }
        // A path of the domain names its item; anything else is taken as an identifier.
        const std::string text = item.get<std::string>();
        std::optional<std::string> relative;
        // An absolute path outside this domain is no error here: the text may be an identifier
        // that happens to start with a slash.
        try {
          relative = itemPath(s, record, text);
        } catch (const Refusal&) {
        }
        const auto row = relative && !relative->empty() ? s.table(domainId).byPath(*relative) : std::nullopt;
        // For example "." gives the root container's identifier and "Docs" that of its row, while
        // "77", with no row at that path, is passed on as an identifier.
        identifiers.push_back(relative && relative->empty() ? std::string(kRootContainerItemIdentifier)
                              : row                         ? row->identifier
                                                            : text);
      }
    } else if (op == "finder.openResult") {
      identifiers.push_back(stringArgument(args, "identifier"));
    } else if (op != "finder.suppress" && op != "finder.search") {
      // A missing "path" means the domain's folder itself.
      path = itemPath(s, record, args.contains("path") ? stringArgument(args, "path") : std::string());
    }
    if (op == "finder.mv") {
      to = itemPath(s, record, stringArgument(args, "to"));
    }
    // Answered before a model is asked for, so it also works for a domain that no extension
    // serves.
    if (op == "finder.stat") {
      return wire::okReply(statOf(s, record, path));
    }
    if (op == "finder.services") {
      const auto row = path.empty() ? std::nullopt : s.table(domainId).byPath(path);
      if (!path.empty() && !row) {
        refuse(cocoaError(code::kNoSuchFile, "No item at " + path));
      }
      // The domain's folder has no row, so it goes by the root container's identifier.
      identifiers.push_back(row ? row->identifier : std::string(kRootContainerItemIdentifier));
    }
    // Waiting for idleness needs only the table, so it does not depend on an extension. The shared
    // pointer keeps the model alive once the lock is gone.
    if (op != "finder.waitIdle") {
      model = s.model(domainId);
    }
  }

  if (op == "finder.waitIdle") {
    // A domain removed during the wait has nothing left to wait for. Testing this first also keeps
    // the table of a removed domain from being asked for.
    const auto ready = [&] { return !s.find(domainId) || !s.table(domainId).anyPendingAtOrBelow(path); };
    // Any other outcome closes the connection without a reply.
    if (s.park(fd, ready, std::nullopt) != Parked::Ready) {
      return std::nullopt;
    }
    return wire::okReply();
  }
  if (op == "finder.ls") {
    std::optional<std::int64_t> pageSize;
    if (const auto size = args.find("pageSize"); size != args.end()) {
      // Zero, negative numbers, fractions such as 2.5 and text such as "300" are refused. Without
      // the key, the model gets no page size.
      if (!size->is_number_integer() || size->get<std::int64_t>() <= 0) {
        refuse(
            cocoaError(code::kFileWriteUnknown, "malformed request: \"pageSize\" must be a positive number"));
      }
      pageSize = size->get<std::int64_t>();
    }
    std::promise<std::pair<host::DomainModel::Listing, std::optional<Error>>> answer;
    model->list(path, pageSize, [&answer](host::DomainModel::Listing listing, std::optional<Error> error) {
      answer.set_value({std::move(listing), std::move(error)});
    });
    const auto [listing, error] = await(answer);
    return error ? wire::errorReply(*error) : wire::okReply(listingJson(listing));
  }
  if (op == "finder.services") {
    std::promise<client::Reply> answer;
    model->call("serviceSources", Json{{"identifier", identifiers.front()}},
                [&answer](client::Reply reply) { answer.set_value(std::move(reply)); });
    const client::Reply reply = await(answer);
    // A null result without an error means the item has no services, and is passed on as null.
    if (reply.error || reply.result.is_null()) {
      return reply.error ? wire::errorReply(*reply.error) : wire::okReply();
    }
    // What the extension says is checked before the file manager sees it.
    try {
      // Starts as an array so that an empty list is answered as [] and not as null.
      Json services = Json::array();
      for (const auto& service : wire::itemServicesFromJson(reply.result)) {
        services.push_back(wire::toJson(service));
      }
      return wire::okReply(std::move(services));
    } catch (const std::invalid_argument& e) {
      return wire::errorReply(
          cocoaError(code::kFileWriteUnknown, std::string("malformed services: ") + e.what()));
    }
  }
  if (op == "finder.action" || op == "finder.suppress") {
    std::string call;
    Json callArgs;
    if (op == "finder.action") {
      call = "performAction";
      callArgs = Json{{"action", stringArgument(args, "action")}, {"identifiers", identifiers}};
    } else if (args.contains("suppressed")) {
      // One operation serves two purposes: with "suppressed" it sets the state, without it it asks
      // for the state.
      if (!args["suppressed"].is_boolean()) {
        refuse(
            cocoaError(code::kFileWriteUnknown, "malformed request: \"suppressed\" must be true or false"));
      }
      call = "setInteractionSuppressed";
      callArgs = Json{{"identifier", stringArgument(args, "identifier")}, {"suppressed", args["suppressed"]}};
    } else {
      call = "isInteractionSuppressed";
      callArgs = Json{{"identifier", stringArgument(args, "identifier")}};
    }
    std::promise<client::Reply> answer;
    model->call(call, std::move(callArgs),
                [&answer](client::Reply reply) { answer.set_value(std::move(reply)); });
    const client::Reply reply = await(answer);
    if (reply.error) {
      return wire::errorReply(*reply.error);
    }
    // Only the question has a result. Anything but a true boolean from the extension reads as
    // false, and the other two calls answer null whatever came back.
    return wire::okReply(call == "isInteractionSuppressed"
                             ? Json(reply.result.is_boolean() && reply.result.get<bool>())
                             : Json());
  }

  if (op == "finder.search" || op == "finder.thumbnails" || op == "finder.openResult") {
    Json callArgs;
    std::string call = op == "finder.search"       ? "search"
                       : op == "finder.thumbnails" ? "fetchThumbnails"
                                                   : "fetchContents";
    if (op == "finder.openResult") {
      // The identifier goes to the extension as JSON text, so it must be valid UTF-8, and an empty
      // one names no item.
      if (identifiers.front().empty() || !text::isValidUtf8(identifiers.front())) {
        refuse(cocoaError(code::kFileWriteUnknown, "malformed request: \"identifier\" must be text"));
      }
      callArgs = Json{{"identifier", identifiers.front()}};
    } else if (op == "finder.search") {
      callArgs =
          Json{{"query", stringArgument(args, "query")},
               {"page", host::link::bytesToJson(args.contains("page") ? stringArgument(args, "page") : "")}};
      // Left out of the call when absent. Zero is accepted here, unlike for "pageSize"; negative
      // numbers and fractions are refused.
      if (const auto perPage = args.find("perPage"); perPage != args.end()) {
        if (!perPage->is_number_integer() || perPage->get<std::int64_t>() < 0) {
          refuse(cocoaError(code::kFileWriteUnknown, "malformed request: \"perPage\" must be a number"));
        }
        callArgs["maximumNumberOfResultsPerPage"] = *perPage;
      }
    } else {
      callArgs = Json{{"identifiers", identifiers}};
    }
    std::promise<client::Reply> answer;
    model->call(call, std::move(callArgs),
                [&answer](client::Reply reply) { answer.set_value(std::move(reply)); });
    const client::Reply reply = await(answer);
    if (reply.error) {
      return wire::errorReply(*reply.error);
    }
    // The converters throw when the extension's answer has the wrong shape. That becomes an error
    // reply to the file manager.
    try {
      return wire::okReply(op == "finder.search"       ? searchJson(reply.result)
                           : op == "finder.thumbnails" ? thumbnailsJson(reply.result)
                                                       : openedResultJson(reply.result));
    } catch (const host::link::CodecError& e) {
      return wire::errorReply(
          cocoaError(code::kFileWriteUnknown, std::string("the extension's answer: ") + e.what()));
    }
  }

  std::promise<std::optional<Error>> answer;
  // The four edits share one completion: no value for success, else the error.
  const auto done = [&answer](std::optional<Error> error) { answer.set_value(std::move(error)); };
  if (op == "finder.mkdir") {
    model->makeFolder(path, done);
  } else if (op == "finder.write") {
    // The content is decoded before the model is called, so a malformed request leaves before any
    // callback holds a reference to `answer`.
    model->writeFile(path, contentArgument(args), done);
  } else if (op == "finder.mv") {
    model->move(path, *to, done);
  } else if (op == "finder.rm") {
    model->remove(path, done);
  } else {
    // Must throw: no edit was started, so nothing would set the promise and the wait below would
    // never end.
    refuse(cocoaError(code::kNoSuchFile, "no operation \"" + op + "\""));
  }
  // Success means the edit was taken locally. The extension may still refuse it later, which then
  // shows as "refusal" in finder.stat.
  const auto error = await(answer);
  return error ? wire::errorReply(*error) : wire::okReply();
}

}  // namespace kiv::platform::fileprovider::daemon
