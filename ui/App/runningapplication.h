// The running application's context, as the assembly alone reaches it: the application delegate
// registers itself when it is made (the first one made wins) and clears itself when it ends.
// Everything the delegate makes is handed the context, or the role of it that it uses, at
// construction instead; nothing below the assembly reads this.
#pragma once

#include <memory>

#include "ui/Model/appcontext.h"

namespace kiv::ui {

// Readable from any thread; null before the registration and after the clearing. The context must
// be owned by a shared_ptr.
std::shared_ptr<AppContext> appContext();
void registerAppContext(AppContext* context);
// Clears it when it is still `context`.
void clearAppContext(AppContext* context);

}  // namespace kiv::ui
