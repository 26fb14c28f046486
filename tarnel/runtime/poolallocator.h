// Memory for the small objects that the engine keeps one or more of per item of the drive (nodes,
// the entries of the maps that hold them, cache file records): taken from large blocks without
// the header and the rounding to 16 bytes that malloc gives every allocation, which for objects
// of 32 to 170 bytes costs a tenth to a half of their size.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace kiv::util {

// All objects of one size. Thread-safe. A freed object's memory serves the next object of its
// size; the blocks go back to the system when the last object of the size is freed, so memory
// that a whole tree gave back is not kept for good.
//
// Blocks are small while the pool is small. Once it holds kLargePoolBytes, each further block is
// one huge page of the processor, mapped on its own and aligned: where the system backs memory
// with transparent huge pages unasked, a million nodes then cost a few hundred page faults instead
// of some sixty thousand, and their walks far fewer misses of the address translation cache. The
// blocks do not ask for huge pages (MADV_HUGEPAGE): a system asked for one compacts its memory
// inside the page fault to find it, which on a busy machine made a large load several times
// slower.
class FixedSizePool {
 public:
  static constexpr std::size_t kGranule = alignof(std::max_align_t) < 8 ? alignof(std::max_align_t) : 8;
  static constexpr std::size_t kBlockBytes = 64 * 1024;
  static constexpr std::size_t kHugeBlockBytes = 2 * 1024 * 1024;
  static constexpr std::size_t kLargePoolBytes = 32 * 1024 * 1024;

  // The one pool of objects of `size` bytes (at most kMaxSize), made on first use and never
  // destroyed, so that objects freed at exit still find it.
  static FixedSizePool& forSize(std::size_t size);
  static constexpr std::size_t kMaxSize = 512;

  void* allocate();
  void deallocate(void* object) noexcept;

  // Objects of this pool that are not freed.
  std::size_t liveObjects() const;

 private:
  explicit FixedSizePool(std::size_t size) : size_(size) {}

  // Small blocks from malloc, huge ones mapped on their own, so that nothing else shares their
  // pages.
  class Block {
   public:
    explicit Block(bool huge);
    Block(Block&& other) noexcept : data_(other.data_), huge_(other.huge_) { other.data_ = nullptr; }
    Block& operator=(Block&&) = delete;
    ~Block();
    char* data() const { return data_; }
    std::size_t bytes() const { return huge_ ? kHugeBlockBytes : kBlockBytes; }

   private:
    char* data_;
    bool huge_;
  };
  void addBlock();

  // The sections it guards are a few instructions long and rarely contended (the engine does its
  // work under one mutex): a spin costs one atomic operation where a mutex costs two calls. A
  // waiter that finds the holder descheduled gives its turn away instead of spinning on.
  class SpinLock {
   public:
    void lock() noexcept {
      for (int spins = 0; flag_.test_and_set(std::memory_order_acquire); ++spins) {
        if (spins >= kSpinsBeforeYield) {
          std::this_thread::yield();
        }
      }
    }
    void unlock() noexcept { flag_.clear(std::memory_order_release); }

   private:
    static constexpr int kSpinsBeforeYield = 64;
    std::atomic_flag flag_;
  };

  const std::size_t size_;  // a multiple of kGranule
  mutable SpinLock spin_;
  void* freeList_ = nullptr;  // each freed object holds the next one's address
  char* unused_ = nullptr;    // the rest of the newest block, never handed out yet
  char* unusedEnd_ = nullptr;
  std::vector<Block> blocks_;
  std::size_t blockBytes_ = 0;  // of all blocks
  std::size_t live_ = 0;
};

// Under AddressSanitizer every object comes from operator new instead, so that a use after free
// or past the end is still caught.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kPoolsInUse = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kPoolsInUse = false;
#else
inline constexpr bool kPoolsInUse = true;
#endif
#else
inline constexpr bool kPoolsInUse = true;
#endif

// An allocator for containers and std::allocate_shared: single objects from the pool of their
// size, arrays (a hash map's buckets) and objects too large from operator new.
template <class T>
class PoolAllocator {
 public:
  using value_type = T;

  PoolAllocator() noexcept = default;
  template <class U>
  PoolAllocator(const PoolAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n == 1 && kPooled) {
      return static_cast<T*>(FixedSizePool::forSize(sizeof(T)).allocate());
    }
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* object, std::size_t n) noexcept {
    if (n == 1 && kPooled) {
      FixedSizePool::forSize(sizeof(T)).deallocate(object);
    } else {
      std::allocator<T>().deallocate(object, n);
    }
  }

  template <class U>
  bool operator==(const PoolAllocator<U>&) const noexcept {
    return true;
  }

 private:
  static constexpr bool kPooled =
      kPoolsInUse && sizeof(T) <= FixedSizePool::kMaxSize && alignof(T) <= FixedSizePool::kGranule;
};

// std::make_shared in pooled memory: the object and its control block in one pooled chunk.
template <class T, class... Args>
std::shared_ptr<T> makePooledShared(Args&&... args) {
  return std::allocate_shared<T>(PoolAllocator<T>(), std::forward<Args>(args)...);
}

// For classes that are allocated one by one with new and have no subclasses: `static void*
// operator new(std::size_t size) { return util::poolNew(size); }` and the matching sized delete.
inline void* poolNew(std::size_t size) {
  return kPoolsInUse && size <= FixedSizePool::kMaxSize ? FixedSizePool::forSize(size).allocate()
                                                        : ::operator new(size);
}
inline void poolDelete(void* object, std::size_t size) noexcept {
  if (kPoolsInUse && size <= FixedSizePool::kMaxSize) {
    FixedSizePool::forSize(size).deallocate(object);
  } else {
    ::operator delete(object);
  }
}

}  // namespace kiv::util
