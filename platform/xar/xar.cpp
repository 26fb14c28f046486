/*
 * Opens a package archive, checks its shape and, on request, its contents. open() reads the
 * header, inflates and parses the table, keeps the stored checksum and signature, and lets Parser
 * turn the file elements into a flat entry list. The content checks then form a chain:
 * verifySignature ties the leaf key to the stored checksum, verifyTocChecksum ties that checksum
 * to the compressed table, and stream ties each file's data to the digests listed in the table.
 * Both verifyFiles and readFile work through stream. Reads name an absolute offset on the one
 * descriptor, so the const methods share no file position.
 */
#include "platform/xar/xar.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "platform/foundation/xmlreader.h"
#include "platform/xar/xarformat.h"

namespace kiv::platform::xar {

namespace {

// Reads exactly n bytes or fails. pread may return fewer bytes than asked, so the loop moves all
// three values on; a return of 0 means the file ended early and counts as failure. With n of 0 it
// succeeds without reading.
bool readAt(int fd, std::uint64_t offset, char* out, std::size_t n) {
  while (n > 0) {
    const auto got = ::pread(fd, out, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return false;
    }
    out += got;
    n -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

// Decodes each sequence to its code point, since correct bit patterns alone do not make valid
// UTF-8. The lead byte gives the number of continuation bytes, and each of those adds six bits.
bool validUtf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t extra;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      extra = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte is at i + extra, so that index must lie inside the string before
    // the loop below reads it.
    if (i + extra >= s.size()) {
      return false;
    }
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) {
        return false;
      }
      cp = (cp << 6) | (d & 0x3f);
    }
    // The smallest code point that needs each length, indexed by the number of continuation bytes.
    // The bytes c0 af decode to 0x2f, a "/" in two bytes where one is enough, and fail because
    // 0x2f is below 0x80. Surrogates and values past 0x10ffff, which a lead byte such as f5 can
    // reach, fail here too.
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

// Decides whether a name can stand as one path component. Parser joins names with "/", so a slash
// or ".." let through here would change which folder the joined path means.
bool validName(const std::string& name) {
  return !name.empty() && name.size() <= kMaxNameBytes && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos && validUtf8(name);
}

// An element's text without the white space around it; empty when there is no such element.
std::string_view textOf(const xml::Element* element) {
  if (element == nullptr) {
    return {};
  }
  // The result is a view into the element's own text, so it must not outlive the parsed tree.
  std::string_view text = element->text;
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::string childText(const xml::Element& node, std::string_view key) {
  return std::string(textOf(node.child(key)));
}

// Reads a child's text as an unsigned decimal. Only digits pass, because stoull would also take a
// sign and turn "-1" into a huge value. The largest 64-bit number has 20 digits, hence the length
// limit; a 20-digit text above it makes stoull throw, which becomes none as well.
std::optional<std::uint64_t> number(const xml::Element& node, std::string_view key) {
  const xml::Element* child = node.child(key);
  const std::string text(textOf(child));
  if (child == nullptr || text.empty() || text.size() > 20 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  try {
    return std::stoull(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A missing element and a missing attribute both give an empty string, so callers that compare
// styles need no null check.
std::string attribute(const xml::Element* node, std::string_view name) {
  const auto value = node != nullptr ? node->attribute(name) : std::nullopt;
  return value ? std::string(*value) : std::string();
}

// Drops white space first, as the text may be broken into lines; what is left must be whole groups
// of four characters. Empty text counts as unreadable.
std::optional<std::string> base64Decode(const std::string& text) {
  std::string clean;
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) {
      clean.push_back(c);
    }
  }
  if (clean.empty() || clean.size() % 4 != 0) {
    return std::nullopt;
  }
  std::string out(clean.size() / 4 * 3, '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) {
    return std::nullopt;
  }
  // EVP_DecodeBlock counts three bytes for each group and decodes padding as zero bits, so the
  // extra bytes are cut here. "TQ==" yields n = 3 with two padding characters, which leaves the
  // single byte "M".
  std::size_t padding = 0;
  while (padding < 2 && clean[clean.size() - 1 - padding] == '=') {
    ++padding;
  }
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

// Walks the file elements of one table. The entry list and error text belong to the caller and are
// filled in place; after a failure the list may hold part of the table, so open() drops the whole
// archive.
struct Parser {
  std::uint64_t heapBytes;
  std::vector<Entry>& entries;
  std::string& error;

  // Returns false so that a caller can record the reason and leave in one statement.
  bool fail(const std::string& why) {
    error = why;
    return false;
  }

  // Adds one entry, then calls itself for the entries inside it, so a folder comes before its
  // contents in the list. Top-level entries have depth 0. The same `seen` set serves the whole
  // walk, since the duplicate check is on full paths.
  bool file(const xml::Element& node, const std::string& parent, std::size_t depth,
            std::set<std::string>& seen) {
    if (depth > kMaxDepth || entries.size() >= kMaxEntries) {
      return fail("the table of contents is too large");
    }
    Entry entry;
    // The name is taken untrimmed, unlike the other fields: white space around it is part of the
    // name.
    const std::string name = node.child("name") ? node.child("name")->text : std::string();
    if (!validName(name)) {
      return fail("an entry has an invalid name");
    }
    entry.path = parent.empty() ? name : parent + "/" + name;
    if (!seen.insert(entry.path).second) {
      return fail("two entries named " + entry.path);
    }
    const auto type = childText(node, "type");
    if (type == "directory") {
      entry.type = EntryType::directory;
      // Used when the table gives no mode; a file without one keeps Entry's default of 0644.
      entry.mode = 0755;
    } else if (type == "file") {
      entry.type = EntryType::file;
    } else {
      return fail("entry " + entry.path + " has the unsupported type \"" + type + "\"");
    }
    if (node.child("mode") != nullptr) {
      const std::string mode = childText(node, "mode");
      try {
        std::size_t used = 0;
        // Parsed as octal. "9z" has no octal digit at its start and makes stoul throw, while "75z"
        // stops after two characters and is caught by the comparison of `used` with the length.
        // The mask then turns 4755 into 0755.
        const auto value = std::stoul(mode, &used, 8);
        if (used != mode.size()) {
          return fail("entry " + entry.path + " has an invalid mode");
        }
        entry.mode = static_cast<std::uint32_t>(value & 0777);
      } catch (const std::exception&) {
        return fail("entry " + entry.path + " has an invalid mode");
      }
    }
    if (entry.type == EntryType::file) {
      const xml::Element* data = node.child("data");
      if (!data) {
        // A file without a data element is empty. It gets the digest of no bytes for both
        // checksums, so stream() can check it like any other entry.
        entry.checksumStyle = "sha256";
        entry.archivedChecksum = entry.extractedChecksum = *hexDigest("sha256", "");
      } else {
        const auto offset = number(*data, "offset");
        const auto length = number(*data, "length");
        const auto size = number(*data, "size");
        // The length is compared with what remains after the offset rather than adding the two,
        // because a huge offset plus a small length could wrap round to a small sum. The offset
        // test comes first and keeps the subtraction from going below zero.
        if (!offset || !length || !size || *offset > heapBytes || *length > heapBytes - *offset) {
          return fail("entry " + entry.path + " has data outside the archive");
        }
        entry.offset = *offset;
        entry.length = *length;
        entry.size = *size;
        const auto* encodingElement = data->child("encoding");
        const auto style = encodingElement ? encodingElement->attribute("style") : std::nullopt;
        // Data without an encoding style is taken as stored.
        const std::string encoding = style ? std::string(*style) : format::kEncodingStored;
        if (encoding == format::kEncodingZlib) {
          entry.compressed = true;
        } else if (encoding != format::kEncodingStored) {
          return fail("entry " + entry.path + " has the unsupported encoding " + encoding);
        } else if (entry.size != entry.length) {
          // Stored data is copied out unchanged, so its length in the heap and its extracted size
          // must agree.
          return fail("entry " + entry.path + " has stored data of the wrong length");
        }
        const xml::Element* archived = data->child("archived-checksum");
        const xml::Element* extracted = data->child("extracted-checksum");
        if (!archived || !extracted) {
          return fail("entry " + entry.path + " has no checksums");
        }
        entry.checksumStyle = attribute(archived, "style");
        // Both checksums must use one accepted style, since stream() makes its two digests from
        // the single checksumStyle field.
        if (attribute(extracted, "style") != entry.checksumStyle || !format::digestFor(entry.checksumStyle)) {
          return fail("entry " + entry.path + " has checksums of an unaccepted kind");
        }
        entry.archivedChecksum = std::string(textOf(archived));
        entry.extractedChecksum = std::string(textOf(extracted));
      }
    }
    // The kind and path are copied first because the entry is moved into the list, and the loop
    // below still needs both.
    const bool directory = entry.type == EntryType::directory;
    const std::string path = entry.path;
    entries.push_back(std::move(entry));
    for (const xml::Element& child : node.children) {
      if (child.name != "file") {
        continue;
      }
      if (!directory) {
        return fail("entry " + path + " is a file with entries inside");
      }
      if (!file(child, path, depth + 1, seen)) {
        return false;
      }
    }
    return true;
  }
};

}  // namespace

std::optional<std::string> hexDigest(const std::string& style, const std::string& bytes) {
  const auto* md = format::digestFor(style);
  if (md == nullptr) {
    return std::nullopt;
  }
  format::Digest digest(md);
  digest.update(bytes.data(), bytes.size());
  return digest.finishHex();
}

Archive::~Archive() = default;

std::unique_ptr<Archive> Archive::open(const std::filesystem::path& path, std::string& error) {
  std::unique_ptr<Archive> archive(new Archive);
  // O_NOFOLLOW refuses a link as the last path component. O_NONBLOCK keeps the open from waiting
  // for a writer when the path is a FIFO, which the regular-file check then rejects. That check
  // uses fstat on the descriptor, so it describes the file that was really opened.
  archive->fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  if (archive->fd_.get() < 0 || ::fstat(archive->fd_.get(), &st) != 0) {
    error = "cannot open " + path.string() + ": " + std::strerror(errno);
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    error = path.string() + " is not a regular file";
    return nullptr;
  }
  archive->fileSize_ = static_cast<std::uint64_t>(st.st_size);
  const int fd = archive->fd_.get();

  unsigned char fixed[format::kFixedHeaderBytes];
  if (archive->fileSize_ < sizeof fixed || !readAt(fd, 0, reinterpret_cast<char*>(fixed), sizeof fixed) ||
      format::readBig(fixed, 4) != format::kMagic) {
    error = "not an archive";
    return nullptr;
  }
  // After the magic number come, big-endian, the header size (2 bytes at 4), version (2 at 6),
  // compressed table length (8 at 8), expanded length (8 at 16) and checksum algorithm (4 at 24).
  const auto headerSize = format::readBig(fixed + 4, 2);
  const auto version = format::readBig(fixed + 6, 2);
  const auto tocCompressed = format::readBig(fixed + 8, 8);
  const auto tocBytes = format::readBig(fixed + 16, 8);
  const auto algorithm = format::readBig(fixed + 24, 4);
  // The header may exceed the fixed part by at most 64 bytes, which hold the checksum's name. This
  // test also ensures that the subtractions of headerSize further down cannot wrap.
  if (version != format::kVersion || headerSize < sizeof fixed || headerSize > sizeof fixed + 64 ||
      headerSize > archive->fileSize_) {
    error = "unsupported archive header";
    return nullptr;
  }
  if (algorithm != format::kChecksumNamed) {
    error = "the table's checksum is of an unaccepted kind";
    return nullptr;
  }
  std::string name(headerSize - sizeof fixed, '\0');
  if (!readAt(fd, sizeof fixed, name.data(), name.size())) {
    error = "truncated archive header";
    return nullptr;
  }
  // The name ends at its first NUL; without one it fills the rest of the header.
  archive->checksumStyle_ = name.substr(0, name.find('\0'));
  if (!format::digestFor(archive->checksumStyle_)) {
    error = "the table's checksum is of an unaccepted kind";
    return nullptr;
  }
  // These limits are applied before the buffer is sized, so a false length in the header cannot
  // cause a large allocation.
  if (tocCompressed == 0 || tocCompressed > kMaxTocCompressedBytes || tocBytes > kMaxTocBytes ||
      tocCompressed > archive->fileSize_ - headerSize) {
    error = "the table of contents is missing or too large";
    return nullptr;
  }
  archive->tocCompressed_.resize(tocCompressed);
  if (!readAt(fd, headerSize, archive->tocCompressed_.data(), tocCompressed)) {
    error = "truncated table of contents";
    return nullptr;
  }
  archive->heapStart_ = headerSize + tocCompressed;
  const std::uint64_t heapBytes = archive->fileSize_ - archive->heapStart_;
  const auto xml = format::inflateAll(archive->tocCompressed_, tocBytes);
  // The header's expanded length must be met exactly; a shorter result is refused too.
  if (!xml || xml->size() != tocBytes) {
    error = "the table of contents cannot be decompressed";
    return nullptr;
  }
  // xar, toc and the files' elements nested as deep as entries may be, with their data inside.
  std::string why;
  const auto tree = xml::parse(*xml, xml::Limits{kMaxDepth + 8, kMaxTocNodes}, why);
  if (!tree) {
    error = "the table of contents is not readable: " + why;
    return nullptr;
  }
  const xml::Element* toc = tree->name == "xar" ? tree->child("toc") : nullptr;
  if (toc == nullptr) {
    error = "the archive has no table of contents";
    return nullptr;
  }
  const xml::Element* checksum = toc->child("checksum");
  const auto checksumOffset = checksum ? number(*checksum, "offset") : std::nullopt;
  const auto checksumSize = checksum ? number(*checksum, "size") : std::nullopt;
  const auto digestBytes =
      static_cast<std::uint64_t>(EVP_MD_get_size(format::digestFor(archive->checksumStyle_)));
  // The style must match the one in the header, and the size must be that digest's own, 32 bytes
  // for sha256. verifyTocChecksum can then compare the raw bytes directly. Offset and size are
  // tested against the heap in the same order as for file data.
  if (!checksum || attribute(checksum, "style") != archive->checksumStyle_ || !checksumOffset ||
      !checksumSize || *checksumSize != digestBytes || *checksumOffset > heapBytes ||
      *checksumSize > heapBytes - *checksumOffset) {
    error = "the table's checksum is missing or misplaced";
    return nullptr;
  }
  archive->tocChecksum_.resize(*checksumSize);
  if (!readAt(fd, archive->heapStart_ + *checksumOffset, archive->tocChecksum_.data(), *checksumSize)) {
    error = "truncated heap";
    return nullptr;
  }
  if (const xml::Element* signature = toc->child("signature")) {
    Signature s;
    s.style = attribute(signature, "style");
    const auto offset = number(*signature, "offset");
    const auto size = number(*signature, "size");
    // The size limit bounds the buffer allocated below; the range test follows the same pattern as
    // the checksum's.
    if (!offset || !size || *size == 0 || *size > 65536 || *offset > heapBytes ||
        *size > heapBytes - *offset) {
      error = "the signature is misplaced";
      return nullptr;
    }
    s.offset = *offset;
    s.size = *size;
    const xml::Element* keyInfo = signature->child("KeyInfo");
    // KeyInfo or its certificates may be absent. The archive still opens then, with an empty
    // certificate list that verifySignature reports as not signed.
    if (const xml::Element* data = keyInfo ? keyInfo->child("X509Data") : nullptr) {
      for (const xml::Element& value : data->children) {
        if (value.name != "X509Certificate") {
          continue;
        }
        if (s.certificates.size() >= 16) {
          error = "the signature carries too many certificates";
          return nullptr;
        }
        auto der = base64Decode(value.text);
        if (!der) {
          error = "a certificate of the signature is not readable";
          return nullptr;
        }
        s.certificates.push_back(std::move(*der));
      }
    }
    archive->signatureBytes_.resize(s.size);
    if (!readAt(fd, archive->heapStart_ + s.offset, archive->signatureBytes_.data(), s.size)) {
      error = "truncated heap";
      return nullptr;
    }
    archive->signature_ = std::move(s);
  }
  // From here a failure has already set `error` through the parser, so the loop just returns null.
  Parser parser{heapBytes, archive->entries_, error};
  std::set<std::string> seen;
  for (const xml::Element& child : toc->children) {
    if (child.name == "file" && !parser.file(child, "", 0, seen)) {
      return nullptr;
    }
  }
  return archive;
}

// certificateCount() is 0 without a signature, so the optional is read only when it holds one.
std::string Archive::certificateDER(std::size_t i) const {
  return i < certificateCount() ? signature_->certificates[i] : std::string();
}

// Hashes the compressed bytes kept from open(), not the expanded XML.
bool Archive::verifyTocChecksum(std::string& error) const {
  format::Digest digest(format::digestFor(checksumStyle_));
  digest.update(tocCompressed_.data(), tocCompressed_.size());
  if (digest.finishRaw() != tocChecksum_) {
    error = "the table of contents does not match its checksum";
    return false;
  }
  return true;
}

// Checks the signature with the first certificate's key; the other certificates are not consulted
// here. The signed value is the stored checksum, so the result says something about the table only
// together with verifyTocChecksum.
bool Archive::verifySignature(std::string& error) const {
  if (!signature_ || signature_->certificates.empty()) {
    error = "the archive is not signed";
    return false;
  }
  if (signature_->style != "RSA") {
    error = "the signature is of an unaccepted kind";
    return false;
  }
  const auto& der = signature_->certificates.front();
  // d2i_X509 moves the pointer it is given, hence the separate variable.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, void (*)(X509*)> leaf(d2i_X509(nullptr, &p, static_cast<long>(der.size())),
                                              X509_free);
  if (!leaf) {
    error = "the signing certificate is not readable";
    return false;
  }
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(X509_get_pubkey(leaf.get()), EVP_PKEY_free);
  if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) {
    error = "the signing certificate has no RSA key";
    return false;
  }
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                             EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), format::digestFor(checksumStyle_)) != 1) {
    error = "the signature cannot be checked";
    return false;
  }
  // EVP_PKEY_verify takes a finished digest and does not hash its input, so the stored checksum
  // goes in as it is.
  if (EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(signatureBytes_.data()),
                      signatureBytes_.size(), reinterpret_cast<const unsigned char*>(tocChecksum_.data()),
                      tocChecksum_.size()) != 1) {
    error = "the signature does not match the table of contents";
    return false;
  }
  return true;
}

// Reads an entry in chunks, hashes the stored and the extracted bytes, and passes the extracted
// ones to the sink, which may be empty when only the check matters. The digests are compared after
// the last chunk, so a sink must treat what it received as provisional until this returns true.
bool Archive::stream(const Entry& entry, const Sink& sink, std::string& error) const {
  const auto* md = format::digestFor(entry.checksumStyle);
  if (md == nullptr) {
    error = "entry " + entry.path + " has checksums of an unaccepted kind";
    return false;
  }
  format::Digest archived(md);
  format::Digest extracted(md);
  z_stream z{};
  if (entry.compressed && inflateInit(&z) != Z_OK) {
    error = "no decompressor";
    return false;
  }
  std::string in(std::min<std::uint64_t>(format::kChunkBytes, std::max<std::uint64_t>(entry.length, 1)),
                 '\0');
  std::string out(entry.compressed ? format::kChunkBytes : 0, '\0');
  std::uint64_t produced = 0;
  // Stored data has no end marker of its own, so it counts as ended from the start. A compressed
  // entry of length 0 stays unended and fails below.
  bool ended = !entry.compressed;
  bool ok = true;
  for (std::uint64_t done = 0; ok && done < entry.length;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), entry.length - done));
    if (!readAt(fd_.get(), heapStart_ + entry.offset + done, in.data(), n)) {
      error = "entry " + entry.path + ": the archive cannot be read";
      ok = false;
      break;
    }
    done += n;
    archived.update(in.data(), n);
    if (!entry.compressed) {
      produced += n;
      ok = !sink || sink(in.data(), n);
      continue;
    }
    z.next_in = reinterpret_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(n);
    while (ok && z.avail_in > 0 && !ended) {
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      const int status = inflate(&z, Z_NO_FLUSH);
      const std::size_t made = out.size() - z.avail_out;
      // Z_BUF_ERROR only means that this call could make no progress, so it is not damage. The
      // size test runs before the sink is called: data that expands beyond its declared size stops
      // within one output buffer, and the excess is not passed on.
      if ((status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) ||
          produced + made > entry.size) {
        error = "entry " + entry.path + ": its data is damaged";
        ok = false;
        break;
      }
      produced += made;
      extracted.update(out.data(), made);
      ok = !sink || sink(out.data(), made);
      ended = status == Z_STREAM_END;
    }
    // The zlib stream must fill the stored length exactly; leftover bytes in this chunk or unread
    // ones after it are refused.
    if (ok && ended && (z.avail_in > 0 || done < entry.length)) {
      error = "entry " + entry.path + ": data after its end";
      ok = false;
    }
  }
  // Failures inside the loop leave it with break rather than return, so the decompressor is
  // released on those paths too.
  if (entry.compressed) {
    inflateEnd(&z);
  }
  if (!ok) {
    // Fills in a general message only when there is none, which keeps one set by the sink.
    if (error.empty()) {
      error = "entry " + entry.path + " could not be written";
    }
    return false;
  }
  const auto archivedHex = archived.finishHex();
  // Stored data is the same before and after extraction, so one digest serves for both
  // comparisons.
  const auto extractedHex = entry.compressed ? extracted.finishHex() : archivedHex;
  if (!ended || produced != entry.size || archivedHex != entry.archivedChecksum ||
      extractedHex != entry.extractedChecksum) {
    error = "entry " + entry.path + " does not match its checksums";
    return false;
  }
  return true;
}

// Stops at the first file that fails, so `error` names that one. Folders have no data and are
// skipped.
bool Archive::verifyFiles(std::string& error) const {
  for (const auto& entry : entries_) {
    if (entry.type == EntryType::file && !stream(entry, nullptr, error)) {
      return false;
    }
  }
  return true;
}

// Paths are unique in the list, so the first match decides. A folder of that name is passed over
// and ends as "no file".
std::optional<std::string> Archive::readFile(const std::string& path, std::uint64_t maxBytes,
                                             std::string& error) const {
  for (const auto& entry : entries_) {
    if (entry.path != path || entry.type != EntryType::file) {
      continue;
    }
    // stream() never hands over more than entry.size bytes, so this test before reading also
    // bounds the memory used below.
    if (entry.size > maxBytes) {
      error = "entry " + path + " is too large";
      return std::nullopt;
    }
    std::string data;
    if (!stream(
            entry,
            [&](const char* bytes, std::size_t n) {
              data.append(bytes, n);
              return true;
            },
            error)) {
      // The bytes gathered so far are dropped when the checksums fail.
      return std::nullopt;
    }
    return data;
  }
  error = "no file " + path;
  return std::nullopt;
}

}  // namespace kiv::platform::xar
