/*
 * Builds the folder tree of a run and reads, writes and generates the files in it. The constructor
 * fixes the root first, since every other path is computed from it on request. Reading comes in
 * two forms: one throws when the file must exist, the other returns nothing, and the log tails
 * build on the second so that explaining a failure raises no error over a missing log.
 */
#include "testing/e2e/workspace.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace kiv::e2e {

namespace fs = std::filesystem;

Workspace::Workspace(std::string product) : product_(std::move(product)) {
  std::string pattern = (fs::temp_directory_path() / "kiv-mainjob.XXXXXX").string();
  // mkdtemp overwrites the X's in place, so the pattern must be a writable string; afterwards it
  // holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot create a temporary folder in " + fs::temp_directory_path().string());
  }
  root_ = pattern;
  for (const fs::path& folder : {home(), platformRoot(), runtime(), container(), cloud(), logs()}) {
    fs::create_directories(folder);
    // The umask affects the mode at creation, so the mode is set to exactly 0700 afterwards.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  }
}

fs::path Workspace::engineLogs() const {
  return home() / "Library/Logs/Kiv" / product_;
}

fs::path Workspace::database() const {
  return home() / "Library/Application Support/Kiv" / product_ / "data/tarnelfs.db";
}

std::string readWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot read " + path.string());
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeWhole(const fs::path& path, const std::string& contents) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  // The stream buffers, so a full disk may show only at the flush; the destructor would swallow
  // that error.
  if (!out.flush()) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

std::optional<std::string> readIfThere(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file sets the fail bit on text, not on in, and so yields an empty string; a failed
  // open yields nothing.
  return in ? std::optional<std::string>(text.str()) : std::nullopt;
}

std::string noise(std::size_t size, std::uint64_t seed) {
  std::string bytes(size, '\0');
  // Xorshift never leaves zero; the added 1 makes seed 0 start at 1.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Size 10 takes eight bytes from the first word and two from the second.
    for (std::size_t b = 0; b < 8 && i + b < size; ++b) {
      bytes[i + b] = static_cast<char>((x >> (8 * b)) & 0xff);
    }
  }
  return bytes;
}

std::string tailOf(const fs::path& path, std::size_t lines) {
  const auto text = readIfThere(path);
  if (!text || text->empty()) {
    return {};
  }
  std::vector<std::string> all;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    all.push_back(line);
  }
  std::string tail = "\n      the end of " + path.filename().string() + ":";
  // With 12 lines and a limit of 5 this starts at index 7; the comparison keeps the unsigned
  // subtraction from wrapping for shorter files.
  for (std::size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) {
    tail += "\n        " + all[i].substr(0, 300);
  }
  return tail;
}

std::string newestLogTail(const fs::path& folder) {
  std::error_code ec;
  fs::path newest;
  fs::file_time_type newestTime;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    // The empty check comes first because newestTime has no meaningful value until a file is
    // taken.
    if (entry.is_regular_file() && (newest.empty() || entry.last_write_time() > newestTime)) {
      newest = entry.path();
      newestTime = entry.last_write_time();
    }
  }
  return newest.empty() ? std::string() : tailOf(newest);
}

}  // namespace kiv::e2e
