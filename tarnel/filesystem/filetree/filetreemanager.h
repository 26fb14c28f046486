// The entry point through which the engine's other parts read and change the file tree.
#pragma once

namespace kiv {

class FileTree;

class FileTreeManager {
 public:
  virtual ~FileTreeManager() = default;

  // The managed tree, for walks over all of it. Callers hold the engine-wide mutex.
  virtual FileTree& getFileTree() = 0;
};

}  // namespace kiv
