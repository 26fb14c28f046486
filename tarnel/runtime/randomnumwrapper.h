// A source of uniform random numbers that tests can replace with a fixed sequence.
#pragma once

#include <cstdint>
#include <random>

namespace kiv {

class RandomNumWrapper {
 public:
  virtual ~RandomNumWrapper() = default;
  // A uniform integer in the closed range [0, max].
  virtual std::uint64_t getRandomNum(std::uint64_t max) = 0;
};

// Seeds a fresh generator from the random device at every call: no state survives a call.
class RandomNumWrapperImpl : public RandomNumWrapper {
 public:
  std::uint64_t getRandomNum(std::uint64_t max) override {
    std::mt19937_64 generator(randomDevice_());
    return std::uniform_int_distribution<std::uint64_t>(0, max)(generator);
  }

 private:
  std::random_device randomDevice_;
};

}  // namespace kiv
