/*
 * Picks the clock the process reads and tells listeners when a manual one moves. clock() prefers
 * the pointer stored by setClock() and otherwise falls back to a default chosen once from the
 * environment. ManualClock::advance() changes the time under the clock's own mutex, then calls the
 * listeners under a separate one.
 */
#include "platform/dispatch/clock.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>

namespace kiv::platform::dispatch {

namespace {

class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
};

Clock& defaultClock() {
  static Clock* clock = []() -> Clock* {
    const char* setting = std::getenv("KIV_DISPATCH_CLOCK");
    if (setting != nullptr && std::strcmp(setting, "manual") == 0) {
      return new ManualClock;
    }
    return new SteadyClock;
  }();
  return *clock;
}

std::atomic<Clock*> gClock{nullptr};

struct Listeners {
  std::mutex mutex;  // guards the map and is held while listeners run
  std::map<ClockListenerId, std::function<void()>> listeners;
  ClockListenerId next = 1;
};

Listeners& listeners() {
  static Listeners* state = new Listeners;
  return *state;
}

}  // namespace

Clock::time_point ManualClock::now() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return now_;
}

void ManualClock::advance(duration by) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ += by;
  }
  // The time's lock is already released here, so a listener may call now() on this clock.
  Listeners& state = listeners();
  // Held through every call, so removeClockListener() cannot return while a listener runs. The
  // mutex is not recursive: a listener must not add or remove listeners.
  std::lock_guard<std::mutex> lock(state.mutex);
  for (const auto& [id, listener] : state.listeners) {
    listener();
  }
}

Clock& clock() {
  Clock* set = gClock.load();
  return set != nullptr ? *set : defaultClock();
}

void setClock(Clock* clock) {
  gClock.store(clock);
}

ManualClock* manualClock() {
  return dynamic_cast<ManualClock*>(&clock());
}

ClockListenerId addClockListener(std::function<void()> listener) {
  Listeners& state = listeners();
  std::lock_guard<std::mutex> lock(state.mutex);
  const ClockListenerId id = state.next++;
  state.listeners.emplace(id, std::move(listener));
  return id;
}

void removeClockListener(ClockListenerId id) {
  Listeners& state = listeners();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.listeners.erase(id);
}

}  // namespace kiv::platform::dispatch
