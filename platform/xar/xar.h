// Installer packages as xar archives: a header, a zlib-compressed XML table of contents and a heap
// that holds the table's checksum, its signature and the files' data. Archive reads and checks
// one; Writer (writer.h) makes one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/uniquefd.h"

namespace kiv::platform::xar {

// What an archive may hold; anything larger is refused before it is read.
inline constexpr std::uint64_t kMaxTocCompressedBytes = 16u << 20;
inline constexpr std::uint64_t kMaxTocBytes = 64u << 20;
inline constexpr std::size_t kMaxEntries = 100000;
// Elements and attributes of the table, each of which the parser keeps as a node of some hundred
// bytes: a file entry has fewer than 24.
inline constexpr std::size_t kMaxTocNodes = 24 * kMaxEntries;
inline constexpr std::size_t kMaxDepth = 64;
inline constexpr std::size_t kMaxNameBytes = 255;

enum class EntryType { file, directory };

struct Entry {
  // Relative, its names joined by "/"; each name is valid UTF-8, one path component, not "." or "..".
  std::string path;
  EntryType type = EntryType::file;
  // Permission bits only (0777): set-id and sticky bits are dropped.
  std::uint32_t mode = 0644;
  // Files: where the data lies in the heap, its stored length and its length once extracted.
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t size = 0;
  bool compressed = false;  // zlib, else stored as is
  std::string checksumStyle;
  std::string archivedChecksum;   // lower-case hex
  std::string extractedChecksum;  // lower-case hex
};

struct Signature {
  std::string style;  // "RSA"
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  // DER, leaf first.
  std::vector<std::string> certificates;
};

// A package opened read-only. Its table is parsed and checked for shape at open(): every size,
// offset and name is bounded by what the file holds. The checks of content are separate calls so
// that a caller can say which one failed; a package is sound only when all of them pass. Reads go
// through the descriptor opened once, so every check and the extraction see the same file.
class Archive {
 public:
  // Null with `error` set when the file cannot be opened (a link is not followed) or is not an
  // archive of this shape.
  static std::unique_ptr<Archive> open(const std::filesystem::path& path, std::string& error);

  ~Archive();
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  // The first (and only honoured) signature, or none.
  const std::optional<Signature>& firstSignature() const { return signature_; }
  std::size_t certificateCount() const { return signature_ ? signature_->certificates.size() : 0; }
  // The DER bytes of certificate i (leaf first); empty when i is out of range.
  std::string certificateDER(std::size_t i) const;

  const std::vector<Entry>& entries() const { return entries_; }
  // The checksum of the table as stored in the heap.
  const std::string& tocChecksum() const { return tocChecksum_; }

  // The stored checksum equals the digest of the compressed table read at open().
  bool verifyTocChecksum(std::string& error) const;
  // The signature verifies over the table's checksum with the leaf certificate's key.
  bool verifySignature(std::string& error) const;
  // Every file's stored and extracted data match their checksums and lengths.
  bool verifyFiles(std::string& error) const;

  // Extracts the entries below `prefix` (a top-level name such as "payload") into the existing
  // folder `destination`, which stands for the prefix. Links are never followed: a folder on the
  // way that is a link fails the extraction. Each file is written beside its place and renamed over
  // it only once its checksums matched. Existing folders are kept; their modes are left alone.
  bool extract(const std::string& prefix, const std::filesystem::path& destination, std::string& error) const;

  // Reads one file's extracted data (checked against its checksums), at most maxBytes.
  std::optional<std::string> readFile(const std::string& path, std::uint64_t maxBytes,
                                      std::string& error) const;

 private:
  Archive() = default;
  using Sink = std::function<bool(const char* data, std::size_t n)>;
  bool stream(const Entry& entry, const Sink& sink, std::string& error) const;

  UniqueFd fd_;
  std::uint64_t fileSize_ = 0;
  std::uint64_t heapStart_ = 0;
  std::string checksumStyle_;
  std::string tocCompressed_;
  std::string tocChecksum_;
  std::optional<Signature> signature_;
  std::string signatureBytes_;
  std::vector<Entry> entries_;
};

// Hex digest of `bytes` in a checksum style ("sha256", "sha512"); none for another style.
std::optional<std::string> hexDigest(const std::string& style, const std::string& bytes);

}  // namespace kiv::platform::xar

namespace kp = kiv::platform;
