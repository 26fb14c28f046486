// The problem-item counts that the sync application reports, as the menu and the problem-items
// window read them.
#pragma once

#include <cstdint>

namespace kiv::ui {

struct ProblemItemCount {
  std::int64_t all = 0;
  std::int64_t localOnly = 0;
};

// Any thread.
class ProblemItemsController {
 public:
  static ProblemItemCount count();
  static void setCount(ProblemItemCount count);
};

// The counts as the window of the older upload-failure experience shows them.
class ProblemItemsLegacyController {
 public:
  static ProblemItemCount count();
  static void setCount(ProblemItemCount count);
};

}  // namespace kiv::ui
