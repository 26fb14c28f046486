// The sync application's test hook for onboarding: any onboarding item by its name, shown as if
// it qualified.
#pragma once

#include <string>

namespace kiv::ui {

class FTUXManager;

// Main thread. Shows the item named `name` through `manager` with its will-show flag set; false
// for a name that is no onboarding item of this build.
bool showDeveloperFTUX(const std::string& name, FTUXManager& manager);

}  // namespace kiv::ui
