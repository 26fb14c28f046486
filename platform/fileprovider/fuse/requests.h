// What every request handler of the mount starts from: its mount, the path of a node, and how long
// the kernel keeps what it is told (kCacheSeconds, mount.h).
#pragma once

#include <cerrno>
#include <optional>
#include <string>

#include "platform/fileprovider/fuse/mountimpl.h"

namespace kiv::platform::fileprovider::fuse {

inline Mount::Impl& mountOf(fuse_req_t req) {
  return *static_cast<Mount::Impl*>(fuse_req_userdata(req));
}

// The request's path of `node`, or the answer ENOENT given.
inline std::optional<std::string> pathOrFail(fuse_req_t req, fuse_ino_t node) {
  auto path = mountOf(req).nodes.path(node);
  if (!path) {
    fuse_reply_err(req, ENOENT);
  }
  return path;
}

// Makes the contents of the item at the path present for the request's program, waiting as long as
// the program does (an interrupt gives up); an errno value, 0 when done.
int fetch(fuse_req_t req, const std::string& path);

}  // namespace kiv::platform::fileprovider::fuse
