// The only kind of item the extension hands to the File Provider framework. So far the answers of
// searches carry it; its fields come with the item factory.
#pragma once

namespace kiv::extension {

class FileProviderItem {
 public:
  virtual ~FileProviderItem() = default;
};

}  // namespace kiv::extension
