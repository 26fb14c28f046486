/*
 * Turns a node's string properties into Pango markup, label settings and CSS text. Labels go
 * through styleLabel, which has labelMarkup build the markup from the font, the colours and the
 * spans, then picks wrapping or an ellipsis; boxes get their declarations from boxCss, in the form
 * addWidgetCss takes. Three things outlive a call: the column width, the count of living
 * EllipsizedLabels, and the CSS providers kept by their text. The first two are read while a label
 * is styled, so they must be set before that. Colours are written into the strings for the
 * appearance of the moment, so a change of appearance shows only after drawing again.
 */
#include "platform/ui/gtk/gtkstyle.h"

#include <gtkmm.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <sstream>
#include <vector>

#include "platform/ui/core/application.h"

namespace kiv::platform::ui::gtk {

namespace {

int gColumnWidth = 0;

// About the width of a character of the views' 13-pixel text, for the label's width in characters.
constexpr int kCharacterWidth = 7;

// A missing property and an empty one give the same answer, so callers test only for empty.
std::string styleProp(const Node& node, const std::string& name) {
  const auto it = node.props.find(name);
  return it == node.props.end() ? std::string() : it->second;
}

// Takes the leading number and rounds it: "12.5" gives 13 and "12px" gives 12. Text that does not
// start with a number gives `otherwise`, as does a missing property.
int styleNumber(const Node& node, const std::string& name, int otherwise) {
  try {
    const std::string text = styleProp(node, name);
    return text.empty() ? otherwise : static_cast<int>(std::lround(std::stod(text)));
  } catch (const std::exception&) {
    return otherwise;
  }
}

// A half-open byte range of the text: `end` is the first byte after the span.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  enum class Style { bold, brand, link } style = Style::bold;
  int link = -1;  // the link's number for a link
};

// Reads "3-8" as begin 3, end 8. A missing dash, a side without a number, or an empty or reversed
// range is refused; the outputs may have been written by then, so they count only when the answer
// is true.
bool rangeOf(const std::string& value, std::size_t& begin, std::size_t& end) {
  const auto dash = value.find('-');
  if (dash == std::string::npos) {
    return false;
  }
  try {
    begin = std::stoul(value.substr(0, dash));
    end = std::stoul(value.substr(dash + 1));
  } catch (const std::exception&) {
    return false;
  }
  return begin < end;
}

std::vector<Span> spansOf(const Node& node, std::size_t textSize) {
  std::vector<Span> spans;
  int links = 0;
  for (const auto& [name, value] : node.props) {
    Span span;
    if (name == "brandSpan") {
      span.style = Span::Style::brand;
    } else if (name.rfind("span.", 0) == 0) {
      span.style = value.find(" link") != std::string::npos ? Span::Style::link : Span::Style::bold;
    } else if (name.rfind("link.", 0) == 0) {
      span.style = Span::Style::link;
    } else {
      continue;
    }
    // Only the part before the first space is the range: "3-8 link" is read as "3-8". Checking the
    // end here is what lets labelMarkup cut the text without checks of its own.
    if (!rangeOf(value.substr(0, value.find(' ')), span.begin, span.end) || span.end > textSize) {
      continue;
    }
    // Links are numbered in the order of the properties, before sorting and before overlaps are
    // dropped, so numbers need not rise along the text and one may be absent from the markup.
    if (span.style == Span::Style::link) {
      span.link = links++;
    }
    spans.push_back(span);
  }
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::vector<Span> kept;
  for (const Span& span : spans) {
    // Spans that touch are both kept, crossing ones are not: of 0-5, 3-8 and 5-9, the first and
    // last stay. Without this the markup would repeat text.
    if (kept.empty() || span.begin >= kept.back().end) {
      kept.push_back(span);
    }
  }
  return kept;
}

std::string escaped(const std::string& text) {
  return Glib::Markup::escape_text(text);
}

}  // namespace

// Words may come in any order and unknown ones are passed over; a later size or weight replaces an
// earlier one. "system 12 semibold" gives "Sans Semi-Bold 12px", "menu small" gives "Sans 11px",
// and an empty spec "Sans 13px".
std::string pangoFont(const std::string& spec) {
  std::istringstream in(spec);
  std::string family = "Sans";
  std::string weight;
  double size = 13;
  for (std::string word; in >> word;) {
    if (std::isdigit(static_cast<unsigned char>(word[0]))) {
      try {
        size = std::stod(word);
      } catch (const std::exception&) {
      }
    } else if (word == "Lato") {
      family = "Lato";
    } else if (word == "semibold") {
      weight = "Semi-Bold";
    } else if (word == "bold") {
      weight = "Bold";
    } else if (word == "medium") {
      weight = "Medium";
    } else if (word == "light") {
      weight = "Light";
    } else if (word == "small") {
      size = 11;
    }
  }
  std::ostringstream out;
  out << family;
  if (!weight.empty()) {
    out << " " << weight;
  }
  out << " " << static_cast<int>(std::lround(std::clamp(size, 6.0, 96.0))) << "px";
  return out.str();
}

std::optional<Colour> nodeColour(const Node& node, const std::string& name) {
  return colourNamed(styleProp(node, name), drawingDark());
}

std::string labelMarkup(const Node& node, const std::string& text) {
  const bool dark = drawingDark();
  std::string open = "<span font_desc=\"" + pangoFont(styleProp(node, "font")) + "\"";
  if (const auto colour = nodeColour(node, "color")) {
    open += " foreground=\"" + markupColour(*colour) + "\"";
  }
  if (styleProp(node, "underline") == "true") {
    open += " underline=\"single\"";
  }
  if (const std::string kerning = styleProp(node, "kerning"); !kerning.empty()) {
    try {
      // Pango counts letter spacing in 1024ths, so 0.5 becomes 512. The whole right side is worked
      // out before anything is appended, so a value that does not parse leaves no half-written
      // attribute behind.
      open += " letter_spacing=\"" +
              std::to_string(static_cast<int>(std::lround(std::stod(kerning) * 1024))) + "\"";
    } catch (const std::exception&) {
    }
  }
  open += ">";
  std::string markup = open;
  std::size_t at = 0;
  const Colour brand = colourNamed("KivBlue", dark).value_or(Colour{});
  const Colour link = colourNamed("linkColor", dark).value_or(Colour{});
  for (const Span& span : spansOf(node, text.size())) {
    // The text is cut first and each piece escaped after, because the spans count bytes of the
    // plain text and escaping lengthens it ("&" becomes five bytes). `at` never passes span.begin,
    // since the spans come sorted and apart.
    markup += escaped(text.substr(at, span.begin - at));
    const std::string inner = escaped(text.substr(span.begin, span.end - span.begin));
    switch (span.style) {
      case Span::Style::bold:
        markup += "<b>" + inner + "</b>";
        break;
      case Span::Style::brand:
        markup += "<span weight=\"bold\" foreground=\"" + markupColour(brand) + "\">" + inner + "</span>";
        break;
      case Span::Style::link:
        markup += "<a href=\"link:" + std::to_string(span.link) + "\"><span foreground=\"" +
                  markupColour(link) + "\" underline=\"single\">" + inner + "</span></a>";
        break;
    }
    at = span.end;
  }
  markup += escaped(text.substr(std::min(at, text.size()))) + "</span>";
  return markup;
}

namespace {

// A count and not a flag, so that the end of an inner scope does not switch off the outer one.
int ellipsizedLabelScopes = 0;  // main thread only
constexpr const char* kEllipsizedKey = "kiv-ellipsized-label";

// The label's markup with every digit a zero: figures that change digits alone keep their width
// (the interface's fonts draw digits at one width), so a row whose progress moves is not measured
// again at every update.
std::string digitsAsZero(std::string markup) {
  for (char& c : markup) {
    if (c >= '1' && c <= '9') {
      c = '0';
    }
  }
  return markup;
}

// The text's own width, up to kEllipsizedLabelWidth: the least the label shows. Measured on its
// text itself: a label not shown yet asks for no width at all.
void fitEllipsized(Gtk::Label& label) {
  // The stored shape has two uses: it spares measuring the same shape again, and its presence
  // marks the label as one that labelTextChanged must fit. The label owns the string, which is
  // deleted when replaced or when the label goes.
  auto* measured = static_cast<std::string*>(g_object_get_data(G_OBJECT(label.gobj()), kEllipsizedKey));
  std::string shape = digitsAsZero(label.get_label());
  if (measured && *measured == shape) {
    return;
  }
  int width = 0;
  int height = 0;
  auto layout = label.create_pango_layout("");
  layout->set_markup(label.get_label());
  layout->get_pixel_size(width, height);
  // A text 150 pixels wide asks for 152, one of 260 for 200; the height is left to the label.
  label.set_size_request(std::min(width + 2, kEllipsizedLabelWidth), -1);
  g_object_set_data_full(G_OBJECT(label.gobj()), kEllipsizedKey, new std::string(std::move(shape)),
                         [](gpointer data) { delete static_cast<std::string*>(data); });
}

}  // namespace

void labelTextChanged(Gtk::Label& label) {
  if (g_object_get_data(G_OBJECT(label.gobj()), kEllipsizedKey) != nullptr) {
    fitEllipsized(label);
  }
}

EllipsizedLabels::EllipsizedLabels() {
  ++ellipsizedLabelScopes;
}

EllipsizedLabels::~EllipsizedLabels() {
  --ellipsizedLabelScopes;
}

void styleLabel(Gtk::Label& label, const Node& node) {
  label.set_markup(labelMarkup(node, styleProp(node, "text")));
  label.set_xalign(0.0F);
  const std::string alignment = styleProp(node, "textAlignment");
  if (alignment == "center") {
    label.set_justify(Gtk::JUSTIFY_CENTER);
    label.set_xalign(0.5F);
  } else if (alignment == "right" || alignment == "trailing") {
    label.set_justify(Gtk::JUSTIFY_RIGHT);
    label.set_xalign(1.0F);
  }
  // The text's own width, else the window's column.
  int width = styleNumber(node, "maxWidth", 0);
  if (width <= 0) {
    width = styleNumber(node, "width", 0);
  }
  if (width <= 0) {
    width = columnWidth();
  }
  // The default column of 420 pixels gives 60 characters; a width of 20 would give 2 and is raised
  // to 4.
  const int chars = std::max(4, width / kCharacterWidth);
  const int lines = styleNumber(node, "lineLimit", 0);
  const std::string truncation = styleProp(node, "truncationMode");
  // A numeric maxWidth wraps by itself unless the node asks for exactly one line.
  if (styleProp(node, "wraps") == "true" || styleProp(node, "maxWidth") == "infinity" ||
      (styleNumber(node, "maxWidth", 0) > 0 && lines != 1)) {
    label.set_line_wrap(true);
    label.set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
    label.set_max_width_chars(chars);
  }
  // Comes after wrapping because it may undo it: a limit of one line turns wrapping off again. A
  // truncation other than "middle" or "head" cuts at the end.
  if (lines > 0 || !truncation.empty()) {
    label.set_ellipsize(truncation == "middle" ? Pango::ELLIPSIZE_MIDDLE
                        : truncation == "head" ? Pango::ELLIPSIZE_START
                                               : Pango::ELLIPSIZE_END);
    label.set_max_width_chars(chars);
    if (lines > 1) {
      label.set_line_wrap(true);
      label.set_lines(lines);
    } else if (lines == 1) {
      label.set_line_wrap(false);
      label.set_single_line_mode(true);
    }
  } else if (ellipsizedLabelScopes > 0 && !label.get_line_wrap()) {
    label.set_ellipsize(Pango::ELLIPSIZE_END);
    fitEllipsized(label);
  }
  if (node.props.count("link.0") != 0 || node.props.count("link") != 0 || node.props.count("span.0") != 0) {
    label.set_track_visited_links(false);
    // The action is copied into the handler, which may run long after this call. The final false
    // connects it ahead of the toolkit's own handler, so that returning true stops that one from
    // running.
    label.signal_activate_link().connect(
        [action =
             node.actions.count("click") ? node.actions.at("click") : Node::Action()](const Glib::ustring&) {
          if (action) {
            Application::shared().performOnMain(action);
          }
          return true;  // never opened by the toolkit itself
        },
        false);
  }
}

void addWidgetCss(Gtk::Widget& widget, const std::string& declarations) {
  if (declarations.empty()) {
    return;
  }
  // Holds one provider for each distinct text and is never freed, so callers should keep the
  // variety of declarations small. A text that failed to parse keeps its entry too and is not
  // parsed again.
  static auto* providers = new std::map<std::string, Glib::RefPtr<Gtk::CssProvider>>;
  auto& provider = (*providers)[declarations];
  if (!provider) {
    provider = Gtk::CssProvider::create();
    try {
      provider->load_from_data("* { " + declarations + " }");
    } catch (const Glib::Error&) {
      // A value the toolkit does not take: the widget keeps its theme's look.
    }
  }
  widget.get_style_context()->add_provider(provider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

std::string boxCss(const Node& node) {
  std::string css;
  for (const char* key : {"background", "backgroundColor", "fill"}) {
    if (const auto colour = nodeColour(node, key)) {
      // The theme may paint an image or gradient over the background colour, so it is removed
      // along with setting the colour. The first of the three properties that yields a colour
      // wins.
      css += "background-color: " + cssColour(*colour) + "; background-image: none; ";
      break;
    }
  }
  int radius = styleNumber(node, "cornerRadius", 0);
  const std::string outline = styleProp(node, "outline");
  if (outline.rfind("rounded", 0) == 0) {
    // "rounded 12" gives 12, a bare "rounded" gives 8; a larger cornerRadius still wins.
    const int rounded = std::atoi(outline.c_str() + std::min<std::size_t>(7, outline.size()));
    radius = std::max(radius, rounded > 0 ? rounded : 8);
    const Colour line = colourNamed("separatorColor", drawingDark()).value_or(Colour{0, 0, 0, 0.1});
    css += "border: 1px solid " + cssColour(line) + "; ";
  }
  if (const std::string border = styleProp(node, "border"); !border.empty()) {
    std::istringstream in(border);
    std::vector<std::string> words;
    for (std::string word; in >> word;) {
      words.push_back(word);
    }
    double width = 1;
    std::optional<Colour> colour;
    if (!words.empty() && std::isdigit(static_cast<unsigned char>(words[0][0]))) {
      width = std::atof(words[0].c_str());
      colour = colourNamed("separatorColor", drawingDark());
    } else if (!words.empty()) {
      // "separatorColor 0.5 2" is the colour "separatorColor 0.5" at width 2: a second word always
      // belongs to the colour, so a width needs the third place. This border is written after the
      // outline's and therefore overrides it.
      colour = colourNamed(words.size() > 1 ? words[0] + " " + words[1] : words[0], drawingDark());
      if (words.size() > 2) {
        width = std::atof(words[2].c_str());
      }
    }
    if (colour) {
      // A width that rounds to zero still draws one pixel.
      css += "border: " + std::to_string(std::max(1, static_cast<int>(std::lround(width)))) + "px solid " +
             cssColour(*colour) + "; ";
    }
  }
  if (radius > 0) {
    css += "border-radius: " + std::to_string(radius) + "px; ";
  }
  // Padding inside the outline or fill: a number of points, or the system's default.
  if (const std::string padding = styleProp(node, "padding"); !padding.empty()) {
    const int points = padding == "default" ? 12 : std::atoi(padding.c_str());
    if (points > 0) {
      css += "padding: " + std::to_string(points) + "px; ";
    }
  }
  return css;
}

int columnWidth() {
  return gColumnWidth > 0 ? gColumnWidth : 420;
}

// Reaches only labels styled afterwards. Zero or less brings back the default of columnWidth.
void setColumnWidth(int width) {
  gColumnWidth = width;
}

}  // namespace kiv::platform::ui::gtk
