// What a front end passes along with a creation or a rename for its own hooks of the local data
// manager; the shared operations read only a rename's process name.
#pragma once

#include <boost/optional.hpp>
#include <string>

namespace kiv {

struct AdditionalFSCreateData {
  virtual ~AdditionalFSCreateData() = default;
};

struct AdditionalFSRenameData {
  virtual ~AdditionalFSRenameData() = default;

  // The process that renamed the item, for the events.
  boost::optional<std::string> processName;
};

}  // namespace kiv
