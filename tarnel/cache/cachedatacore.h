// The handle on one data file of the cache: the folder and the id that name it, a descriptor that
// is opened on first use, writes of received byte ranges at their offsets, and removal.
#pragma once

#include <boost/filesystem/path.hpp>
#include <string>
#include <string_view>

#include "tarnel/cache/cachetypes.h"
#include "tarnel/runtime/checkablemutexlock.h"
#include "tarnel/runtime/noncopyable.h"

namespace kiv {

// Used only by the thread that holds the engine-wide mutex. Errors of opening, seeking,
// writing and removing are boost::filesystem::filesystem_error.
class CacheDataCore : private NonCopyable {
 public:
  // A new id: a random version-4 UUID in its 36-character lowercase form. Thread-safe.
  static std::string createCacheId();

  // `directory` is read at every use, so the data file follows it; it must outlive the object.
  // Every file of the drive has a record, and a function object per record would cost each of
  // them its size.
  CacheDataCore(const boost::filesystem::path& directory, std::string cacheDataId);
  ~CacheDataCore();

  // The directory with the id appended.
  boost::filesystem::path getCacheFilePath() const;
  std::string getCacheDataId() const;
  // Names another data file; the stream is not touched.
  void setCacheDataId(std::string cacheDataId);

  // Something is there under the data file's name (a folder counts, a broken link does not).
  bool exists() const;

  // Opens the data file for reading and writing, creating it when missing; an open stream is
  // left as it is. New data files are readable by their owner only.
  void openFileStream(CheckableMutexLock& lock);
  void openFileStreamImpl();
  void closeFileStream();
  void closeFileStreamImpl();
  bool isFileStreamOpen() const;

  // Writes all of `bytes` at the interval's lower bound, creating the file when missing. The
  // upper bound is not used: the caller makes it lower + bytes.size().
  void write(const ConstBuffer& bytes, const Interval& interval, CheckableMutexLock& lock);

  // Allocates the data file's blocks for its first `size` bytes ahead of the writes, the size it
  // shows unchanged, so that the writes that follow only fill them: a file written a chunk at a
  // time otherwise has the file system reserve and map its blocks one by one, which costs about
  // as much as copying the bytes. A file system that cannot is no error; the writes then allocate
  // as usual.
  void reserve(std::uint64_t size, CheckableMutexLock& lock);

  // Closes the stream and removes the data file; a missing file is no error.
  void clear();

 private:
  // An id in the form createCacheId makes, as its sixteen bytes; any other id as its text on
  // the heap. Every file of the drive has a record, and a string would allocate for each id.
  class CompactId {
   public:
    CompactId() = default;
    explicit CompactId(std::string_view text) { assign(text); }
    CompactId(const CompactId&) = delete;
    CompactId& operator=(const CompactId&) = delete;
    ~CompactId() { release(); }
    void assign(std::string_view text);
    std::string text() const;

   private:
    enum class Kind : unsigned char { Uuid, Text };
    void release() noexcept;

    unsigned char bytes_[16] = {};  // the UUID, or a pointer to the text (size first)
    Kind kind_ = Kind::Text;
  };

  const boost::filesystem::path* directory_;
  // The open data file, or -1: opened on first use, kept open between the writes of a download.
  int fd_ = -1;
  CompactId cacheDataId_;
};

}  // namespace kiv
