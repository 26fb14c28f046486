// Makes a package archive: folders and files under their archive paths, zlib-compressed where that
// helps, each with sha256 checksums, and optionally signed with an RSA key over the table's checksum.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kiv::platform::xar {

struct SigningIdentity {
  // The signing key (PEM; RSA).
  std::string privateKeyPem;
  // DER, leaf first. Not checked against the key: a test may pair any.
  std::vector<std::string> certificates;
};

// Collects entries, then write() makes the archive in one go. Not thread-safe.
class Writer {
 public:
  Writer();
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Archive paths are relative names joined by "/"; a folder is added before what it holds
  // (addFile and addBytes add missing folders themselves, 0755).
  void addDirectory(const std::string& path, std::uint32_t mode = 0755);
  void addFile(const std::string& path, const std::filesystem::path& source, std::uint32_t mode);
  void addBytes(const std::string& path, std::string bytes, std::uint32_t mode);
  // Adds a folder's files and folders below `path`, with their modes; a link or another kind of
  // file in it is refused with std::runtime_error.
  void addTree(const std::string& path, const std::filesystem::path& folder);

  void setCompression(bool compress) { compress_ = compress; }
  void setSigner(SigningIdentity identity) { signer_ = std::move(identity); }

  // Writes the archive to `output` (replaced through a rename); std::runtime_error on failure.
  void write(const std::filesystem::path& output) const;

 private:
  struct Node;
  Node& ensureDirectory(const std::string& path);
  Node& add(const std::string& path);

  std::unique_ptr<Node> root_;
  bool compress_ = true;
  std::optional<SigningIdentity> signer_;
};

}  // namespace kiv::platform::xar
