/*
 * Draws three kinds of progress indicator as cairo drawing areas, whose state is read from a
 * node's text properties when the widget is made. The ring and the bar keep that state for good,
 * while the pie registers an update with the redraw code, so that a new value or maximum repaints
 * the same widget. Shares and the ring's width are brought into range before they are stored, so
 * the draw handlers use them unchecked. The gradient ring cuts its shape out of a square picture
 * of coloured wedges, which is made afresh on each draw.
 */
#include "platform/ui/gtk/gtkprogressring.h"

#include <gtkmm.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "platform/ui/gtk/gtkaccessibility.h"
#include "platform/ui/gtk/gtkcolours.h"
#include "platform/ui/gtk/gtkredraw.h"

namespace kiv::platform::ui::gtk {

namespace {

constexpr int kRingSize = 72;

std::string prop(const Node& node, const std::string& name, const std::string& otherwise = {}) {
  const auto it = node.props.find(name);
  return it == node.props.end() ? otherwise : it->second;
}

// Reads two hex digits for each channel, alpha last: "#ff8000ff" gives 1, 0.502, 0 and 1. Text of
// another length or without the # gives `otherwise` whole, while a pair such as "zz" counts as 0.
GradientColour colourOf(const std::string& hex, GradientColour otherwise) {
  if (hex.size() != 9 || hex[0] != '#') {
    return otherwise;
  }
  const auto byte = [&](std::size_t at) {
    return static_cast<double>(std::strtol(hex.substr(at, 2).c_str(), nullptr, 16)) / 255.0;
  };
  return {byte(1), byte(3), byte(5), byte(7)};
}

// Needs at least one stop and as many colours as locations, in rising order; renderConicGradient
// checks this before it calls. With stops at 0, 0.3 and 1, t = 0.65 lies between the last two and
// f is 0.35 / 0.7 = 0.5, an even mix of their colours.
GradientColour at(const std::vector<GradientColour>& colours, const std::vector<double>& locations,
                  double t) {
  if (t <= locations.front()) {
    return colours.front();
  }
  for (std::size_t i = 1; i < locations.size(); ++i) {
    if (t <= locations[i]) {
      const double span = locations[i] - locations[i - 1];
      const double f = span > 0 ? (t - locations[i - 1]) / span : 1.0;
      const auto& a = colours[i - 1];
      const auto& b = colours[i];
      return {a.red + (b.red - a.red) * f, a.green + (b.green - a.green) * f, a.blue + (b.blue - a.blue) * f,
              a.alpha + (b.alpha - a.alpha) * f};
    }
  }
  return colours.back();
}

class RingArea : public Gtk::DrawingArea {
 public:
  // atof turns text that is no number into 0, which means no rotation, and a width that is then
  // raised to 1.
  explicit RingArea(const Node& node)
      : style_(prop(node, "style", "none")),
        rotation_(std::atof(prop(node, "rotation", "0").c_str())),
        colour_(colourOf(prop(node, "color"), {0, 0.3804, 0.8353, 1})),
        doneColour_(colourOf(prop(node, "doneColor"), {0.149, 0.7608, 0.5059, 1})),
        width_(std::max(1.0, std::atof(prop(node, "ringWidth", "6").c_str()))) {
    set_size_request(kRingSize, kRingSize);
  }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    const int w = get_allocated_width();
    const int h = get_allocated_height();
    const int side = std::min(w, h);
    const double x0 = (w - side) / 2.0;
    const double y0 = (h - side) / 2.0;
    const double cx = w / 2.0;
    const double cy = h / 2.0;
    const double outer = side / 2.0;
    // The ring alone: the oval less the oval inset by the ring's width.
    const auto clipToRing = [&] {
      // Even-odd leaves the inner disc out of the clip. A width larger than the radius shrinks the
      // inner circle to a point, so the whole disc is painted.
      cr->set_fill_rule(Cairo::FILL_RULE_EVEN_ODD);
      cr->arc(cx, cy, outer, 0, 2 * M_PI);
      cr->arc_negative(cx, cy, std::max(0.0, outer - width_), 2 * M_PI, 0);
      cr->clip();
    };
    cr->save();
    if (style_ == "gradientRing") {
      if (rotation_ != 0) {
        // Negative degrees turn clockwise on the screen, as the rotation of a flipped view does.
        cr->translate(cx, cy);
        cr->rotate(-rotation_ * M_PI / 180.0);
        cr->translate(-cx, -cy);
      }
      clipToRing();
      // The transparent stops carry the ring's own red, green and blue, so only the alpha changes
      // along the sweep; fading from transparent black would darken the colour on the way. The
      // first 30 percent stays clear, and at 65 percent the alpha is half the ring's.
      const GradientColour clear{colour_.red, colour_.green, colour_.blue, 0};
      if (auto gradient = renderConicGradient(side, side, {clear, clear, colour_}, {0, 0.3, 1})) {
        cr->set_source(gradient, x0, y0);
        cr->paint();
      }
    } else if (style_ == "checkMark") {
      // The clip must end before the mark is drawn, as the mark lies inside the ring, where the
      // clip would hide it.
      cr->save();
      clipToRing();
      cr->set_source_rgba(doneColour_.red, doneColour_.green, doneColour_.blue, doneColour_.alpha);
      cr->paint();
      cr->restore();
      // The mark as the flipped (y up) drawing has it: down from 18 above the centre, then 36 to
      // the right, turned 45 degrees about the centre and moved by (-14, -6).
      cr->translate(cx, cy);
      // Cairo applies the last transform to a point first: move, turn, flip, then centre. The
      // corner (0, 0) becomes (-14, -6), turns to about (-5.7, -14.1) and so lands left of the
      // centre and 14 below it. These lengths are fixed and do not follow the allocated size.
      cr->scale(1, -1);
      cr->rotate(45 * M_PI / 180.0);
      cr->translate(-14, -6);
      cr->move_to(0, 18);
      cr->line_to(0, 0);
      cr->line_to(36, 0);
      cr->set_line_width(6);
      cr->set_source_rgba(doneColour_.red, doneColour_.green, doneColour_.blue, doneColour_.alpha);
      cr->stroke();
    }
    cr->restore();
    return true;
  }

 private:
  std::string style_;
  double rotation_;
  GradientColour colour_;
  GradientColour doneColour_;
  double width_;
};

// Missing text, text that does not start with a number, and infinite or NaN values give
// `otherwise`. Text after a number is ignored, so "12abc" is 12.
double numberProp(const Node& node, const std::string& name, double otherwise) {
  const std::string text = prop(node, name);
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  return text.empty() || end == text.c_str() || !std::isfinite(value) ? otherwise : value;
}

class PieArea : public Gtk::DrawingArea {
 public:
  // Glib::ObjectBase is a virtual base, so this class itself has to hand it the type name.
  PieArea(double value, double maximum) : Glib::ObjectBase("KivProgressPie") {
    show(value, maximum);
    set_size_request(16, 16);
    set_valign(Gtk::ALIGN_CENTER);
  }

  void show(double value, double maximum) {
    // A maximum of 0 or less counts as an empty pie. The accessible value is worked out from the
    // clamped share, so 150 of 120 is reported as 120.
    share_ = maximum > 0 ? std::clamp(value / maximum, 0.0, 1.0) : 0.0;
    giveAccessibleValue(*this, share_ * std::max(maximum, 0.0), 0, std::max(maximum, 0.0));
    queue_draw();
  }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    const double grey = (drawingDark() ? 160 : 90) / 255.0;
    cr->set_source_rgba(grey, grey, grey, 1);
    const double radius = std::floor(std::min(get_allocated_width(), get_allocated_height()) / 2.0);
    const double cx = radius;
    const double cy = radius;
    // Cairo's angles start at three o'clock and grow clockwise, so a quarter turn is taken off to
    // start at the top. A share of 0.25 ends at 0, three o'clock.
    const double end = share_ * 2 * M_PI - M_PI / 2;
    cr->move_to(cx, cy);
    cr->arc(cx, cy, radius, -M_PI / 2, end);
    cr->close_path();
    cr->fill();
    cr->set_line_width(1);
    // Half a pixel less than the radius keeps the one-pixel stroke within the wedge's outer edge.
    cr->arc(cx, cy, radius - 0.5, 0, 2 * M_PI);
    cr->stroke();
    return true;
  }

 private:
  double share_ = 0;
};

class BarArea : public Gtk::DrawingArea {
 public:
  explicit BarArea(double percentage)
      : Glib::ObjectBase("KivSearchProgressBar"), share_(std::clamp(percentage / 100.0, 0.0, 1.0)) {
    giveAccessibleValue(*this, share_ * 100, 0, 100);
    set_size_request(-1, 3);
    set_hexpand(true);
  }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    const bool dark = drawingDark();
    const Colour colour = dark ? Colour{1, 1, 1, 1} : colourNamed("KivBlue", false).value_or(Colour{});
    cr->set_source_rgba(colour.red, colour.green, colour.blue, colour.alpha);
    cr->rectangle(0, 0, share_ * get_allocated_width(), get_allocated_height());
    cr->fill();
    return true;
  }

 private:
  double share_;
};

}  // namespace

Gtk::Widget* renderProgressPie(const Node& node) {
  // A newer value is drawn in place.
  onOwnUpdate([](Gtk::Widget& widget, const Node& drawn, const Node& fresh) {
    auto* pie = dynamic_cast<PieArea*>(&widget);
    // Any other change, or a widget that is not the pie itself, returns false and has the node
    // drawn anew.
    if (!pie || !sameOwnExcept(drawn, fresh, {"value", "maxValue"})) {
      return false;
    }
    pie->show(numberProp(fresh, "value", 0), numberProp(fresh, "maxValue", 100));
    return true;
  });
  return Gtk::manage(new PieArea(numberProp(node, "value", 0), numberProp(node, "maxValue", 100)));
}

Gtk::Widget* renderSearchProgressBar(const Node& node) {
  return Gtk::manage(new BarArea(numberProp(node, "percentage", 0)));
}

Cairo::RefPtr<Cairo::ImageSurface> renderConicGradient(int width, int height,
                                                       const std::vector<GradientColour>& colours,
                                                       const std::vector<double>& locations) {
  // An empty list must be turned away here, since the colour lookup reads the first stop unasked.
  if (width <= 0 || height <= 0 || colours.empty() || colours.size() != locations.size() ||
      !std::is_sorted(locations.begin(), locations.end())) {
    return {};
  }
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, width, height);
  auto cr = Cairo::Context::create(surface);
  const double cx = width / 2.0;
  const double cy = height / 2.0;
  // Reaches just past the corners, so the wedges cover the whole rectangle and not only a circle
  // in it.
  const double radius = std::hypot(cx, cy) + 1;
  // Thin wedges, each filled with the gradient's colour at its middle: 360 of them look smooth.
  constexpr int kWedges = 360;
  for (int i = 0; i < kWedges; ++i) {
    const double a0 = 2 * M_PI * i / kWedges - M_PI / 2;
    // Each wedge runs a little into the next, so that no thin seams show between their smoothed
    // edges. Wedge 90 starts at three o'clock and takes the colour at 90.5 / 360, about 0.251.
    const double a1 = 2 * M_PI * (i + 1) / kWedges - M_PI / 2 + 0.004;
    const auto c = at(colours, locations, (i + 0.5) / kWedges);
    cr->move_to(cx, cy);
    cr->arc(cx, cy, radius, a0, a1);
    cr->close_path();
    cr->set_source_rgba(c.red, c.green, c.blue, c.alpha);
    cr->fill();
  }
  return surface;
}

Gtk::Widget* renderProgressRing(const Node& node) {
  return Gtk::manage(new RingArea(node));
}

}  // namespace kiv::platform::ui::gtk
