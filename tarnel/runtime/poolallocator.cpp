#include "tarnel/runtime/poolallocator.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <cstdlib>

namespace kiv::util {

FixedSizePool& FixedSizePool::forSize(std::size_t size) {
  assert(size <= kMaxSize && "pooled objects are small");
  constexpr std::size_t kPools = kMaxSize / kGranule + 1;
  // Never destroyed: trivially destructible storage, and pools that outlive every object.
  static std::array<std::once_flag, kPools> made;
  static std::array<FixedSizePool*, kPools> pools{};
  // Room for the link of the free list in every object.
  const std::size_t granules =
      std::max<std::size_t>((size + kGranule - 1) / kGranule, sizeof(void*) / kGranule);
  std::call_once(made[granules], [&] { pools[granules] = new FixedSizePool(granules * kGranule); });
  return *pools[granules];
}

void* FixedSizePool::allocate() {
  std::lock_guard<SpinLock> lock(spin_);
  void* object;
  if (freeList_ != nullptr) {
    object = freeList_;
    freeList_ = *static_cast<void**>(object);
  } else {
    if (unused_ == nullptr || static_cast<std::size_t>(unusedEnd_ - unused_) < size_) {
      addBlock();
    }
    object = unused_;
    unused_ += size_;
  }
  ++live_;
  return object;
}

void FixedSizePool::deallocate(void* object) noexcept {
  std::lock_guard<SpinLock> lock(spin_);
  *static_cast<void**>(object) = freeList_;
  freeList_ = object;
  if (--live_ == 0) {
    // One small block stays for the next objects, so that a size whose only object comes and
    // goes does not take and return a block each time.
    while (blocks_.size() > 1) {
      blocks_.pop_back();
    }
    blockBytes_ = kBlockBytes;
    freeList_ = nullptr;
    unused_ = blocks_.front().data();
    unusedEnd_ = unused_ + kBlockBytes;
  }
}

std::size_t FixedSizePool::liveObjects() const {
  std::lock_guard<SpinLock> lock(spin_);
  return live_;
}

FixedSizePool::Block::Block(bool huge) : data_(nullptr), huge_(huge) {
  if (!huge) {
    data_ = static_cast<char*>(std::malloc(kBlockBytes));
  } else {
    // Twice the size, then cut to the one whole aligned huge page inside.
    void* mapped =
        ::mmap(nullptr, 2 * kHugeBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped != MAP_FAILED) {
      const auto start = reinterpret_cast<std::uintptr_t>(mapped);
      const std::uintptr_t aligned = (start + kHugeBlockBytes - 1) & ~std::uintptr_t{kHugeBlockBytes - 1};
      if (aligned > start) {
        ::munmap(mapped, aligned - start);
      }
      ::munmap(reinterpret_cast<void*>(aligned + kHugeBlockBytes), start + kHugeBlockBytes - aligned);
      data_ = reinterpret_cast<char*>(aligned);
    }
  }
  if (data_ == nullptr) {
    throw std::bad_alloc();
  }
}

FixedSizePool::Block::~Block() {
  if (data_ == nullptr) {
    return;
  }
  if (huge_) {
    ::munmap(data_, kHugeBlockBytes);
  } else {
    std::free(data_);
  }
}

void FixedSizePool::addBlock() {
  blocks_.emplace_back(blockBytes_ >= kLargePoolBytes);
  blockBytes_ += blocks_.back().bytes();
  unused_ = blocks_.back().data();
  unusedEnd_ = unused_ + blocks_.back().bytes();
}

}  // namespace kiv::util
