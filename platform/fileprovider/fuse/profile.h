// What a mount's work costs, by kind: the kernel's requests from their start to their answer, and
// the calls the requests make of the domain's model (listings, sizes, fetches, edits). Counted
// with atomics on the mount's threads; read, and restarted, by whoever asks (the drive bench).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/fileprovider/fuse/mountmodel.h"

namespace kiv::platform::fileprovider::fuse {

// One kind's figures since the profile last restarted.
struct Cost {
  std::string what;
  std::uint64_t count = 0;
  double seconds = 0;  // in all
  double longest = 0;
};

class Profile {
 public:
  enum Kind : std::size_t {
    Lookup,
    Getattr,
    Setattr,
    Opendir,
    Readdir,
    Readdirplus,
    Open,
    Read,
    Write,
    Release,
    Create,
    Mkdir,
    Unlink,
    Rmdir,
    Rename,
    Other,
    ModelSize,
    ModelList,
    ModelFetch,
    ModelEdit,
    kKinds
  };

  void add(Kind kind, std::chrono::steady_clock::duration took);
  // The kinds that ran, the costliest first; with `restart`, counted from zero afterwards.
  std::vector<Cost> costs(bool restart);

 private:
  struct Figures {
    std::atomic<std::uint64_t> count{0};
    std::atomic<std::uint64_t> nanoseconds{0};
    std::atomic<std::uint64_t> longest{0};
  };
  std::array<Figures, kKinds> figures_;
};

// The model's calls, timed into the profile, then answered by `inner`.
std::shared_ptr<MountModel> timedModel(std::shared_ptr<MountModel> inner, Profile& profile);

}  // namespace kiv::platform::fileprovider::fuse
