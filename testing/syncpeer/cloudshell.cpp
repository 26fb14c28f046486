// The extension's requests that the cloud answers itself, each later over SyncToShell and never
// inside the call: search over the cloud's index (substring of the name, paged by the asked
// maximum), thumbnails drawn as grey PNG images of the asked size, and ensure-item, which makes a
// search result known to the engine. Anything a test scripts with --shell-answers comes first.
#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <vector>

#include "testing/syncpeer/cloudserver.h"
#include "testing/thriftjson/codec.h"

namespace kiv::peers::cloud {

using nlohmann::json;

namespace {

// The item type numbers written into search results. There are only these two, so a package is
// reported as a file.
constexpr int32_t kFile = 0;
constexpr int32_t kFolder = 1;
// The cloud's own id of its top folder, as search results name it.
constexpr const char* kRootKivId = "root";
// Images larger than this are not drawn: the answer must fit in one message.
constexpr int64_t kMaxThumbnailSide = 1024;

// Folds case byte by byte, so a letter of several bytes is not folded as one. Taking each byte as
// unsigned char matters: tolower is undefined for the negative values a plain char can hold.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The CRC that PNG chunks carry. Inverting on entry and on exit lets an earlier result be passed
// as `crc` to go on with more bytes, as if both pieces had been given at once.
uint32_t crc32(const std::string& bytes, uint32_t crc = 0) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) {
        c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      }
      t[n] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (unsigned char b : bytes) {
    crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  }
  return ~crc;
}

void putBig32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((v >> shift) & 0xFF));
  }
}

// Appends one PNG chunk: length, type, data, CRC. The length counts the data alone, while the CRC
// covers type and data, so an empty chunk still has a CRC over its four type bytes.
void chunk(std::string& png, const char* type, const std::string& data) {
  putBig32(png, static_cast<uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  png += body;
  putBig32(png, crc32(body));
}

}  // namespace

// A width × height 8-bit grey PNG of one shade, its pixels in stored (uncompressed) deflate blocks.
std::string greyPng(uint32_t width, uint32_t height, unsigned char shade) {
  std::string raw;
  // Each row takes one byte more than its pixels, for the filter type in front.
  raw.reserve(static_cast<size_t>(width + 1) * height);
  for (uint32_t y = 0; y < height; ++y) {
    raw.push_back(0);  // no filter
    raw.append(width, static_cast<char>(shade));
  }
  std::string zlib = {0x78, 0x01};
  // A stored block holds at most 65535 bytes. A 1024 × 1024 image has 1025 * 1024 = 1049600 raw
  // bytes, which makes 16 full blocks and a last one of 1040. The test for `at == 0` lets an empty
  // image through once, since the stream needs a final block.
  for (size_t at = 0; at < raw.size() || at == 0; at += 65535) {
    const size_t n = std::min<size_t>(65535, raw.size() - at);
    zlib.push_back(at + n >= raw.size() ? 1 : 0);
    // The length goes low byte first, followed by its complement: 1040 is 0x0410, written 10 04 EF
    // FB.
    zlib.push_back(static_cast<char>(n & 0xFF));
    zlib.push_back(static_cast<char>(n >> 8));
    zlib.push_back(static_cast<char>(~n & 0xFF));
    zlib.push_back(static_cast<char>((~n >> 8) & 0xFF));
    zlib.append(raw, at, n);
    if (raw.empty()) {
      break;
    }
  }
  // Adler-32 over the raw bytes, not over the block headers. Reducing at each step keeps both sums
  // within 16 bits, so that they can be packed into one word. A single pixel of shade 64 has the
  // raw bytes 0 and 64, giving a = 65 and b = 66, thus 0x00420041.
  uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  putBig32(zlib, (b << 16) | a);

  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  putBig32(header, width);
  putBig32(header, height);
  // A braced list, because a string literal would end at its first zero byte.
  header += std::string{8, 0, 0, 0, 0};  // 8 bits, grey, deflate, no filter, no interlace
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", zlib);
  chunk(png, "IEND", "");
  return png;
}

// Runs on the server thread, so it only hands out an id and posts the work. The tasks capture
// copies, as they run after the call has returned, and the id returned here is the one the later
// answer carries.
std::optional<json> CloudPeer::answerShell(const std::string& method, const json& args) {
  if (method == "performSearch") {
    const int32_t id = ++searchRequests_;
    const std::string query = args.value("query", "");
    const int64_t maxResults = args.value("maxResults", int64_t{50});
    post([this, id, query, maxResults] { answerSearch(id, query, maxResults); });
    return json{{"success", id}};
  }
  if (method == "scheduleThumbnailRequest") {
    const json fileInfo = args.value("fileInfo", json::object());
    const int64_t size = args.value("size", int64_t{0});
    const std::string requestID = args.value("requestID", "");
    post([this, fileInfo, size, requestID] { answerThumbnail(requestID, fileInfo, size); });
    return json::object();
  }
  if (method == "cancelPendingThumbnailWork") {
    // Only recorded: thumbnails already posted are still answered.
    record({{"op", "cancelPendingThumbnailWork"}});
    return json::object();
  }
  if (method == "ensureItemExistsForSearch") {
    const int64_t id = ++ensureRequests_;
    const std::string kivId = args.value("kivId", "");
    post([this, id, kivId] { ensureItem(id, kivId); });
    return json{{"success", id}};
  }
  return std::nullopt;
}

// Leaves the index untouched: an entry with a reserved inode still has 0 there, by which
// ensureItem knows that it must be announced.
int64_t CloudPeer::searchInode(const Entry& e) {
  if (e.inode != 0) {
    return e.inode;
  }
  // The engine keeps an inode for a cloud item it does not hold yet, under the item's cloud id.
  return engine().resolveOrReserveInodeForKivId(e.kivId, e.folder    ? ::ItemType::FOLDER
                                                         : e.package ? ::ItemType::MAC_PACKAGE
                                                                     : ::ItemType::FILE);
}

void CloudPeer::answerSearch(int32_t id, const std::string& query, int64_t maxResults) {
  const std::string wanted = lower(query);
  std::vector<Entry> found;
  // Counts the matches beyond the page too: with 60 matches and a maximum of 50, 50 are returned
  // and hasMore is true.
  size_t matches = 0;
  {
    // Entries are copied under the lock and the engine is asked later without it, so other readers
    // of the index do not wait for those calls.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [path, e] : index_.entries()) {
      // An empty query matches every entry but the one with the empty path, the top folder.
      if (!path.empty() && lower(nameOf(path)).find(wanted) != std::string::npos) {
        if (static_cast<int64_t>(found.size()) < std::max<int64_t>(maxResults, 0)) {
          found.push_back(e);
        }
        ++matches;
      }
    }
  }
  json results = json::array();
  for (const Entry& e : found) {
    std::vector<Entry> ancestors;
    // Walks upwards but inserts at the front, so the list runs from the top folder's child down to
    // the direct parent, which is therefore the last element.
    for (std::string folder = parentOf(e.path); !folder.empty(); folder = parentOf(folder)) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (const auto* a = index_.byPath(folder)) {
        ancestors.insert(ancestors.begin(), *a);
      }
    }
    json path = json::array(), pathIds = json::array(), ancestorInodes = json::array();
    for (const Entry& a : ancestors) {
      path.push_back(nameOf(a.path));
      pathIds.push_back({{"id", a.kivId}, {"itemType", kFolder}, {"fileSystem", 1}});
      ancestorInodes.push_back(searchInode(a));
    }
    // An item directly in the top folder has no ancestors listed, so its parent is the root inode,
    // paired with the root id below.
    const int64_t parentInode = ancestors.empty() ? rootInode_.load() : ancestorInodes.back().get<int64_t>();
    json info = {{"id", {{"id", e.kivId}, {"itemType", e.folder ? kFolder : kFile}, {"fileSystem", 1}}},
                 {"name", nameOf(e.path)},
                 {"parentId", ancestors.empty() ? std::string(kRootKivId) : ancestors.back().kivId},
                 {"parentName", ancestors.empty() ? std::string() : nameOf(ancestors.back().path)},
                 {"createdAt", e.modified},
                 {"modifiedAt", e.modified},
                 {"size", e.folder ? 0 : e.size},
                 {"path", path},
                 {"pathIds", pathIds}};
    results.push_back({{"itemInfo", info},
                       {"inodeId", searchInode(e)},
                       {"parentInodeId", parentInode},
                       {"ancestorInodeIds", ancestorInodes}});
  }
  const bool hasMore = matches > found.size();
  record({{"op", "search"},
          {"requestId", id},
          {"query", query},
          {"results", found.size()},
          {"hasMore", hasMore}});
  callShellNow(
      "returnSearch",
      {{"requestId", id}, {"searchResults", {{"code", 0}, {"results", results}, {"hasMore", hasMore}}}});
}

void CloudPeer::answerThumbnail(const std::string& requestID, const json& fileInfo, int64_t size) {
  const int64_t inode = fileInfo.value("inodeId", int64_t{0});
  const auto e = entryByInode(inode);
  json thumbnail;
  if (!e) {
    thumbnail = {{"status", 4}};  // ITEM_NOT_ON_KIV
  } else if (e->folder) {
    thumbnail = {{"status", 3}};  // UNSUPPORTED_ITEM_TYPE
  } else {
    // A size of 0 or less draws one pixel and 5000 draws 1024, but the answer repeats the size
    // that was asked.
    const auto side = static_cast<uint32_t>(std::clamp<int64_t>(size, 1, kMaxThumbnailSide));
    // The shade depends on the inode alone, so a file keeps its shade between requests: inode 10
    // gives 64 + 370 % 128 = 178.
    const auto shade = static_cast<unsigned char>(64 + (inode * 37) % 128);
    thumbnail = {{"status", 0}, {"thumbnail", thriftjson::toBase64(greyPng(side, side, shade))}};
  }
  record({{"op", "thumbnail"}, {"requestID", requestID}, {"inode", inode}, {"status", thumbnail["status"]}});
  callShellNow("returnThumbnail",
               {{"requestID", requestID}, {"itemID", fileInfo}, {"size", size}, {"thumbnail", thumbnail}});
}

// Whatever std::exception the work throws becomes code 2, so the request is still answered.
// Folders announced before a failure stay announced.
void CloudPeer::ensureItem(int64_t id, const std::string& kivId) {
  int32_t code = 0;
  std::string path;
  try {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto* e = index_.byKivId(kivId);
      if (!e) {
        throw std::runtime_error("no cloud item " + kivId);
      }
      // Copied, because the entry pointer must not be used once the lock is released.
      path = e->path;
    }
    // The folders from the top down, then the item: each made known to the engine in its parent.
    std::vector<std::string> chain{path};
    for (std::string folder = parentOf(path); !folder.empty(); folder = parentOf(folder)) {
      chain.insert(chain.begin(), folder);
    }
    for (const auto& p : chain) {
      // Read without the lock, as tasks on this queue are the only writers of the index.
      const Entry* e = index_.byPath(p);
      if (e && e->inode == 0) {
        announce(p);
      }
      // Looked up afresh, since announce changes the index: an inode still 0 means that the engine
      // has not got the item, and nothing below it can be announced.
      if (!index_.byPath(p) || index_.byPath(p)->inode == 0) {
        throw std::runtime_error("the engine did not take " + p);
      }
    }
  } catch (const std::exception& x) {
    record({{"op", "ensureItem"}, {"kivId", kivId}, {"result", "failed"}, {"error", x.what()}});
    code = 2;
  }
  if (code == 0) {
    record({{"op", "ensureItem"}, {"kivId", kivId}, {"path", path}, {"result", "ok"}});
  }
  callShellNow("returnEnsureItemExistsForSearch", {{"requestId", id}, {"code", code}});
}

}  // namespace kiv::peers::cloud
