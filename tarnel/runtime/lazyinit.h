// A holder of one object that is created on first use, so that records which never need it
// (most cache records never wait or write) do not pay for it.
#pragma once

#include <memory>

namespace kiv {

// Takes no lock: the owner serializes the first calls of get().
template <class T>
class LazyInit {
 public:
  T* get() {
    if (!value_) {
      value_.reset(new T());
    }
    return value_.get();
  }
  T* get() const {
    if (!value_) {
      value_.reset(new T());
    }
    return value_.get();
  }

  // Whether get() has created the object; never creates it.
  bool isInitialized() const { return value_ != nullptr; }

 private:
  mutable std::unique_ptr<T> value_;
};

}  // namespace kiv
