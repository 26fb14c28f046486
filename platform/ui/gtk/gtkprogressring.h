// The drawn progress indicators of the gtk build: a ring cut from a conic (angular) gradient, turned
// by its node's rotation, or a filled ring with a check mark once done; the transfers' pie; the
// search window's bar.
#pragma once

#include <cairomm/surface.h>

#include <string>
#include <vector>

#include "platform/ui/core/node.h"

namespace Gtk {
class Widget;
}

namespace kiv::platform::ui::gtk {

struct GradientColour {
  double red = 0, green = 0, blue = 0, alpha = 1;
};

// A conic gradient over the rectangle: the colours at their locations (0 to 1, increasing), from
// the top clockwise round the centre; null when the sizes or the stops cannot make one.
Cairo::RefPtr<Cairo::ImageSurface> renderConicGradient(int width, int height,
                                                       const std::vector<GradientColour>& colours,
                                                       const std::vector<double>& locations);

// A ProgressRing node with a "style" of "gradientRing" or "checkMark" ("none" draws nothing), its
// "rotation" in degrees, "color", "doneColor" (#rrggbbaa) and "ringWidth" in points.
Gtk::Widget* renderProgressRing(const Node& node);

// A ProgressRing node of style "pie": "value" of "maxValue" as a filled wedge from the top,
// clockwise, inside a one-pixel circle, grey 90/255 (160/255 in the dark appearance); 16 pixels.
Gtk::Widget* renderProgressPie(const Node& node);

// The search window's progress bar (a Box with a "percentage"): a bar across that share of the
// window's width, 3 pixels high, in the accent blue; plain white in the dark appearance.
Gtk::Widget* renderSearchProgressBar(const Node& node);

}  // namespace kiv::platform::ui::gtk
