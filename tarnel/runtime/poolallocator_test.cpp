#include "tarnel/runtime/poolallocator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kiv::util {
namespace {

// A size that nothing else in this program pools, so that the counts are this test's alone.
constexpr std::size_t kSize = 504;

TEST(FixedSizePoolTest, ObjectsNeverOverlapAndFreedMemoryServesTheNextOnes) {
  FixedSizePool& pool = FixedSizePool::forSize(kSize);
  EXPECT_EQ(&pool, &FixedSizePool::forSize(kSize - 3));  // sizes share a pool per 8 bytes
  ASSERT_EQ(pool.liveObjects(), 0u);

  // More than one block's worth, each filled with its own byte.
  std::vector<unsigned char*> objects;
  for (int i = 0; i < 300; ++i) {
    objects.push_back(static_cast<unsigned char*>(pool.allocate()));
    std::memset(objects.back(), i & 0xff, kSize);
  }
  EXPECT_EQ(pool.liveObjects(), objects.size());
  for (std::size_t i = 0; i < objects.size(); ++i) {
    for (std::size_t b = 0; b < kSize; ++b) {
      ASSERT_EQ(objects[i][b], i & 0xff) << i;
    }
  }
  // The most recently freed memory is handed out first.
  void* freed = objects[7];
  pool.deallocate(freed);
  EXPECT_EQ(pool.allocate(), freed);

  for (unsigned char* object : objects) {
    pool.deallocate(object);
  }
  EXPECT_EQ(pool.liveObjects(), 0u);
  // The blocks went back but for one; the pool serves as before.
  void* again = pool.allocate();
  std::memset(again, 1, kSize);
  pool.deallocate(again);
}

struct Counted {
  static inline int alive = 0;
  explicit Counted(std::string text) : text(std::move(text)) { ++alive; }
  Counted(Counted&& other) noexcept : text(std::move(other.text)) { ++alive; }
  ~Counted() { --alive; }
  std::string text;
};

TEST(PoolAllocatorTest, MapsAndSharedObjectsBuildAndDestroyTheirObjects) {
  {
    std::unordered_map<int, Counted, std::hash<int>, std::equal_to<int>,
                       PoolAllocator<std::pair<const int, Counted>>>
        map;
    for (int i = 0; i < 1000; ++i) {
      map.emplace(i, Counted(std::to_string(i) + std::string(30, 'x')));
    }
    map.erase(17);
    EXPECT_EQ(Counted::alive, 999);
    EXPECT_EQ(map.at(999).text, "999" + std::string(30, 'x'));

    std::weak_ptr<Counted> weak;
    {
      auto shared = std::allocate_shared<Counted>(PoolAllocator<Counted>(), "shared");
      weak = shared;
      EXPECT_EQ(Counted::alive, 1000);
    }
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(Counted::alive, 999);
  }
  EXPECT_EQ(Counted::alive, 0);
}

TEST(FixedSizePoolTest, ThreadsShareAPool) {
  FixedSizePool& pool = FixedSizePool::forSize(kSize);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&pool, t] {
      std::vector<void*> mine;
      for (int round = 0; round < 200; ++round) {
        for (int i = 0; i < 20; ++i) {
          mine.push_back(pool.allocate());
          std::memset(mine.back(), t, kSize);
        }
        for (void* object : mine) {
          ASSERT_EQ(static_cast<unsigned char*>(object)[kSize - 1], t);
          pool.deallocate(object);
        }
        mine.clear();
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(pool.liveObjects(), 0u);
}

}  // namespace
}  // namespace kiv::util
