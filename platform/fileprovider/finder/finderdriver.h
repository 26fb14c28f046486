// The file manager's side of the File Provider stand-in: what a user does in a domain's folder
// (list, inspect, open, make, write, move, remove, evict, run an action), sent to kivfpd, which
// hands it to the domain's extension. kivfinder is its command line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/fileprovider/fileprovider.h"
#include "platform/fileprovider/protocol.h"

namespace kiv::platform::fileprovider::finder {

// The daemon or the extension refused; error() is the framework's error as it came.
class FinderError : public std::runtime_error {
 public:
  explicit FinderError(Error error) : std::runtime_error(error.description), error_(std::move(error)) {}
  const Error& error() const { return error_; }

 private:
  Error error_;
};

// Blocking calls; every one throws FinderError on a refusal. Paths are relative to the domain's
// folder ("" or "." for the folder itself) or absolute paths inside it.
class FinderDriver {
 public:
  // `domain`: a domain's identifier; empty for the user's only domain. `asProcess`: the
  // executable name that opens files, as the extension's list of processes that may not fetch
  // sees it; empty for this program's own.
  explicit FinderDriver(std::string domain = {}, std::string asProcess = {})
      : domain_(std::move(domain)), asProcess_(std::move(asProcess)) {}

  struct Entry {
    std::string name;
    std::string identifier;
    bool folder = false;
  };
  struct Page {
    std::size_t count = 0;
    std::optional<std::string> next;  // the next page as text (our 8-byte markers as their integer)
  };
  struct Listing {
    std::vector<Page> pages;
    std::size_t count = 0;
    std::vector<Entry> entries;  // the first kMaxListedEntries
    bool truncated = false;
  };
  // Lists the folder through the extension's enumerator, page by page until the end.
  Listing ls(const std::string& path, std::optional<std::int64_t> pageSize = std::nullopt) const;
  // The item's state: identifier, kind, materialized and dataless, dirty and pending, upload
  // state, capabilities, decorations, and the extension's kept refusal of a local change.
  wire::Json stat(const std::string& path) const;
  // Makes the file's contents present (the extension fetches a file that is not local yet) and
  // returns where programs read it: the item's path below the domain's folder.
  std::filesystem::path open(const std::string& path) const;
  // The file's contents left for the extension to fetch again; refused while they hold changes
  // not uploaded yet.
  void evict(const std::string& path) const;
  void mkdir(const std::string& path) const;
  void write(const std::string& path, const std::string& bytes) const;
  void mv(const std::string& from, const std::string& to) const;
  void rm(const std::string& path) const;
  // Items are paths of the domain, or identifiers where no item lies at such a path.
  void action(const std::string& actionIdentifier, const std::vector<std::string>& items) const;
  // One page of the extension's search: {"items": [{identifier, parent, name, size?}], "nextPage":
  // the page to ask for next (text), or null}. `page` is empty for the first page; `perPage` is the
  // number of results per page the framework would wish for, 0 for none.
  wire::Json search(const std::string& query, const std::string& page = {}, std::int64_t perPage = 0) const;
  // The extension's thumbnails of the items: {"thumbnails": [{identifier, bytes?, png?, width?,
  // height?, error}], "error"}, one entry per item in the order the extension answered.
  wire::Json thumbnails(const std::vector<std::string>& items) const;
  // Opens a search result by its identifier, as the file manager opens what search found: the
  // extension fetches it (making it known to the engine first when it must). {"item": {identifier,
  // parent, name}, "bytes": the size of the contents, "text": the contents when short text}.
  wire::Json openResult(const std::string& identifier) const;
  bool isSuppressed(const std::string& identifier) const;
  void setSuppressed(const std::string& identifier, bool suppressed) const;
  // The services the extension offers for the item; none when it offers none.
  std::optional<std::vector<ItemService>> services(const std::string& path) const;
  // Returns once no change at or below the path waits for the extension.
  void waitIdle(const std::string& path = {}) const;

 private:
  wire::Json call(const char* op, wire::Json args) const;

  std::string domain_;
  std::string asProcess_;
};

}  // namespace kiv::platform::fileprovider::finder
