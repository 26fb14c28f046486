// For the tests of the content cache and its transactions: the engine's File Provider cache
// over a temporary cache folder, a real tarnelfs.db and a small tree, with the domain's
// temporary directory set and helpers to write and read the files around it.
#pragma once

#include <sys/stat.h>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>

#include "tarnel/fpe/cache/fpe/fpecache.h"
#include "tarnel/fpe/cache/fpe/fpecachepolicy_testsupport.h"

namespace kiv::test {

// Writes `contents` to a new file (and its folders).
inline void writeFile(const boost::filesystem::path& path, const std::string& contents) {
  boost::filesystem::create_directories(path.parent_path());
  std::ofstream(path.string(), std::ios::binary) << contents;
}

// The file's contents; none when it cannot be read.
inline std::optional<std::string> readFile(const boost::filesystem::path& path) {
  std::ifstream in(path.string(), std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names directly inside a folder.
inline std::set<std::string> listFolder(const boost::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : boost::filesystem::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

inline IntervalSet intervals(std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> ranges) {
  IntervalSet set;
  for (const auto& [lower, upper] : ranges) {
    set.add(Interval::right_open(lower, upper));
  }
  return set;
}

// The cache is built at once; the domain's temporary directory is "tmp" beside the cache folder.
struct FpeCacheFixture : FpeCachePolicyFixture {
  FpeCacheFixture() {
    boost::filesystem::create_directories(temporaryDirectory());
    domain.setTemporaryDirectory(temporaryDirectory());
    build();
  }

  boost::filesystem::path temporaryDirectory() const {
    return boost::filesystem::path((dir.path() / "tmp").string());
  }

  // A file under the root with no record yet.
  FSFilePtr addFile(const std::string& name) {
    return tree->addFile(tree->getFileTree().getRootFolder(), name, {});
  }

  // A file whose record holds `contents` completely (moved in as the extension's content).
  FSFilePtr addCompleteFile(const std::string& name, const std::string& contents, bool dirty = false) {
    FSFilePtr file = addFile(name);
    const boost::filesystem::path content = temporaryDirectory() / ("content-" + name);
    writeFile(content, contents);
    cache->createCacheFile(*file, content, contents.size(), false);
    if (dirty) {
      cache->markCacheFileDirty(*file);
    }
    return file;
  }

  // A file whose record of `size` bytes has nothing downloaded.
  FSFilePtr addEmptyFile(const std::string& name, std::uint64_t size) {
    FSFilePtr file = addFile(name);
    cache->CoreCache::createCacheFile(*file, size);
    return file;
  }

  std::optional<std::string> dataOf(const MacFSFile& file) const {
    return readFile(cache->getCacheFilePath(file));
  }
  std::set<std::string> cacheFolder() const { return listFolder(cacheDir()); }
};

}  // namespace kiv::test
