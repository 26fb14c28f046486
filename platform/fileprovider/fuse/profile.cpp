/*
 * Keeps running totals of how often each kind of work ran, how long it took in all and how long
 * the longest run took. Durations come in through add(), either directly or from TimedModel, a
 * wrapper that forwards calls to another model and measures them on the way. The counters are
 * separate atomics without a lock, so threads can add while costs() reads or restarts them.
 * costs() turns them into named rows in seconds.
 */
#include "platform/fileprovider/fuse/profile.h"

#include <algorithm>
#include <utility>

namespace kiv::platform::fileprovider::fuse {

namespace {

// Indexed by Profile::Kind, so the order must follow the enum. A new kind needs its name at the
// same position: a shorter list still compiles, but leaves a null pointer from which costs() would
// build a string.
constexpr const char* kNames[Profile::kKinds] = {"lookup",
                                                 "getattr",
                                                 "setattr",
                                                 "opendir",
                                                 "readdir",
                                                 "readdirplus",
                                                 "open",
                                                 "read",
                                                 "write",
                                                 "release",
                                                 "create",
                                                 "mkdir",
                                                 "unlink",
                                                 "rmdir",
                                                 "rename",
                                                 "other",
                                                 "model: size of a file not fetched",
                                                 "model: folder listing",
                                                 "model: fetch",
                                                 "model: edit"};

using Clock = std::chrono::steady_clock;

// Several methods share one kind: the size of a single file and the sizes of a whole folder both
// count as one ModelSize call. The profile is held by reference and must outlive this object,
// while the inner model is kept alive by it.
class TimedModel : public MountModel {
 public:
  TimedModel(std::shared_ptr<MountModel> inner, Profile& profile)
      : inner_(std::move(inner)), profile_(profile) {}

  std::optional<std::uint64_t> datalessSize(const std::string& path) override {
    return timed(Profile::ModelSize, [&] { return inner_->datalessSize(path); });
  }
  std::map<std::string, std::uint64_t> datalessSizes(const std::string& folder) override {
    return timed(Profile::ModelSize, [&] { return inner_->datalessSizes(folder); });
  }
  int prepareFolder(const std::string& path, bool complete) override {
    return timed(Profile::ModelList, [&] { return inner_->prepareFolder(path, complete); });
  }
  int materialize(const std::string& path, const Caller& caller, Cancellation& cancel) override {
    return timed(Profile::ModelFetch, [&] { return inner_->materialize(path, caller, cancel); });
  }
  int makeFolder(const std::string& path) override {
    return timed(Profile::ModelEdit, [&] { return inner_->makeFolder(path); });
  }
  int createFile(const std::string& path) override {
    return timed(Profile::ModelEdit, [&] { return inner_->createFile(path); });
  }
  int writing(const std::string& path, bool create, std::uint64_t& hold) override {
    return timed(Profile::ModelEdit, [&] { return inner_->writing(path, create, hold); });
  }
  // Passed on untimed, so it appears in no figure; it also returns nothing, and timed() needs a
  // result to hold.
  void closed(std::uint64_t hold) override { inner_->closed(hold); }
  int modified(const std::string& path) override {
    return timed(Profile::ModelEdit, [&] { return inner_->modified(path); });
  }
  int timesChanged(const std::string& path) override {
    return timed(Profile::ModelEdit, [&] { return inner_->timesChanged(path); });
  }
  int move(const std::string& from, const std::string& to, bool replace) override {
    return timed(Profile::ModelEdit, [&] { return inner_->move(from, to, replace); });
  }
  int remove(const std::string& path) override {
    return timed(Profile::ModelEdit, [&] { return inner_->remove(path); });
  }
  int synced() override {
    return timed(Profile::ModelEdit, [&] { return inner_->synced(); });
  }

 private:
  // Holds the result while the time is added, then returns it unchanged. A call that throws is not
  // counted, because add() is then skipped.
  template <class Call>
  auto timed(Profile::Kind kind, Call call) -> decltype(call()) {
    const auto started = Clock::now();
    auto result = call();
    profile_.add(kind, Clock::now() - started);
    return result;
  }

  std::shared_ptr<MountModel> inner_;
  Profile& profile_;
};

}  // namespace

void Profile::add(Kind kind, Clock::duration took) {
  const auto nanoseconds =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
  Figures& f = figures_[kind];
  f.count.fetch_add(1, std::memory_order_relaxed);
  f.nanoseconds.fetch_add(nanoseconds, std::memory_order_relaxed);
  // Raises the maximum without a lock. A failed exchange reloads `longest`, and the loop ends once
  // the stored value is at least as large. With 500 stored and 800 measured it tries to write 800;
  // if another thread stored 900 first, 800 > 900 is false and 900 stays.
  for (std::uint64_t longest = f.longest.load(std::memory_order_relaxed);
       nanoseconds > longest && !f.longest.compare_exchange_weak(longest, nanoseconds);) {
  }
}

std::vector<Cost> Profile::costs(bool restart) {
  std::vector<Cost> result;
  for (std::size_t kind = 0; kind < kKinds; ++kind) {
    Figures& f = figures_[kind];
    // exchange(0) reads and clears a figure in one step, so an addition lands either in this
    // result or in the next. The three figures are taken one after another, not as one snapshot.
    const std::uint64_t count = restart ? f.count.exchange(0) : f.count.load();
    const std::uint64_t nanoseconds = restart ? f.nanoseconds.exchange(0) : f.nanoseconds.load();
    const std::uint64_t longest = restart ? f.longest.exchange(0) : f.longest.load();
    if (count > 0) {
      // Nanoseconds become seconds here: 2500000 gives 0.0025.
      result.push_back(Cost{kNames[kind], count, static_cast<double>(nanoseconds) / 1e9,
                            static_cast<double>(longest) / 1e9});
    }
  }
  // Ordered by total time, so many short calls can rank above one long call.
  std::sort(result.begin(), result.end(), [](const Cost& a, const Cost& b) { return a.seconds > b.seconds; });
  return result;
}

// The caller must keep `profile` alive for as long as the returned model is used.
std::shared_ptr<MountModel> timedModel(std::shared_ptr<MountModel> inner, Profile& profile) {
  return std::make_shared<TimedModel>(std::move(inner), profile);
}

}  // namespace kiv::platform::fileprovider::fuse
