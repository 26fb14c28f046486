// The progress of one piece of work as the system's frameworks hand it between the worker and
// whoever waits: unit counts, cancellation with a handler, and observers of every change.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace kiv::platform {

// Safe to use from any thread. Handlers and observers run on the thread that made the change,
// after the change and outside the object's lock, so they may read the progress or change it.
class Progress {
 public:
  using Observer = std::function<void(const Progress&)>;
  using ObserverToken = std::uint64_t;

  explicit Progress(std::int64_t totalUnitCount = 0) : total_(totalUnitCount) {}
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  std::int64_t totalUnitCount() const;
  void setTotalUnitCount(std::int64_t units);
  std::int64_t completedUnitCount() const;
  void setCompletedUnitCount(std::int64_t units);
  // Counts in files, beside the unit counts, for a progress over many files; none until set.
  std::optional<std::int64_t> fileTotalCount() const;
  void setFileTotalCount(std::optional<std::int64_t> files);
  std::optional<std::int64_t> fileCompletedCount() const;
  void setFileCompletedCount(std::optional<std::int64_t> files);

  // completed / total, within [0, 1]; 0 while the total is not positive.
  double fractionCompleted() const;
  // The total is positive and reached.
  bool isFinished() const;

  bool isCancelled() const;
  // The first call marks the progress cancelled and runs the cancellation handler once; later
  // calls do nothing.
  void cancel();
  // Runs at the cancellation; set on a progress already cancelled, it runs at once.
  void setCancellationHandler(std::function<void()> handler);

  // Told after every change of the counts and after the cancellation.
  ObserverToken addObserver(Observer observer);
  void removeObserver(ObserverToken token);

 private:
  void notify();

  mutable std::mutex mutex_;  // guards the fields below
  std::int64_t total_;
  std::int64_t completed_ = 0;
  std::optional<std::int64_t> fileTotal_;
  std::optional<std::int64_t> fileCompleted_;
  bool cancelled_ = false;
  std::function<void()> cancellationHandler_;
  std::map<ObserverToken, Observer> observers_;
  ObserverToken nextToken_ = 1;
};

}  // namespace kiv::platform

namespace kp = kiv::platform;
