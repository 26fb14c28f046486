/*
 * Collects a tree of folders, files and in-memory bytes and writes it as one archive: header,
 * compressed table of contents, checksum, optional signature, then the files' data. The add
 * methods only build nodes, and file contents are read in write(), so sources must stay in place
 * until then. write() first packs the data into an unlinked heap file, because the table needs
 * each file's offset and digests, and the checksum and signature need the finished table. The
 * parts are then joined in a temporary file that is renamed over the output. Failures are thrown
 * as std::runtime_error.
 */
#include "platform/xar/writer.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <sstream>
#include <stdexcept>

#include "platform/foundation/uniquefd.h"
#include "platform/xar/xarformat.h"

namespace kiv::platform::xar {

namespace pt = boost::property_tree;

namespace {

// Used for the digests, the table and the header. write() also fixes 32 checksum bytes and
// EVP_sha256(), which have to change along with it.
constexpr char kStyle[] = "sha256";

// Adds the text for the current errno, so it belongs directly after the call that failed.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

void writeAll(int fd, const char* data, std::size_t n) {
  if (!platform::writeAll(fd, {data, n})) {
    fail("cannot write the archive");
  }
}

// Reads a file's contents in chunks, or hands over bytes already in memory.
class Source {
 public:
  // A null `bytes` selects the file. The string is not owned and must outlive the source, and an
  // empty string is still valid content. O_NOFOLLOW refuses a file that has become a link since it
  // was added.
  Source(const std::filesystem::path& path, const std::string* bytes) : bytes_(bytes) {
    if (bytes_ == nullptr) {
      fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      if (fd_.get() < 0) {
        fail("cannot read " + path.string());
      }
    }
  }
  // The next chunk; empty at the end.
  std::string_view next(std::string& buffer) {
    // In-memory content is viewed in place and leaves `buffer` untouched. For a file, the returned
    // view points into `buffer` and holds only until the next call.
    if (bytes_ != nullptr) {
      const auto n = std::min(format::kChunkBytes, bytes_->size() - at_);
      const std::string_view chunk(bytes_->data() + at_, n);
      at_ += n;
      return chunk;
    }
    buffer.resize(format::kChunkBytes);
    for (;;) {
      // A read may return less than a full chunk. Only an empty result means the end, and that is
      // what callers test for.
      const auto got = ::read(fd_.get(), buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got < 0) {
        fail("cannot read a file");
      }
      return std::string_view(buffer.data(), static_cast<std::size_t>(got));
    }
  }

 private:
  UniqueFd fd_;
  const std::string* bytes_;
  std::size_t at_ = 0;
};

// Where one file's data went. `length` counts the bytes in the archive and `size` the original
// ones, and `archived` and `extracted` are the digests of those two forms.
struct Placed {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t size = 0;
  bool compressed = false;
  std::string archived;
  std::string extracted;
};

}  // namespace

// One entry of the tree. By default it is a folder with mode 0755, which suits the root and
// parents made on the way. A file takes its content from `bytes` if that is set, even when empty,
// and otherwise from `source`.
struct Writer::Node {
  std::string name;
  bool directory = true;
  std::uint32_t mode = 0755;
  std::filesystem::path source;
  std::optional<std::string> bytes;
  std::vector<std::unique_ptr<Node>> children;

  Node* child(const std::string& n) {
    for (auto& c : children) {
      if (c->name == n) {
        return c.get();
      }
    }
    return nullptr;
  }
};

// The root has no name and is not written as an entry. Its children go directly into the table.
Writer::Writer() : root_(std::make_unique<Node>()) {}
// Defined here because destroying the unique_ptr needs the full Node type, which exists only in
// this file.
Writer::~Writer() = default;

// Walks the path one name at a time and creates what is missing: "a/b" finds or makes a, then b
// inside it. An empty path returns the root.
Writer::Node& Writer::ensureDirectory(const std::string& path) {
  Node* node = root_.get();
  std::size_t at = 0;
  while (at < path.size()) {
    const auto slash = path.find('/', at);
    const auto end = slash == std::string::npos ? path.size() : slash;
    const auto name = path.substr(at, end - at);
    Node* next = node->child(name);
    if (next == nullptr) {
      node->children.push_back(std::make_unique<Node>());
      next = node->children.back().get();
      next->name = name;
    }
    if (!next->directory) {
      throw std::runtime_error(path + " passes through a file");
    }
    node = next;
    at = end + 1;
  }
  return *node;
}

// Makes missing parents but refuses a name that is already taken. The returned node is still
// marked as a folder, so the callers turn it into a file. The reference survives later additions
// because the children are held by pointer.
Writer::Node& Writer::add(const std::string& path) {
  const auto slash = path.rfind('/');
  Node& parent = slash == std::string::npos ? *root_ : ensureDirectory(path.substr(0, slash));
  const auto name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || parent.child(name) != nullptr) {
    throw std::runtime_error("cannot add " + path);
  }
  parent.children.push_back(std::make_unique<Node>());
  Node& node = *parent.children.back();
  node.name = name;
  return node;
}

void Writer::addDirectory(const std::string& path, std::uint32_t mode) {
  // Works on a folder that already exists, for example one made as a parent, and the last mode
  // given wins. The mask drops the setuid, setgid and sticky bits.
  ensureDirectory(path).mode = mode & 0777;
}

void Writer::addFile(const std::string& path, const std::filesystem::path& source, std::uint32_t mode) {
  Node& node = add(path);
  node.directory = false;
  node.mode = mode & 0777;
  node.source = source;
}

void Writer::addBytes(const std::string& path, std::string bytes, std::uint32_t mode) {
  Node& node = add(path);
  node.directory = false;
  node.mode = mode & 0777;
  node.bytes = std::move(bytes);
}

void Writer::addTree(const std::string& path, const std::filesystem::path& folder) {
  const auto status = std::filesystem::symlink_status(folder);
  addDirectory(path, static_cast<std::uint32_t>(status.permissions()) & 0777);
  std::vector<std::filesystem::directory_entry> entries(std::filesystem::directory_iterator(folder), {});
  // Directory iteration has no fixed order. Sorting gives the same tree the same entry order and
  // ids each time.
  std::sort(entries.begin(), entries.end());
  for (const auto& entry : entries) {
    const auto name = path + "/" + entry.path().filename().string();
    const auto s = entry.symlink_status();
    const auto mode = static_cast<std::uint32_t>(s.permissions()) & 0777;
    if (s.type() == std::filesystem::file_type::directory) {
      addTree(name, entry.path());
    } else if (s.type() == std::filesystem::file_type::regular) {
      addFile(name, entry.path(), mode);
    } else {
      // Links and special files stop the build rather than being skipped, so the archive can't
      // silently lack something.
      throw std::runtime_error(entry.path().string() + " is neither a file nor a folder");
    }
  }
}

void Writer::write(const std::filesystem::path& output) const {
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(nullptr, EVP_PKEY_free);
  std::uint64_t signatureBytes = 0;
  // The key is loaded before any data is written, since its size decides where the data starts.
  if (signer_) {
    std::unique_ptr<BIO, int (*)(BIO*)> bio(
        BIO_new_mem_buf(signer_->privateKeyPem.data(), static_cast<int>(signer_->privateKeyPem.size())),
        BIO_free);
    key.reset(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) {
      throw std::runtime_error("the signing key is not an RSA key in PEM");
    }
    signatureBytes = static_cast<std::uint64_t>(EVP_PKEY_get_size(key.get()));
  }
  const std::uint64_t checksumBytes = 32;
  // Offsets in the table count from the start of the checksum. With a 2048-bit key the signature
  // takes 256 bytes, so the first file lies at 32 + 256 = 288; unsigned, it lies at 32.
  const std::uint64_t dataStart = checksumBytes + signatureBytes;

  // The files' data first, into a heap file beside the output; the table records where it went.
  std::string heapName = output.string() + ".heap.XXXXXX";
  UniqueFd heap(::mkostemp(heapName.data(), O_CLOEXEC));
  if (heap.get() < 0) {
    fail("cannot make a heap file beside " + output.string());
  }
  ::unlink(heapName.c_str());
  // Counts the bytes that are final. During a compression attempt the file position runs ahead of
  // it, and the rewind returns to this value.
  std::uint64_t heapAt = 0;
  // Appends one file's data to the heap and returns its table values. Compressed data is kept only
  // if it is smaller, and otherwise the source is read again and stored as it is.
  const auto place = [&](const Node& node) {
    Placed placed;
    placed.offset = dataStart + heapAt;
    std::string buffer;
    format::Digest raw(format::digestFor(kStyle));
    format::Digest packed(format::digestFor(kStyle));
    std::uint64_t packedLength = 0;
    if (compress_) {
      z_stream z{};
      if (deflateInit(&z, 6) != Z_OK) {
        throw std::runtime_error("no compressor");
      }
      std::string out(format::kChunkBytes, '\0');
      Source source(node.source, node.bytes ? &*node.bytes : nullptr);
      int flush = Z_NO_FLUSH;
      while (flush != Z_FINISH) {
        const auto chunk = source.next(buffer);
        raw.update(chunk.data(), chunk.size());
        placed.size += chunk.size();
        // The empty chunk at the end still goes through deflate(), now with Z_FINISH, which brings
        // out the data zlib has held back.
        flush = chunk.empty() ? Z_FINISH : Z_NO_FLUSH;
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
        z.avail_in = static_cast<uInt>(chunk.size());
        // A completely filled buffer may mean that more output is waiting, so deflate() is called
        // again until it leaves room.
        do {
          z.next_out = reinterpret_cast<Bytef*>(out.data());
          z.avail_out = static_cast<uInt>(out.size());
          deflate(&z, flush);
          const auto made = out.size() - z.avail_out;
          packed.update(out.data(), made);
          writeAll(heap.get(), out.data(), made);
          packedLength += made;
        } while (z.avail_out == 0);
      }
      deflateEnd(&z);
      placed.extracted = raw.finishHex();
      // Equal size is not enough. An empty file deflates to 8 bytes, and since 8 < 0 is false it
      // ends up stored.
      if (packedLength < placed.size) {
        placed.compressed = true;
        placed.length = packedLength;
        placed.archived = packed.finishHex();
        heapAt += packedLength;
        return placed;
      }
      // Not worth it: store the bytes as they are in place of the compressed ones.
      if (::ftruncate(heap.get(), static_cast<off_t>(heapAt)) != 0 ||
          ::lseek(heap.get(), static_cast<off_t>(heapAt), SEEK_SET) < 0) {
        fail("cannot rewind the heap file");
      }
    }
    // A new source is needed because the first one has been read to its end. The size is reset
    // below as it was already counted in that pass.
    Source source(node.source, node.bytes ? &*node.bytes : nullptr);
    format::Digest stored(format::digestFor(kStyle));
    placed.size = 0;
    for (auto chunk = source.next(buffer); !chunk.empty(); chunk = source.next(buffer)) {
      stored.update(chunk.data(), chunk.size());
      writeAll(heap.get(), chunk.data(), chunk.size());
      placed.size += chunk.size();
    }
    placed.length = placed.size;
    // Stored bytes are the original bytes, so one digest serves for both forms.
    placed.archived = placed.extracted = stored.finishHex();
    heapAt += placed.size;
    return placed;
  };

  pt::ptree toc;
  std::time_t now = std::time(nullptr);
  char created[32];
  std::strftime(created, sizeof created, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
  toc.put("creation-time", created);
  pt::ptree& checksum = toc.add("checksum", "");
  // Boost's XML writer turns children of "<xmlattr>" into attributes of the element.
  checksum.put("<xmlattr>.style", kStyle);
  checksum.put("offset", 0);
  checksum.put("size", checksumBytes);
  if (signer_) {
    pt::ptree& signature = toc.add("signature", "");
    signature.put("<xmlattr>.style", "RSA");
    signature.put("offset", checksumBytes);
    signature.put("size", signatureBytes);
    pt::ptree& data = signature.put("KeyInfo.X509Data", "");
    signature.put("KeyInfo.<xmlattr>.xmlns", "http://www.w3.org/2000/09/xmldsig#");
    for (const auto& der : signer_->certificates) {
      // Base64 needs 4 characters for each started group of 3 bytes, and EVP_EncodeBlock() adds a
      // null byte. For 1000 bytes that is 4 * 334 + 1 = 1337, and the resize below cuts it to
      // 1336.
      std::string text(4 * ((der.size() + 2) / 3) + 1, '\0');
      const int n =
          EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                          reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size()));
      text.resize(static_cast<std::size_t>(n));
      data.add("X509Certificate", text);
    }
  }
  int id = 0;
  // A std::function, so that the lambda can call itself for the children. Each folder is described
  // before its contents, and a file's data is placed at the moment its entry is written, so heap
  // and table share one order.
  std::function<void(const Node&, pt::ptree&)> describe = [&](const Node& node, pt::ptree& parent) {
    pt::ptree& element = parent.add("file", "");
    element.put("<xmlattr>.id", ++id);
    element.put("name", node.name);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", node.mode);
    element.put("mode", mode);
    if (node.directory) {
      element.put("type", "directory");
      for (const auto& child : node.children) {
        describe(*child, element);
      }
      return;
    }
    element.put("type", "file");
    const auto placed = place(node);
    pt::ptree& data = element.add("data", "");
    data.put("offset", placed.offset);
    data.put("length", placed.length);
    data.put("size", placed.size);
    data.put("encoding.<xmlattr>.style", placed.compressed ? format::kEncodingZlib : format::kEncodingStored);
    data.put("archived-checksum", placed.archived);
    data.put("archived-checksum.<xmlattr>.style", kStyle);
    data.put("extracted-checksum", placed.extracted);
    data.put("extracted-checksum.<xmlattr>.style", kStyle);
  };
  for (const auto& child : root_->children) {
    describe(*child, toc);
  }
  pt::ptree document;
  document.add_child("xar.toc", toc);
  std::ostringstream xml;
  pt::write_xml(xml, document);
  const auto tocText = xml.str();
  // The checksum below covers these compressed bytes and not the XML, so nothing may change them
  // after this point.
  const auto tocCompressed = format::deflateAll(tocText, 9);
  format::Digest digest(format::digestFor(kStyle));
  digest.update(tocCompressed.data(), tocCompressed.size());
  const auto tocChecksum = digest.finishRaw();
  std::string signature;
  if (key) {
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                               EVP_PKEY_CTX_free);
    std::size_t length = signatureBytes;
    signature.resize(length);
    // The digest is already made, so this call hashes nothing itself: naming SHA-256 only puts its
    // identifier into the padding. The length must match the reserved size exactly, because the
    // offsets in the signed table depend on it.
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                      reinterpret_cast<const unsigned char*>(tocChecksum.data()), tocChecksum.size()) != 1 ||
        length != signatureBytes) {
      throw std::runtime_error("cannot sign the archive");
    }
  }

  std::string header;
  const std::string name = std::string(kStyle) + '\0';
  // Rounds up to a multiple of four: "sha256" and its null byte are 7 bytes, giving 8. The
  // header's size field includes this, and the resize below fills the gap with zeros.
  const std::size_t named = (name.size() + 3) / 4 * 4;
  format::appendBig(header, format::kMagic, 4);
  format::appendBig(header, format::kFixedHeaderBytes + named, 2);
  format::appendBig(header, format::kVersion, 2);
  format::appendBig(header, tocCompressed.size(), 8);
  format::appendBig(header, tocText.size(), 8);
  format::appendBig(header, format::kChecksumNamed, 4);
  header += name;
  header.resize(format::kFixedHeaderBytes + named, '\0');

  // Made in the output's own folder, so the final rename does not cross file systems.
  std::string outName = output.string() + ".tmp.XXXXXX";
  UniqueFd out(::mkostemp(outName.data(), O_CLOEXEC));
  if (out.get() < 0) {
    fail("cannot write beside " + output.string());
  }
  try {
    // The order must match the table's offsets: the checksum at 0, the signature at 32, then the
    // data. Without a signer the signature is empty and adds nothing.
    writeAll(out.get(), header.data(), header.size());
    writeAll(out.get(), tocCompressed.data(), tocCompressed.size());
    writeAll(out.get(), tocChecksum.data(), tocChecksum.size());
    writeAll(out.get(), signature.data(), signature.size());
    // Writing left the heap's position at its end, so the copy has to start by going back.
    if (::lseek(heap.get(), 0, SEEK_SET) < 0) {
      fail("cannot read the heap file");
    }
    std::string buffer(format::kChunkBytes, '\0');
    for (;;) {
      const auto got = ::read(heap.get(), buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got < 0) {
        fail("cannot read the heap file");
      }
      if (got == 0) {
        break;
      }
      writeAll(out.get(), buffer.data(), static_cast<std::size_t>(got));
    }
    // mkostemp() creates the file for its owner alone, so the mode is widened before the file gets
    // its final name.
    if (::fchmod(out.get(), 0644) != 0 || ::rename(outName.c_str(), output.c_str()) != 0) {
      fail("cannot put " + output.string() + " in place");
    }
  } catch (...) {
    ::unlink(outName.c_str());
    // The temporary file is gone by now, and an earlier output of that name is still as it was,
    // because the rename is the last step that can fail.
    throw;
  }
}

}  // namespace kiv::platform::xar
