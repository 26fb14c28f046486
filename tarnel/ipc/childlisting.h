// A folder's children query answered in batches: the handler builds the records under the
// engine-wide mutex and hands them on as it goes, so that they can be encoded and sent while the
// rest are built.
#pragma once

#include <cstdint>
#include <vector>

#include "SyncToTarnel.h"

namespace kiv {

// Where the records go, in the folder's child order. begin() comes once, before any batch, when
// the handler knows that it answers and with how many records; an error found before it is the
// call's error, thrown by the handler as the generated call would. A sink may throw to end the
// listing (its connection failed); the handler lets that pass.
class ChildListingSink {
 public:
  virtual ~ChildListingSink() = default;
  virtual void begin(std::uint32_t count) = 0;
  // Takes the records. `batch` is left empty, or holding records of an earlier batch that the
  // sink is done with: built over again (each assigned a default record first), they spare the
  // handler an allocation per text.
  virtual void add(std::vector<NodeMetadata>& batch) = 0;
};

// What answers `getAllSyncableChildItemMetadatasByParentInode` in batches.
class ChildListingSource {
 public:
  virtual ~ChildListingSource() = default;
  // The records of getAllSyncableChildItemMetadatasByParentInode, into `sink`; the records added
  // total the count given to begin().
  virtual void listSyncableChildren(std::int64_t parentInodeId, ChildListingSink& sink) = 0;
};

// The records of a listing in one vector, for callers that want them whole.
class ChildListingCollector : public ChildListingSink {
 public:
  explicit ChildListingCollector(std::vector<NodeMetadata>& records) : records_(records) {}
  void begin(std::uint32_t count) override {
    records_.clear();
    records_.reserve(count);
  }
  void add(std::vector<NodeMetadata>& batch) override {
    // The generated record has no move constructor: each is swapped into its place.
    for (NodeMetadata& record : batch) {
      swap(records_.emplace_back(), record);
    }
    batch.clear();
  }

 private:
  std::vector<NodeMetadata>& records_;
};

}  // namespace kiv
