// A Video node drawn as a playing movie: GStreamer's playbin into a gtksink widget, muted and
// looping as the node asks, the poster shown until the first frame arrives (and alone where
// GStreamer or the movie cannot play). A player outlives redraws of its window: the next drawing
// of the same movie takes it over; one no drawing took over by the next idle moment is stopped
// and torn down, as when its window closes.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/ui/core/node.h"

namespace Gtk {
class Widget;
}

namespace kiv::platform::ui::gtk {

Gtk::Widget* renderVideo(const Node& node);

// For a widget renderVideo() made: the frames its movie has shown so far, or nothing when it
// shows only its poster.
std::optional<std::uint64_t> videoFramesShown(Gtk::Widget& widget);

}  // namespace kiv::platform::ui::gtk
