// The engine's drive: the object that brings the engine's file system into service and then
// holds the main thread for as long as the engine runs.
#pragma once

#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

#include "tarnel/runtime/noncopyable.h"

namespace kiv {

class BaseDrive : private NonCopyable {
 public:
  virtual ~BaseDrive();

  // Blocks the calling thread, the main one, until the engine must stop.
  virtual void mount() = 0;

  // Slots run once per mount, in connection order, on the thread that mounts.
  boost::signals2::connection addDriveMountedCallback(const boost::signals2::slot<void()>& slot);
  // Runs every connected slot on the calling thread.
  void notifyMountAppeared();

 private:
  boost::signals2::signal<void()> driveMounted_;
};

}  // namespace kiv
