/*
 * Turns away enumeration requests whose size the paging code could not work with. The four checks
 * share one rule, EnumerationPagingTracker::isValidPageSize, and differ in the request field they
 * read and the report they send. They keep no state: a usable size passes without side effects,
 * and a refusal sends one report, so a caller that gets false has no error left to send.
 */
#include "tarnel/ipc/fpe/enumerationsizecheck.h"

#include "shared/logging/log.h"
#include "tarnel/ipc/fpe/enumerationpagingtracker.h"
#include "tarnel/ports/fpesender.h"

namespace kiv {

bool acceptFolderEnumerationRequest(const EnumerationRequest& request, FpeSender& sender) {
  if (EnumerationPagingTracker::isValidPageSize(request.suggestedPageSize)) {
    return true;
  }
  KIV_LOG_WARNING << "Refusing folder enumeration request with a page size of 0 or below: " << request;
  sender.reportFolderEnumerationError(request, EnumerationError::UNKNOWN);
  return false;
}

bool acceptWorkingSetEnumerationRequest(const EnumerationRequest& request, FpeSender& sender) {
  if (EnumerationPagingTracker::isValidPageSize(request.suggestedPageSize)) {
    return true;
  }
  KIV_LOG_WARNING << "Refusing working set enumeration request with a page size of 0 or below: " << request;
  sender.reportWorkingSetEnumerationError(request, EnumerationError::UNKNOWN);
  return false;
}

bool acceptFolderChangeEnumerationRequest(const ChangeEnumerationRequest& request, FpeSender& sender) {
  // Change requests carry a batch size instead of a page size but are held to the same rule: 1
  // passes, 0 and -5 are refused.
  if (EnumerationPagingTracker::isValidPageSize(request.suggestedBatchSize)) {
    return true;
  }
  KIV_LOG_WARNING << "Refusing folder change enumeration request with a batch size of 0 or below: "
                  << request;
  // Unlike the item enumeration reports, this one takes no error code.
  sender.reportFolderChangeEnumerationError(request);
  return false;
}

bool acceptWorkingSetChangeEnumerationRequest(const ChangeEnumerationRequest& request, FpeSender& sender) {
  if (EnumerationPagingTracker::isValidPageSize(request.suggestedBatchSize)) {
    return true;
  }
  KIV_LOG_WARNING << "Refusing working set change enumeration request with a batch size of 0 or below: "
                  << request;
  sender.reportWorkingSetChangeEnumerationError(request);
  return false;
}

}  // namespace kiv
