// The web views of the gtk backend, drawn by WebKitGTK: install() makes WebView::create() answer
// them, and the node view embeds each where its Web node is drawn.
#pragma once

#include <cstdint>

typedef struct _GtkWidget GtkWidget;

namespace kiv::platform::ui::webkit {

// Main thread, before the application runs.
void install();

// The widget of the live web view with the number, nullptr when there is none. The web view keeps
// the widget; a caller adds it to one container at a time (it is taken out of the earlier one).
GtkWidget* widgetFor(std::uint64_t number);

}  // namespace kiv::platform::ui::webkit
