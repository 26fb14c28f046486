/*
 * Proves that LazyInit builds its object on the first get() and returns the same one afterwards.
 */
#include "tarnel/runtime/lazyinit.h"

#include <gtest/gtest.h>

namespace {

struct Counted {
  static inline int constructed = 0;
  Counted() { ++constructed; }
};

TEST(LazyInitTest, TheFirstGetCreatesTheOneObject) {
  // The counter is static, so it is reset for a repeated run.
  Counted::constructed = 0;
  const kiv::LazyInit<Counted> holder;
  EXPECT_FALSE(holder.isInitialized());
  EXPECT_EQ(Counted::constructed, 0);
  Counted* first = holder.get();
  EXPECT_EQ(holder.get(), first);
  // Selects the non-const overload, which must share the object.
  EXPECT_EQ(const_cast<kiv::LazyInit<Counted>&>(holder).get(), first);
  EXPECT_EQ(Counted::constructed, 1);
  EXPECT_TRUE(holder.isInitialized());

  const kiv::LazyInit<int> number;
  // `new T()` value-initializes, so the int is 0.
  EXPECT_EQ(*number.get(), 0);
}

}  // namespace
