// The seam through which the content cache has batched node and last-used changes written to
// the database before it queries it.
#pragma once

namespace kiv {

class FlushUnwrittenDBChanges {
 public:
  virtual ~FlushUnwrittenDBChanges() = default;
  // Writes what is batched at once. The caller holds the engine-wide mutex.
  virtual void flushDBChanges() = 0;
};

}  // namespace kiv
