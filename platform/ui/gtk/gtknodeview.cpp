#include "platform/ui/gtk/gtknodeview.h"

#include <gtkmm.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <vector>

#include "platform/ui/core/application.h"
#include "platform/ui/gtk/gtkprogressring.h"
#ifdef KIV_HAVE_WEBKIT
#include "platform/ui/webkit/webkitwebview.h"
#endif

namespace kiv::platform::ui::gtk {

namespace {

// How far a tree's rows below a row are set in: the system's default padding.
constexpr int kTreeIndent = 16;

std::string nodeProp(const Node& node, const std::string& name, const std::string& otherwise = {}) {
  const auto it = node.props.find(name);
  return it == node.props.end() ? otherwise : it->second;
}

bool nodeFlag(const Node& node, const std::string& name) {
  return nodeProp(node, name) == "true";
}

int nodeNumber(const Node& node, const std::string& name, int otherwise) {
  const std::string text = nodeProp(node, name);
  try {
    return text.empty() ? otherwise : static_cast<int>(std::lround(std::stod(text)));
  } catch (const std::exception&) {
    return otherwise;
  }
}

// The node's "click" action, run on the main run loop: a press never runs an action inside the
// toolkit's own dispatch, so an action may run a modal loop.
void runNodeAction(const Node& node, const std::string& name) {
  const auto it = node.actions.find(name);
  if (it != node.actions.end() && it->second) {
    Application::shared().performOnMain(it->second);
  }
}

// The node's input `name` with what the user gave, run on the main run loop.
void runNodeInput(const Node& node, const std::string& name, const std::string& argument) {
  const auto it = node.inputs.find(name);
  if (it != node.inputs.end() && it->second) {
    Application::shared().performOnMain([input = it->second, argument] { input(argument); });
  }
}

// "white 0.75", "red", "secondaryLabel": a colour for Pango markup, empty for the default.
std::string markupColor(const std::string& spec) {
  std::istringstream in(spec);
  std::string name;
  double alpha = 1.0;
  in >> name >> alpha;
  std::string rgb;
  if (name == "white") {
    rgb = "#ffffff";
  } else if (name == "black") {
    rgb = "#000000";
  } else if (name == "red") {
    rgb = "#d62d20";
  } else if (name == "secondaryLabel") {
    rgb = "#808080";
  } else if (name == "blue" || name == "accent") {
    rgb = "#1e6fd9";
  } else if (name == "green") {
    rgb = "#2e9e44";
  } else {
    return {};
  }
  alpha = std::clamp(alpha, 0.0, 1.0);
  if (alpha < 1.0) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(std::lround(alpha * 255)));
    rgb += hex;
  }
  return rgb;
}

// "system 12 semibold", "menu small": a Pango font description.
std::string fontDescription(const std::string& spec) {
  std::istringstream in(spec);
  std::string word;
  std::string weight;
  std::string size;
  while (in >> word) {
    if (!word.empty() && std::isdigit(static_cast<unsigned char>(word[0]))) {
      size = word;
    } else if (word == "semibold") {
      weight = "Semi-Bold";
    } else if (word == "bold" || word == "medium" || word == "light") {
      weight = word == "bold" ? "Bold" : word == "medium" ? "Medium" : "Light";
    } else if (word == "small") {
      size = "9";
    }
  }
  std::string description = "Sans";
  if (!weight.empty()) {
    description += " " + weight;
  }
  if (!size.empty()) {
    description += " " + size;
  }
  return description;
}

Gtk::Widget* named(Gtk::Widget* widget, const Node& node) {
  if (!node.accessibilityId.empty()) {
    widget->set_name(node.accessibilityId);
  }
  if (nodeFlag(node, "hidden")) {
    widget->set_no_show_all(true);
  }
  return widget;
}

Gtk::Widget* renderLabel(const Node& node) {
  auto* label = Gtk::manage(new Gtk::Label);
  std::string markup = "<span font_desc=\"" + fontDescription(nodeProp(node, "font")) + "\"";
  if (const std::string color = markupColor(nodeProp(node, "color")); !color.empty()) {
    markup += " foreground=\"" + color + "\"";
  }
  markup += ">" + Glib::Markup::escape_text(nodeProp(node, "text")) + "</span>";
  label->set_markup(markup);
  label->set_xalign(0.0F);
  if (nodeProp(node, "textAlignment") == "center") {
    label->set_justify(Gtk::JUSTIFY_CENTER);
    label->set_xalign(0.5F);
  }
  label->set_margin_top(nodeNumber(node, "paddingTop", 0));
  label->set_margin_bottom(nodeNumber(node, "paddingBottom", 0));
  label->set_margin_start(nodeNumber(node, "paddingLeading", 0));
  label->set_margin_end(nodeNumber(node, "paddingTrailing", 0));
  // Wrapped only within a width of its own: a wrapping label in a row shrinks to a few words.
  if (const int width = nodeNumber(node, "maxWidth", 0); width > 0) {
    label->set_line_wrap(true);
    label->set_max_width_chars(std::max(1, width / 7));
  }
  return label;
}

Gtk::Widget* renderButton(const Node& node) {
  // A button drawn only as a symbol shows its identifier in its place.
  std::string title = nodeProp(node, "title", nodeProp(node, "text"));
  if (title.empty()) {
    title = node.accessibilityId;
  }
  auto* button = Gtk::manage(new Gtk::Button(title));
  if (nodeProp(node, "style") == "borderless") {
    button->set_relief(Gtk::RELIEF_NONE);
  }
  // A flat button of its own colours (#rrggbbaa), filled or clear.
  const auto rgba = [](const std::string& hex) {
    if (hex.size() != 9 || hex[0] != '#') {
      return std::string();
    }
    const auto byte = [&](std::size_t at) {
      return std::to_string(std::stoi(hex.substr(at, 2), nullptr, 16));
    };
    return "rgba(" + byte(1) + "," + byte(3) + "," + byte(5) + "," +
           std::to_string(std::stoi(hex.substr(7, 2), nullptr, 16) / 255.0) + ")";
  };
  if (const std::string background = rgba(nodeProp(node, "backgroundColor")); !background.empty()) {
    auto css = Gtk::CssProvider::create();
    css->load_from_data("button { background-image: none; background-color: " + background +
                        "; color: " + rgba(nodeProp(node, "textColor", "#000000ff")) +
                        "; border-radius: " + nodeProp(node, "cornerRadius", "2") +
                        "px; border: none; box-shadow: none; padding: 6px " +
                        nodeProp(node, "padding", "14") + "px; }");
    button->get_style_context()->add_provider(css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  button->set_sensitive(!nodeFlag(node, "disabled"));
  button->signal_clicked().connect([node] { runNodeAction(node, "click"); });
  return button;
}

Gtk::Widget* renderImage(const Node& node) {
  for (const char* key : {"file", "path"}) {
    const std::string path = nodeProp(node, key);
    std::error_code ec;
    if (path.empty() || !std::filesystem::is_regular_file(path, ec)) {
      continue;
    }
    try {
      if (nodeFlag(node, "animated")) {
        return Gtk::manage(new Gtk::Image(Gdk::PixbufAnimation::create_from_file(path)));
      }
      const int size = nodeNumber(node, "size", 32);
      return Gtk::manage(new Gtk::Image(Gdk::Pixbuf::create_from_file(path, size, size, true)));
    } catch (const Glib::Error&) {
      // Not a picture gdk-pixbuf reads: drawn below.
    }
  }
  std::string name = nodeProp(node, "image", nodeProp(node, "symbol", "image"));
  if (const std::string color = nodeProp(node, "color"); !color.empty()) {
    name += " " + color;
  }
  return drawnIcon(name, false, nodeNumber(node, "size", name == "AppIcon" ? 64 : 16));
}

Gtk::Widget* renderVideo(const Node& node) {
  const std::string poster = nodeProp(node, "poster");
  std::error_code ec;
  if (!poster.empty() && std::filesystem::is_regular_file(poster, ec)) {
    try {
      return Gtk::manage(new Gtk::Image(Gdk::Pixbuf::create_from_file(poster, 320, 200, true)));
    } catch (const Glib::Error&) {
    }
  }
  auto* frame = Gtk::manage(new Gtk::Frame);
  auto* label = Gtk::manage(new Gtk::Label("Video"));
  label->set_size_request(320, 180);
  frame->add(*label);
  return frame;
}

void addChildren(Gtk::Box& box, const Node& node) {
  for (const Node& child : node.children) {
    Gtk::Widget* widget = renderNode(child);
    // A page has no size of its own: a web view takes the room its stack has.
    const bool grows = child.kind == kind::kSpacer || child.kind == kind::kWeb;
    box.pack_start(*widget, grows ? Gtk::PACK_EXPAND_WIDGET : Gtk::PACK_SHRINK);
  }
}

Gtk::Widget* renderStack(const Node& node, Gtk::Orientation orientation) {
  auto* box = Gtk::manage(new Gtk::Box(orientation, nodeNumber(node, "spacing", 6)));
  box->set_margin_top(nodeNumber(node, "paddingTop", 0));
  box->set_margin_bottom(nodeNumber(node, "paddingBottom", 0));
  box->set_margin_start(nodeNumber(node, "paddingLeading", 0));
  box->set_margin_end(nodeNumber(node, "paddingTrailing", 0));
  if (nodeProp(node, "alignment") == "center") {
    box->set_halign(Gtk::ALIGN_CENTER);
  }
  if (const int width = nodeNumber(node, "width", 0); width > 0) {
    box->set_size_request(width, -1);
  }
  addChildren(*box, node);
  return box;
}

// The web view with the node's number, in a box that hands it back before the box is destroyed:
// the view lives as long as its owner, across redraws. Without a web engine, a labelled box.
Gtk::Widget* renderWeb(const Node& node) {
  auto* box = Gtk::manage(new Gtk::Box);
#ifdef KIV_HAVE_WEBKIT
  std::uint64_t number = 0;
  std::istringstream(nodeProp(node, "webView")) >> number;
  if (GtkWidget* view = webkit::widgetFor(number)) {
    gtk_box_pack_start(box->gobj(), view, TRUE, TRUE, 0);
    gtk_widget_show(view);
    g_signal_connect_object(box->gobj(), "destroy", G_CALLBACK(+[](GtkWidget* container, gpointer web) {
                              if (gtk_widget_get_parent(GTK_WIDGET(web)) == container) {
                                gtk_container_remove(GTK_CONTAINER(container), GTK_WIDGET(web));
                              }
                            }),
                            view, GConnectFlags(0));
    return box;
  }
#endif
  box->pack_start(*Gtk::manage(new Gtk::Label(node.kind)), true, true);
  return box;
}

Gtk::Widget* renderBox(const Node& node, const std::string& caption) {
  if (nodeFlag(node, "divider") && node.children.empty()) {
    return Gtk::manage(new Gtk::Separator(Gtk::ORIENTATION_HORIZONTAL));
  }
  auto* inner = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4));
  addChildren(*inner, node);
  if (const int width = nodeNumber(node, "width", 0); width > 0) {
    inner->set_size_request(width, -1);
  }
  if (caption.empty()) {
    return inner;  // a plain container
  }
  auto* frame = Gtk::manage(new Gtk::Frame(caption));
  inner->set_border_width(4);
  frame->add(*inner);
  return frame;
}

Gtk::Widget* renderTextField(const Node& node) {
  auto* entry = Gtk::manage(new Gtk::Entry);
  entry->set_text(nodeProp(node, "text"));
  entry->set_placeholder_text(nodeProp(node, "placeholder"));
  entry->set_width_chars(30);
  entry->signal_changed().connect([node, entry] { runNodeInput(node, "type", entry->get_text()); });
  entry->signal_key_press_event().connect(
      [node](GdkEventKey* event) {
        const char* key = event->keyval == GDK_KEY_Up       ? "up"
                          : event->keyval == GDK_KEY_Down   ? "down"
                          : event->keyval == GDK_KEY_Escape ? "escape"
                          : event->keyval == GDK_KEY_Return ? "return"
                                                            : nullptr;
        if (!key) {
          return false;
        }
        runNodeInput(node, "key", key);
        return true;
      },
      false);
  return entry;
}

// Rows drawn from the table's children; choosing one selects it, a double click or Enter opens it,
// a right click asks for its menu.
Gtk::Widget* renderTable(const Node& node) {
  auto* list = Gtk::manage(new Gtk::ListBox);
  list->set_selection_mode(Gtk::SELECTION_SINGLE);
  list->set_activate_on_single_click(false);
  const int selected = nodeNumber(node, "selectedRow", -1);
  for (const Node& row : node.children) {
    auto* listRow = Gtk::manage(new Gtk::ListBoxRow);
    listRow->add(*renderNode(row));
    list->append(*listRow);
  }
  if (Gtk::ListBoxRow* row = selected >= 0 ? list->get_row_at_index(selected) : nullptr) {
    list->select_row(*row);
  }
  list->signal_row_selected().connect([node, selected](Gtk::ListBoxRow* row) {
    if (row && row->get_index() != selected) {
      runNodeInput(node, "select", std::to_string(row->get_index()));
    }
  });
  list->signal_row_activated().connect(
      [node](Gtk::ListBoxRow* row) { runNodeInput(node, "doubleClick", std::to_string(row->get_index())); });
  list->signal_button_press_event().connect(
      [node, list](GdkEventButton* event) {
        if (event->button != 3) {
          return false;
        }
        if (Gtk::ListBoxRow* row = list->get_row_at_y(static_cast<int>(event->y))) {
          runNodeInput(node, "menu", std::to_string(row->get_index()));
        }
        return true;
      },
      false);
  auto* scrolled = Gtk::manage(new Gtk::ScrolledWindow);
  scrolled->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scrolled->set_min_content_height(std::clamp(nodeNumber(node, "visibleHeight", 240), 60, 600));
  scrolled->set_propagate_natural_height(true);
  scrolled->add(*list);
  return scrolled;
}

// A tree's rows in a scrolled list; each row's own line, and below it, indented, what the row holds
// while it is expanded.
Gtk::Widget* renderTreeRow(const Node& node) {
  auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 2));
  if (node.children.empty()) {
    return row;
  }
  row->pack_start(*renderNode(node.children.front()), Gtk::PACK_SHRINK);
  if (nodeFlag(node, "expanded") && node.children.size() > 1) {
    auto* below = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 2));
    below->set_margin_start(kTreeIndent);
    for (auto child = node.children.begin() + 1; child != node.children.end(); ++child) {
      below->pack_start(*renderNode(*child), Gtk::PACK_SHRINK);
    }
    row->pack_start(*below, Gtk::PACK_SHRINK);
  }
  return row;
}

Gtk::Widget* renderTree(const Node& node) {
  auto* rows = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 2));
  rows->set_border_width(4);
  for (const Node& child : node.children) {
    rows->pack_start(*renderNode(child), Gtk::PACK_SHRINK);
  }
  auto* scrolled = Gtk::manage(new Gtk::ScrolledWindow);
  scrolled->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scrolled->set_min_content_height(std::clamp(nodeNumber(node, "visibleHeight", 240), 60, 600));
  scrolled->add(*rows);
  return scrolled;
}

// One radio button per row, in one group; a disabled row is drawn insensitive. With no row on, a
// hidden extra button of the group holds the choice, as a gtk group always has one button on.
Gtk::Widget* renderRadioGroup(const Node& node) {
  auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, nodeNumber(node, "spacing", 0)));
  Gtk::RadioButton::Group group;
  auto* none = Gtk::manage(new Gtk::RadioButton(group));
  none->set_no_show_all(true);
  box->pack_start(*none, Gtk::PACK_SHRINK);
  for (const Node& row : node.children) {
    auto* radio = Gtk::manage(new Gtk::RadioButton(group));
    if (!row.children.empty()) {
      radio->add(*renderNode(row.children.front()));
    }
    if (nodeProp(row, "state") == "on") {
      radio->set_active(true);
    }
    radio->set_sensitive(!nodeFlag(row, "disabled"));
    radio->signal_toggled().connect([row, radio] {
      if (radio->get_active()) {
        runNodeAction(row, "click");
      }
    });
    box->pack_start(*named(radio, row), Gtk::PACK_SHRINK);
  }
  return box;
}

class IconArea : public Gtk::DrawingArea {
 public:
  IconArea(std::string name, bool dark, int size) : name_(std::move(name)), dark_(dark) {
    set_size_request(size, size);
  }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    const double w = get_allocated_width();
    const double h = get_allocated_height();
    const double r = std::min(w, h) / 2.0 - 1.5;
    auto has = [&](const char* word) { return name_.find(word) != std::string::npos; };
    // A colour named as a word of its own ("badge.red", "red_dot"), not inside another word.
    auto hasWord = [&](const std::string& word) {
      for (std::size_t at = name_.find(word); at != std::string::npos; at = name_.find(word, at + 1)) {
        const std::size_t end = at + word.size();
        if ((at == 0 || !std::isalnum(static_cast<unsigned char>(name_[at - 1]))) &&
            (end == name_.size() || !std::isalnum(static_cast<unsigned char>(name_[end])))) {
          return true;
        }
      }
      return false;
    };
    double red = 0.12, green = 0.44, blue = 0.85;  // the product's blue
    if (has("offline") || has("signed_out") || has("logged_out")) {
      red = green = blue = dark_ ? 0.75 : 0.45;
    } else if (has("critical") || has("error") || has("exclamation") || hasWord("red")) {
      red = 0.84, green = 0.18, blue = 0.13;
    } else if (has("update") || has("paused") || has("warning")) {
      red = 0.95, green = 0.61, blue = 0.07;
    } else if (has("online")) {
      red = 0.18, green = 0.62, blue = 0.27;
    }
    cr->set_source_rgb(red, green, blue);
    if (has("AppIcon")) {
      const double s = std::min(w, h) - 4;
      cr->rectangle((w - s) / 2, (h - s) / 2, s, s);
      cr->fill();
      cr->set_source_rgb(1, 1, 1);
      cr->arc(w / 2, h / 2, s / 4, 0, 2 * M_PI);
      cr->fill();
      return true;
    }
    cr->arc(w / 2, h / 2, r, 0, 2 * M_PI);
    cr->fill();
    if (has("sync") || has("progress")) {
      cr->set_source_rgb(1, 1, 1);
      cr->set_line_width(1.5);
      cr->arc(w / 2, h / 2, r / 2, 0, 1.5 * M_PI);
      cr->stroke();
    }
    return true;
  }

 private:
  std::string name_;
  bool dark_;
};

}  // namespace

Gtk::Widget* drawnIcon(const std::string& name, bool dark, int size) {
  return Gtk::manage(new IconArea(name, dark, size));
}

Gtk::Widget* renderNode(const Node& node) {
  Gtk::Widget* widget = nullptr;
  if (node.kind == kind::kVStack) {
    widget = renderStack(node, Gtk::ORIENTATION_VERTICAL);
  } else if (node.kind == kind::kHStack) {
    widget = renderStack(node, Gtk::ORIENTATION_HORIZONTAL);
  } else if (node.kind == kind::kLabel) {
    widget = renderLabel(node);
  } else if (node.kind == kind::kButton) {
    widget = renderButton(node);
  } else if (node.kind == kind::kImage) {
    widget = renderImage(node);
  } else if (node.kind == kind::kProgressRing && node.props.contains("style")) {
    widget = renderProgressRing(node);
  } else if (node.kind == kind::kProgressRing) {
    auto* spinner = Gtk::manage(new Gtk::Spinner);
    if (nodeFlag(node, "animating")) {
      spinner->start();
    }
    widget = spinner;
  } else if (node.kind == kind::kSpacer) {
    widget = Gtk::manage(new Gtk::Box);
  } else if (node.kind == kind::kVideo) {
    widget = renderVideo(node);
  } else if (node.kind == kind::kBox) {
    widget = renderBox(node, nodeProp(node, "title"));
  } else if (node.kind == kind::kWeb) {
    widget = renderWeb(node);
  } else if (node.kind == kind::kCheckBox) {
    auto* check = Gtk::manage(new Gtk::CheckButton(nodeProp(node, "title")));
    check->set_active(nodeProp(node, "state") == "on" || nodeFlag(node, "checked"));
    check->set_inconsistent(nodeProp(node, "state") == "mixed");
    check->set_sensitive(!nodeFlag(node, "disabled"));
    // An item's check box shows the item's kind before its name.
    if (const std::string icon = nodeProp(node, "image", nodeProp(node, "contentType")); !icon.empty()) {
      check->set_image(*drawnIcon(icon, false, 14));
      check->set_always_show_image(true);
    }
    check->signal_toggled().connect([node] { runNodeAction(node, "click"); });
    widget = check;
  } else if (node.kind == kind::kTextField) {
    widget = renderTextField(node);
  } else if (node.kind == kind::kTable) {
    widget = renderTable(node);
  } else if (node.kind == kind::kRadioGroup) {
    widget = renderRadioGroup(node);
  } else if (node.kind == kind::kTree) {
    widget = renderTree(node);
  } else if (node.kind == kind::kTreeRow) {
    widget = renderTreeRow(node);
  } else if (node.kind == "LinkText") {
    widget = renderLabel(node);
  } else {
    // A kind drawn by no rule of ours: a labelled box, so that it shows with its children; a
    // press action still reaches it.
    std::string caption = node.kind;
    for (const char* key : {"title", "text"}) {
      if (const std::string text = nodeProp(node, key); !text.empty()) {
        caption += ": " + text;
        break;
      }
    }
    if (node.actions.count("click") != 0 && node.children.empty()) {
      auto* button = Gtk::manage(new Gtk::Button(caption));
      button->signal_clicked().connect([node] { runNodeAction(node, "click"); });
      widget = button;
    } else {
      widget = renderBox(node, caption);
    }
  }
  return named(widget, node);
}

}  // namespace kiv::platform::ui::gtk
