// The desktop's clipboard as the general pasteboard: a copied link is offered to every program of
// the session for as long as we run (a clipboard manager may keep it beyond).
#pragma once

#include <string>

#include "platform/ui/core/pasteboard.h"

namespace kiv::platform::ui::gtk {

// Any thread; the clipboard itself is set on the main thread.
class DesktopClipboard : public PasteboardDesktop {
 public:
  bool clear() override;
  bool setString(const std::string& text) override;
};

void installDesktopClipboard();

}  // namespace kiv::platform::ui::gtk
