// The attributes of a node that a file-system front end asks for.
#pragma once

#include <cstdint>

namespace kiv {

// Members a front end does not fill stay zero.
struct MacNodeInfo {
  std::uint64_t inodeId = 0;
  bool isFile = false;
  bool isFolder = false;
  // The cache's size for a file; 4096 for a folder.
  std::uint64_t size = 0;
  std::int64_t numLinks = 0;
  // Seconds since the epoch.
  std::int64_t createdAt = 0;
  std::int64_t modifiedAt = 0;
  std::int64_t accessedAt = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  // BSD flags.
  std::uint32_t flags = 0;
  std::uint16_t permissionBits = 0;
};

}  // namespace kiv
