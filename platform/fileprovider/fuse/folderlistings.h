// The mount's answers to a program reading a folder: its entries from the backing folder, read
// again from the start on rewinddir, with their attributes for a long listing, and synced.
#pragma once

#include <cstddef>

#include "platform/fileprovider/fuse/mountimpl.h"

namespace kiv::platform::fileprovider::fuse::folders {

void opendir(fuse_req_t req, fuse_ino_t node, fuse_file_info* fi);
void readdir(fuse_req_t req, fuse_ino_t node, std::size_t size, off_t offset, fuse_file_info* fi);
void readdirplus(fuse_req_t req, fuse_ino_t node, std::size_t size, off_t offset, fuse_file_info* fi);
void fsyncdir(fuse_req_t req, fuse_ino_t node, int dataOnly, fuse_file_info* fi);
void releasedir(fuse_req_t req, fuse_ino_t node, fuse_file_info* fi);

}  // namespace kiv::platform::fileprovider::fuse::folders
