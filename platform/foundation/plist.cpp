/*
 * Converts between property-list bytes and the typed `Dict` tree. On the way in, both file readers
 * hand their bytes to `parsePlist`, which sends XML to `detail::parseXmlPlist` and binary data
 * first through `BinaryPlistShape`, then the library, then `dictFromNode` and `fromNode`, which
 * call each other recursively. On the way out, `toNode` builds a library tree that `binaryPlist`
 * or `writePlistAtomic` serialises. Reading reports failure as `std::nullopt`, writing by
 * throwing. One nesting limit, `kMaxDepth`, serves the shape check, the XML parser and the
 * conversion, with the top dictionary at depth 0.
 */
#include "platform/foundation/plist.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <system_error>

#include "platform/foundation/plistxml.h"

namespace fs = std::filesystem;

namespace kiv::platform {

namespace {

// `plist_free` releases a node with its children, so only a root may be owned this way; nodes
// reached from it are borrowed.
struct PlistFree {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// The library hands out keys, strings and buffers allocated with malloc, which need `std::free`
// rather than `delete`.
struct CharFree {
  void operator()(char* p) const { std::free(p); }
};

// Deeper nesting than any real preference file; bounds the recursion on hostile input.
constexpr int kMaxDepth = 64;

std::optional<Value> fromNode(plist_t node, int depth);

// `depth` is the dictionary's own level; its values are converted one level deeper.
std::optional<Dict> dictFromNode(plist_t node, int depth) {
  if (plist_get_node_type(node) != PLIST_DICT || depth > kMaxDepth) {
    return std::nullopt;
  }
  plist_dict_iter iter = nullptr;
  plist_dict_new_iter(node, &iter);
  if (!iter) {
    return Dict{};
  }
  std::optional<Dict> result = Dict{};
  for (;;) {
    char* rawKey = nullptr;
    plist_t item = nullptr;
    plist_dict_next_item(node, iter, &rawKey, &item);
    // The key is a fresh allocation on each step and is taken over before the exits below, so no
    // path leaks it. The item stays the property of the tree.
    std::unique_ptr<char, CharFree> key(rawKey);
    if (!item) {
      break;
    }
    auto value = fromNode(item, depth + 1);
    // One value that cannot be converted discards the whole dictionary, so a caller never gets a
    // partial one.
    if (!key || !value) {
      result.reset();
      break;
    }
    (*result)[key.get()] = std::move(*value);
  }
  std::free(iter);
  return result;
}

// Copies one library node into a `Value`, and returns `std::nullopt` for a node too deep or of a
// kind `Value` has no alternative for. A container fails as soon as one of its items does.
std::optional<Value> fromNode(plist_t node, int depth) {
  if (depth > kMaxDepth) {
    return std::nullopt;
  }
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return std::make_optional<Value>(b != 0);
    }
    case PLIST_UINT: {
      uint64_t u = 0;
      plist_get_uint_val(node, &u);
      // The cast keeps the bit pattern: 18446744073709551615 becomes -1.
      return std::make_optional<Value>(static_cast<std::int64_t>(u));
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return std::make_optional<Value>(d);
    }
    case PLIST_STRING: {
      char* raw = nullptr;
      plist_get_string_val(node, &raw);
      std::unique_ptr<char, CharFree> s(raw);
      return std::make_optional<Value>(std::string(s ? s.get() : ""));
    }
    case PLIST_DATA: {
      char* raw = nullptr;
      uint64_t length = 0;
      plist_get_data_val(node, &raw, &length);
      std::unique_ptr<char, CharFree> bytes(raw);
      Data data;
      if (raw) {
        data.bytes.assign(reinterpret_cast<uint8_t*>(raw), reinterpret_cast<uint8_t*>(raw) + length);
      }
      return std::make_optional<Value>(std::move(data));
    }
    case PLIST_DATE: {
      int32_t sec = 0;
      int32_t usec = 0;
      plist_get_date_val(node, &sec, &usec);
      return std::make_optional<Value>(Date{sec + usec / 1e6});
    }
    case PLIST_ARRAY: {
      Array array;
      const uint32_t n = plist_array_get_size(node);
      for (uint32_t i = 0; i < n; ++i) {
        auto item = fromNode(plist_array_get_item(node, i), depth + 1);
        if (!item) {
          return std::nullopt;
        }
        array.push_back(std::move(*item));
      }
      return std::make_optional<Value>(std::move(array));
    }
    case PLIST_DICT: {
      // Passes its own depth, not `depth + 1`, because `dictFromNode` adds the level for the
      // values. Adding it here too would count each dictionary twice.
      auto dict = dictFromNode(node, depth);
      if (!dict) {
        return std::nullopt;
      }
      return std::make_optional<Value>(std::move(*dict));
    }
    default:
      return std::nullopt;
  }
}

// Builds a library tree that the caller must free. Appending or setting a child hands it over to
// its parent, so freeing the root releases everything below.
plist_t toNode(const Value& value) {
  struct Visitor {
    // A property list has no null, so an empty `Value` is written as an empty string and reads
    // back as a string.
    plist_t operator()(std::monostate) const { return plist_new_string(""); }
    plist_t operator()(bool b) const { return plist_new_bool(b ? 1 : 0); }
    plist_t operator()(std::int64_t i) const { return plist_new_uint(static_cast<uint64_t>(i)); }
    plist_t operator()(double d) const { return plist_new_real(d); }
    plist_t operator()(const std::string& s) const { return plist_new_string(s.c_str()); }
    plist_t operator()(const Data& d) const {
      return plist_new_data(reinterpret_cast<const char*>(d.bytes.data()), d.bytes.size());
    }
    plist_t operator()(const Date& d) const {
      // The library keeps whole seconds in 32 bits: a date beyond that range, or not a
      // number, is written as the nearest date it can hold instead of an undefined conversion.
      const double seconds = std::isnan(d.secondsSinceReferenceDate)
                                 ? 0.0
                                 : std::clamp(d.secondsSinceReferenceDate, static_cast<double>(INT32_MIN),
                                              static_cast<double>(INT32_MAX));
      const auto sec = static_cast<int32_t>(seconds);
      // The cast above drops the fraction, which is carried here as microseconds: 1.25 gives 1
      // second and 250000 microseconds.
      return plist_new_date(sec, static_cast<int32_t>((seconds - sec) * 1e6));
    }
    plist_t operator()(const Array& a) const {
      plist_t node = plist_new_array();
      for (const Value& item : a) {
        plist_array_append_item(node, toNode(item));
      }
      return node;
    }
    plist_t operator()(const Dict& d) const {
      plist_t node = plist_new_dict();
      for (const auto& [key, item] : d) {
        plist_dict_set_item(node, key.c_str(), toNode(item));
      }
      return node;
    }
  };
  // `Value` derives from `std::variant`, so it is visited through its base.
  return std::visit(Visitor{}, static_cast<const Value::variant&>(value));
}

// The most values a binary property list may expand to beyond one per reference it holds:
// objects referenced from several places are copied at each, so a few hundred bytes of nested
// shared arrays would otherwise expand without end.
constexpr std::uint64_t kMaxSharedExpansion = 1u << 20;

// Reads `n` bytes, most significant first: 01 2c gives 300. The caller must have checked that the
// bytes exist and that `n` is at most 8, or the high bytes are shifted out.
std::uint64_t bigEndian(const unsigned char* p, std::size_t n) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    value = (value << 8) | p[i];
  }
  return value;
}

// Walks a binary property list's object graph before the library does, which follows every
// reference recursively and copies what it reaches: true only when the graph is well formed, has
// no cycle, nests no deeper than values are read and expands to a bounded number of values.
class BinaryPlistShape {
 public:
  // Keeps a pointer into the string rather than a copy, so the string must outlive this object.
  explicit BinaryPlistShape(const std::string& bytes)
      : data_(reinterpret_cast<const unsigned char*>(bytes.data())), size_(bytes.size()) {}

  bool acceptable() {
    constexpr std::size_t kHeader = 8;
    constexpr std::size_t kTrailer = 32;
    if (size_ < kHeader + kTrailer + 1) {
      return false;
    }
    // The last 32 bytes describe the rest: the width of a table entry, the width of a reference,
    // the object count, the index of the top object and where the offset table starts.
    const unsigned char* trailer = data_ + size_ - kTrailer;
    offsetSize_ = trailer[6];
    refSize_ = trailer[7];
    const std::uint64_t objects = bigEndian(trailer + 8, 8);
    const std::uint64_t top = bigEndian(trailer + 16, 8);
    tableStart_ = bigEndian(trailer + 24, 8);
    const std::uint64_t end = size_ - kTrailer;
    // Dividing the room left for the table avoids the overflow that multiplying `objects` by the
    // entry width could cause. It also ties `objects` to the file's size before `memo_` is
    // allocated from it.
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8 || objects == 0 ||
        top >= objects || tableStart_ < kHeader || tableStart_ > end ||
        objects > (end - tableStart_) / offsetSize_) {
      return false;
    }
    objects_ = objects;
    memo_.assign(objects, Shape{});
    const auto root = shapeOf(top, 0);
    // In a graph without sharing, each reference adds one value to the root's own, so `values` is
    // at most `references_ + 1` and even a large plain list passes the first test.
    return root && (root->values <= references_ + 1 || root->values <= kMaxSharedExpansion);
  }

 private:
  struct Shape {
    // `visiting` marks the objects on the path from the top to the current one, so meeting one
    // again means a cycle. Meeting a `done` object again is only sharing.
    enum class State : unsigned char { unseen, visiting, done } state = State::unseen;
    std::uint64_t values = 0;  // saturated just above the bound
    // Levels below this object: 0 for a scalar or an empty container, otherwise one more than its
    // tallest child.
    int height = 0;
  };
  static constexpr std::uint64_t kSaturated = kMaxSharedExpansion + 1;

  // A count: the marker's low nibble, or the integer object that follows it.
  bool count(std::uint64_t& at, unsigned nibble, std::uint64_t& n) const {
    // A nibble below 15 is the count itself. For 15, `at` moves past the integer object, so that
    // the caller finds the references there: the bytes 11 01 2c give a width of 2, a count of 300
    // and an advance of 3.
    if (nibble != 0xf) {
      n = nibble;
      return true;
    }
    if (at >= tableStart_ || (data_[at] & 0xf0) != 0x10) {
      return false;
    }
    const std::size_t width = std::size_t{1} << (data_[at] & 0x0f);
    if (width > 8 || at + 1 + width > tableStart_) {
      return false;
    }
    n = bigEndian(data_ + at + 1, width);
    at += 1 + width;
    return true;
  }

  // The shape of object `index` reached at `depth` (the top dictionary's values at 1).
  std::optional<Shape> shapeOf(std::uint64_t index, int depth) {
    if (index >= objects_ || depth > kMaxDepth) {
      return std::nullopt;
    }
    Shape& memo = memo_[index];
    if (memo.state == Shape::State::visiting) {
      return std::nullopt;  // a cycle
    }
    if (memo.state == Shape::State::done) {
      // The stored height lets a shared object be judged at a new depth without walking it again.
      // One of height 3 is accepted at depth 10 but refused at depth 62, since 65 exceeds 64.
      return depth + memo.height > kMaxDepth ? std::nullopt : std::make_optional(memo);
    }
    // The entry lies inside the file because `index` is below `objects_` and `acceptable` checked
    // that the table has room for that many. The offset it gives must fall between the 8-byte
    // header and the table.
    std::uint64_t at = bigEndian(data_ + tableStart_ + index * offsetSize_, offsetSize_);
    if (at < 8 || at >= tableStart_) {
      return std::nullopt;
    }
    const unsigned marker = data_[at++];
    const unsigned kind = marker >> 4;
    Shape shape;
    shape.values = 1;
    // Only these kinds hold references; other objects count as a single value of height 0.
    if (kind == 0xa || kind == 0xc || kind == 0xd) {
      std::uint64_t n = 0;
      if (!count(at, marker & 0x0f, n)) {
        return std::nullopt;
      }
      const std::uint64_t refs = kind == 0xd ? 2 * n : n;
      // The first test also catches a count so large that `2 * n` wraps: 2^63 pairs would give 0
      // references and pass the second test alone.
      if (n > tableStart_ || refs > (tableStart_ - at) / refSize_) {
        return std::nullopt;
      }
      references_ += refs;
      // Must be set before the children are visited, or a cycle would go unnoticed. A failure
      // below leaves the mark in place, which does no harm because it ends the whole walk.
      memo_[index].state = Shape::State::visiting;
      for (std::uint64_t i = 0; i < refs; ++i) {
        const auto child = shapeOf(bigEndian(data_ + at + i * refSize_, refSize_), depth + 1);
        if (!child) {
          return std::nullopt;
        }
        // Both operands are at most `kSaturated`, so the sum cannot wrap before it is capped. A
        // shared child is added once per reference, as the library copies it.
        shape.values = std::min(kSaturated, shape.values + child->values);
        shape.height = std::max(shape.height, child->height + 1);
      }
    }
    if (depth + shape.height > kMaxDepth) {
      return std::nullopt;
    }
    shape.state = Shape::State::done;
    memo_[index] = shape;
    return shape;
  }

  const unsigned char* data_;
  std::uint64_t size_;
  std::size_t offsetSize_ = 0;
  std::size_t refSize_ = 0;
  std::uint64_t objects_ = 0;
  std::uint64_t tableStart_ = 0;
  // The references held by the distinct containers visited so far. A container reached again is
  // answered from `memo_` and not counted twice.
  std::uint64_t references_ = 0;
  std::vector<Shape> memo_;
};

}  // namespace

std::optional<Dict> parsePlist(const std::string& bytes) {
  // The library takes a 32-bit length; nothing we read comes near that.
  if (bytes.empty() || bytes.size() > (1u << 30)) {
    return std::nullopt;
  }
  // Anything without this exact 8-byte start is treated as XML, including input shorter than 8
  // bytes.
  if (bytes.compare(0, 8, "bplist00") != 0) {
    std::string error;
    auto value = detail::parseXmlPlist(bytes, kMaxDepth, error);
    Dict* dict = value ? std::get_if<Dict>(&*value) : nullptr;
    return dict ? std::make_optional(std::move(*dict)) : std::nullopt;
  }
  if (!BinaryPlistShape(bytes).acceptable()) {
    return std::nullopt;
  }
  plist_t raw = nullptr;
  plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
  if (!raw) {
    return std::nullopt;
  }
  PlistPtr root(raw);
  // The shape check does not look at the kind of the top object; a top-level array is turned away
  // here.
  return dictFromNode(root.get(), 0);
}

std::optional<Dict> readPlistOfOthers(const fs::path& path, std::size_t maxBytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  struct stat st {};
  std::string bytes;
  bool read =
      ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= maxBytes;
  if (read) {
    bytes.resize(static_cast<std::size_t>(st.st_size));
  }
  for (std::size_t done = 0; read && done < bytes.size();) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // End of file before the expected size means that the file shrank, and the read fails. Bytes
    // added after `fstat` are not read, which keeps the result within `maxBytes`.
    read = n > 0;
    done += read ? static_cast<std::size_t>(n) : 0;
  }
  ::close(fd);
  return read ? parsePlist(bytes) : std::nullopt;
}

// Unlike `readPlistOfOthers`, this follows links and sets no size limit before reading. An empty
// file ends as `std::nullopt` in `parsePlist`.
std::optional<Dict> readPlist(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) {
    return std::nullopt;
  }
  return parsePlist(bytes.str());
}

std::string binaryPlist(const Dict& dict) {
  PlistPtr root(toNode(Value(dict)));
  char* raw = nullptr;
  uint32_t length = 0;
  plist_to_bin(root.get(), &raw, &length);
  std::unique_ptr<char, CharFree> bytes(raw);
  if (!raw) {
    throw std::system_error(EINVAL, std::generic_category(), "cannot encode property list");
  }
  // The length is passed explicitly because binary data may contain zero bytes.
  return std::string(raw, length);
}

void writePlistAtomic(const fs::path& path, const Dict& dict) {
  PlistPtr root(toNode(Value(dict)));
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(root.get(), &xml, &length);
  std::unique_ptr<char, CharFree> text(xml);
  if (!xml) {
    throw std::system_error(EINVAL, std::generic_category(), "cannot encode property list");
  }

  std::random_device rd;
  // The temporary file sits beside the target because a rename is atomic only within one file
  // system. For `a.plist` the name looks like `.a.plist.123.tmp`.
  std::string name = ".";
  name += path.filename().string();
  name += '.';
  name += std::to_string(rd());
  name += ".tmp";
  const fs::path temp = path.parent_path() / name;
  // `O_EXCL` makes a name collision an error instead of overwriting another file. The mode travels
  // with the rename, so the target ends up accessible to its owner alone, whatever mode it had
  // before.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw std::system_error(errno, std::generic_category(), "cannot create " + temp.string());
  }
  const char* p = xml;
  size_t left = length;
  int error = 0;
  while (left > 0) {
    // `write` may take fewer bytes than asked, so the loop advances by what it accepted and
    // retries after a signal.
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      error = errno;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The data is flushed before the rename; otherwise a crash could leave the new name on a file
  // whose contents never reached the disk.
  if (!error && ::fsync(fd) != 0) {
    error = errno;
  }
  // The descriptor is closed even after a failure, but `error` keeps the first cause. The rename
  // below runs only if everything so far succeeded, so a failed write leaves the old file
  // untouched.
  if (::close(fd) != 0 && !error) {
    error = errno;
  }
  if (!error && ::rename(temp.c_str(), path.c_str()) != 0) {
    error = errno;
  }
  if (error) {
    ::unlink(temp.c_str());
    throw std::system_error(error, std::generic_category(), "cannot write " + path.string());
  }
}

}  // namespace kiv::platform
