// The views of the newer problem-items window, described afresh from its state whenever drawn:
// the "Errors" heading, the upload and other sections with their rows, and the footer with the
// check box, the progress indicator and "Retry All". Actions reach ProblemItemsController::shared()
// and do nothing while there is none.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/ui/core/node.h"
#include "ui/Model/problemitemsstate.h"

namespace kiv::ui {

enum class ListType { upload = 0, other = 1 };

// `dark`: the dark appearance's colours.
kiv::platform::ui::Node ProblemItemsView(const std::shared_ptr<ProblemItemsState>& state, bool dark);
kiv::platform::ui::Node ProblemItemsListsTableView(const ProblemItemsState& state, bool dark);
kiv::platform::ui::Node TableListViewCell(const ProblemItemsTableItem& item, bool dark);
kiv::platform::ui::Node FixItMoreInfoButton(const std::string& buttonText, std::function<void()> buttonAction,
                                            const std::string& identifier, bool dark);
kiv::platform::ui::Node ProblemItemsFooterView(const std::shared_ptr<ProblemItemsState>& state, bool dark);

// "More info" for a row whose button opens its help page, else "Fix It".
std::string GetButtonText(const ProblemItemsTableItem& item);

}  // namespace kiv::ui
