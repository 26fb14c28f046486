/*
 * Maps the named kinds to fixed texts in a switch without a default, so compilers can warn about
 * an enumerator left out, while other values reach the numeric fallback.
 */
#include "tarnel/fpe/filelevelevent/fleoperationtype.h"

namespace kiv {

std::string getLogString(FleOperationType type) {
  switch (type) {
    case FleOperationType::Create:
      return "Create";
    case FleOperationType::Edit:
      return "Edit";
    case FleOperationType::Delete:
      return "Delete";
    case FleOperationType::Move:
      return "Move";
    case FleOperationType::BecameIgnored:
      return "BecameIgnored";
    case FleOperationType::BecameNotIgnored:
      return "BecameNotIgnored";
  }
  return std::to_string(static_cast<std::int32_t>(type));
}

}  // namespace kiv
