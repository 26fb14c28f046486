/*
 * Increments the node counters chosen by mask_ and takes the change back unless it is committed.
 * Both increment methods first save the chosen counters. The destructor restores whatever is still
 * saved, and commit empties the saved values so that nothing is restored.
 */
#include "tarnel/model/filetree/incrementfsnodeattributetx.h"

#include "tarnel/model/filetree/fsnode/macfsnode.h"

namespace kiv {

IncrementFSNodeAttributeTx::~IncrementFSNodeAttributeTx() {
  if (oldSyncAnchor_) {
    node_.setSyncAnchor(*oldSyncAnchor_);
  }
  if (oldContentVersion_) {
    node_.setContentVersion(*oldContentVersion_);
  }
  if (oldMetadataVersion_) {
    node_.setMetadataVersion(*oldMetadataVersion_);
  }
}

void IncrementFSNodeAttributeTx::increment() {
  // Saving comes before the first change: if a later increment throws, the destructor can still
  // restore the counters already moved.
  saveOldValues();
  if (mask_ & kSyncAnchor) {
    node_.incrementSyncAnchor();
  }
  if (mask_ & kContentVersion) {
    node_.incrementContentVersion();
  }
  if (mask_ & kMetadataVersion) {
    node_.incrementMetadataVersion();
  }
}

void IncrementFSNodeAttributeTx::incrementByStep(std::uint64_t step) {
  saveOldValues();
  if (mask_ & kSyncAnchor) {
    node_.incrementSyncAnchorByStep(step);
  }
  if (mask_ & kContentVersion) {
    node_.incrementContentVersionByStep(step);
  }
  if (mask_ & kMetadataVersion) {
    node_.incrementMetadataVersionByStep(step);
  }
}

void IncrementFSNodeAttributeTx::commit() noexcept {
  oldSyncAnchor_.reset();
  oldContentVersion_.reset();
  oldMetadataVersion_.reset();
}

void IncrementFSNodeAttributeTx::saveOldValues() {
  // Counters outside the mask stay unsaved, so the rollback cannot overwrite changes made to them
  // elsewhere.
  if (mask_ & kSyncAnchor) {
    oldSyncAnchor_ = node_.getSyncAnchor();
  }
  if (mask_ & kContentVersion) {
    oldContentVersion_ = node_.getContentVersion();
  }
  if (mask_ & kMetadataVersion) {
    oldMetadataVersion_ = node_.getMetadataVersion();
  }
}

}  // namespace kiv
