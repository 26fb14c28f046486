// The empty base that forbids copying; the engine's abstract interfaces derive from it privately.
#pragma once

namespace kiv {

class NonCopyable {
 protected:
  NonCopyable() = default;
  ~NonCopyable() = default;

 public:
  NonCopyable(const NonCopyable&) = delete;
  NonCopyable& operator=(const NonCopyable&) = delete;
};

}  // namespace kiv
