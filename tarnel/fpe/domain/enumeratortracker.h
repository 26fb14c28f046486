// The materialized set: the items whose contents the File Provider system holds, as the
// extension reports them.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "tarnel/runtime/exception/baseexception.h"
#include "tarnel/runtime/inodeid.h"
#include "tarnel/runtime/randomnumwrapper.h"

namespace kiv {

// An incremental update arrived before the first complete enumeration.
KIV_DECLARE_EXCEPTION(FpeMaterializedSetInvalidUpdateException, BaseException);

class EnumeratorTracker {
 public:
  virtual ~EnumeratorTracker() = default;

  // A complete enumeration (enumeratedFromScratch) replaces the set and makes it ready; an
  // incremental one before that throws FpeMaterializedSetInvalidUpdateException and changes
  // nothing. `added` is applied before `removed`, so an item in both ends up absent.
  virtual void update(const std::vector<InodeId>& added, const std::vector<InodeId>& removed,
                      bool enumeratedFromScratch) = 0;
  virtual bool isPresent(InodeId inodeId) = 0;
  // Up to `sampleSize` items, ascending, chosen uniformly from a window of `windowSize`
  // consecutive items at a random position; the whole set when it is smaller than the sample.
  virtual std::vector<InodeId> getRandomSampleFromMaterializedSet(int sampleSize, int windowSize) = 0;
  // The highest start position of a window of `windowSize` items; 0 when the window covers the set.
  virtual std::uint64_t getMaxOffsetForRandomSampling(int windowSize) = 0;
  // Whether a complete enumeration has been received; never false again once true.
  virtual bool isReady() = 0;
};

// Not thread-safe: every caller goes through the cache with the engine mutex held.
// `random` must outlive the tracker.
class EnumeratorTrackerImpl : public EnumeratorTracker {
 public:
  explicit EnumeratorTrackerImpl(RandomNumWrapper& random) : random_(random) {}

  void update(const std::vector<InodeId>& added, const std::vector<InodeId>& removed,
              bool enumeratedFromScratch) override;
  bool isPresent(InodeId inodeId) override;
  std::vector<InodeId> getRandomSampleFromMaterializedSet(int sampleSize, int windowSize) override;
  std::uint64_t getMaxOffsetForRandomSampling(int windowSize) override;
  bool isReady() override;

  const std::set<InodeId>& getEnumeratedInodes() const { return materialized_; }

 private:
  RandomNumWrapper& random_;
  std::set<InodeId> materialized_;
  bool ready_ = false;
};

}  // namespace kiv
