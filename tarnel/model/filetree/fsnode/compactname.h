// The storage of a node's name: names of up to kInlineCapacity bytes live inside the object,
// longer ones in one allocation of their own. Most names of a drive fit, which spares every such
// node the allocation a string would make for a name of more than fifteen bytes.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>
#include <utility>

namespace kiv {

class CompactName {
 public:
  static constexpr std::size_t kInlineCapacity = 27;

  CompactName() noexcept = default;
  explicit CompactName(std::string_view text) { assign(text); }
  CompactName(const CompactName& other) : CompactName(other.view()) {}
  CompactName& operator=(const CompactName& other) {
    assign(other.view());
    return *this;
  }
  ~CompactName() { release(); }

  // Leaves the name unchanged when the allocation fails.
  void assign(std::string_view text) {
    if (text.size() <= kInlineCapacity) {
      char copy[kInlineCapacity];
      std::memcpy(copy, text.data(), text.size());  // `text` may point into this name
      release();
      std::memcpy(bytes_, copy, text.size());
      size_ = static_cast<unsigned char>(text.size());
      return;
    }
    Heap heap{new char[text.size()], text.size()};
    std::memcpy(heap.data, text.data(), text.size());
    release();
    std::memcpy(bytes_, &heap, sizeof heap);
    size_ = kOnHeap;
  }

  std::string_view view() const noexcept {
    if (size_ != kOnHeap) {
      return {bytes_, size_};
    }
    const Heap heap = onHeap();
    return {heap.data, heap.size};
  }

 private:
  struct Heap {
    char* data;
    std::size_t size;
  };
  static constexpr unsigned char kOnHeap = 0xff;
  static_assert(sizeof(Heap) <= kInlineCapacity && kInlineCapacity < kOnHeap);

  Heap onHeap() const noexcept {
    Heap heap;
    std::memcpy(&heap, bytes_, sizeof heap);
    return heap;
  }
  void release() noexcept {
    if (size_ == kOnHeap) {
      delete[] onHeap().data;
    }
    size_ = 0;
  }

  // Byte-aligned, so that it fills the gap behind the smaller members before it.
  char bytes_[kInlineCapacity] = {};
  unsigned char size_ = 0;  // the inline length, or kOnHeap
};

static_assert(sizeof(CompactName) == CompactName::kInlineCapacity + 1 && alignof(CompactName) == 1);

}  // namespace kiv
