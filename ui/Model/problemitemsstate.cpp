#include "ui/Model/problemitemsstate.h"

namespace kiv::ui {

ProblemItemsState::ProblemItemsState() {
  refresh();
}

void ProblemItemsState::refresh() {
  const bool upload = !uploadErrorsData.empty();
  const bool other = !otherErrorsData.empty();
  // Once there is any row the upload section shows, with its table or its empty label; the other
  // section shows only with rows of its own.
  setShowLabelNoErrors(!upload && !other);
  setShowLabelNoUploadErrors(!upload && other);
  setShowTableHeaderUploadErrors(upload || other);
  setShowTableUploadErrors(upload);
  setShowTableHeaderOtherErrors(other);
  setShowTableOtherErrors(other);
}

void ProblemItemsState::assign(bool& flag, bool value) {
  for (const auto& observer : observers_) {
    observer();
  }
  flag = value;
}

}  // namespace kiv::ui
