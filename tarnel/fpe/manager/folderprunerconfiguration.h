// The folder pruner's settings, read once by the engine application and copied into the pruner.
#pragma once

#include <boost/chrono/duration.hpp>
#include <cstdint>

namespace kiv {

struct FolderPrunerConfiguration {
  // Off in the File Provider engine: the pruner is built and configured but never runs.
  bool enabled = false;
  boost::chrono::seconds runInterval{3600};
  // Folders unused for longer are pruned whatever the size of the tree.
  boost::chrono::seconds inactiveFolderInterval{2592000};
  // Folders used within this interval are never pruned.
  boost::chrono::seconds activeFolderInterval{604800};
  // Folders between the two intervals are pruned only while the tree holds more nodes.
  std::uint64_t maxNodesSize = 100000;
  // Detection in one run stops once the candidates' children reach this count.
  std::uint64_t maxNodesPerRun = 1000;
};

}  // namespace kiv
