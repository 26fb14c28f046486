// A loss of power for SQLite databases, for tests: a file system layer (an SQLite VFS over the
// default one) that notes, beside each database and write-ahead log below a folder, the bytes every
// write since the file's last sync replaced; dropUnsyncedWrites() puts them back, as a disk that
// lost its cache would leave the file. The notes are written as the writes happen, so that they
// outlive a process killed at any point.
#pragma once

#include <filesystem>

namespace kiv::test {

// Makes the layer SQLite's default for the databases and logs below `folder` opened from now on.
// Returns false when SQLite has no default layer to build on. Once per process.
bool installPowerLossVfs(const std::filesystem::path& folder);

// The file as the last sync left it: every write and truncation noted since undone, newest first,
// and the notes removed. Throws std::runtime_error when the file or its notes cannot be read.
// Returns how many writes were undone.
std::size_t dropUnsyncedWrites(const std::filesystem::path& file);

// The notes of `file`: "<file>.unsynced".
std::filesystem::path unsyncedNotesOf(const std::filesystem::path& file);

}  // namespace kiv::test
