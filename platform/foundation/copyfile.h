// The system's file copy with cloning: clone where the file system can (FICLONE), else
// copy the data in the kernel (copy_file_range), else read and write.
#pragma once

#include <cstdint>

namespace kiv::platform {

// Remove an existing destination first.
inline constexpr std::uint32_t kCopyfileUnlink = 1u << 21;
// Try a clone before copying the data.
inline constexpr std::uint32_t kCopyfileClone = 1u << 24;
// Create the destination exclusively: fail with EEXIST when anything (a symbolic link
// included) is at `to`, instead of replacing it; it wins over kCopyfileUnlink.
inline constexpr std::uint32_t kCopyfileExcl = 1u << 17;

// Copies the file `from` to `to` with its data, permission bits, times and extended
// attributes, like the system's copyfile(3) without a state object. A symbolic link at
// `from` is copied as a link, never followed. Without kCopyfileUnlink an existing
// destination file is overwritten in place. Returns 0, or -1 with errno set; on failure a
// destination this call created is removed, so no partial copy is left behind.
int copyfile(const char* from, const char* to, std::uint32_t flags);

// Copies the data of the open file `in`, from its current offset, into the open file `out`, a
// piece at a time in the kernel (cloned first with kCopyfileClone, where both lie on one file
// system that can); nothing else of the file. Returns 0, or -1 with errno set.
int copyfileData(int in, int out, std::uint32_t flags);

}  // namespace kiv::platform

namespace kp = kiv::platform;
