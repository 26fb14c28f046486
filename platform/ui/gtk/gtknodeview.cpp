#include "platform/ui/gtk/gtknodeview.h"

#include <gtkmm.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <vector>

#include "platform/ui/core/application.h"
#include "platform/ui/gtk/gtkaccessibility.h"
#include "platform/ui/gtk/gtkcolours.h"
#include "platform/ui/gtk/gtkpictures.h"
#include "platform/ui/gtk/gtkprogressring.h"
#include "platform/ui/gtk/gtkredraw.h"
#include "platform/ui/gtk/gtkstyle.h"
#include "platform/ui/gtk/gtktable.h"
#include "platform/ui/gtk/gtkvideo.h"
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

Gtk::Widget* named(Gtk::Widget* widget, const Node& node) {
  if (!node.accessibilityId.empty()) {
    widget->set_name(node.accessibilityId);
  }
  if (nodeFlag(node, "hidden")) {
    widget->set_no_show_all(true);
  }
  if (const std::string tip = nodeProp(node, "toolTip"); !tip.empty()) {
    widget->set_tooltip_text(tip);
  }
  if (const std::string opacity = nodeProp(node, "opacity"); !opacity.empty()) {
    widget->set_opacity(std::clamp(std::atof(opacity.c_str()), 0.0, 1.0));
  }
  describeForAccessibility(*widget, node);
  return widget;
}

// Where a drawn picture's pixels came from, kept on its widget for the widget tree.
constexpr const char* kPictureSourceKey = "kiv-picture-source";

void notePicture(Gtk::Widget& widget, const std::string& source) {
  g_object_set_data_full(G_OBJECT(widget.gobj()), kPictureSourceKey, g_strdup(source.c_str()), g_free);
}

// The picture an Image node (or a button's image) names: decoded bytes ("imageData"), a file
// ("file", "path"), a file's icon ("iconForFile"), a content type's icon ("contentType"), or a
// name of the picture table ("image", "symbol"), in that order; drawn `size` high.
Gtk::Widget* pictureWidget(const Node& node, int size) {
  Picture picture;
  std::string asked;
  if (const std::string key = nodeProp(node, "imageData"); !key.empty()) {
    asked = "data";
    if (const auto bytes = kiv::platform::Image::dataForKey(key)) {
      picture = pictureFromBytes(*bytes);
    }
    // A thumbnail at the size its view letter-boxes it to.
    const int width = nodeNumber(node, "drawnWidth", 0);
    const int height = nodeNumber(node, "drawnHeight", 0);
    if (picture.pixbuf && width > 0 && height > 0 &&
        (picture.pixbuf->get_width() != width || picture.pixbuf->get_height() != height)) {
      picture.pixbuf = picture.pixbuf->scale_simple(width, height, Gdk::INTERP_BILINEAR);
    }
  }
  for (const char* key : {"file", "path"}) {
    if (!picture && !nodeProp(node, key).empty()) {
      asked = nodeProp(node, key);
      picture = pictureFromFile(asked, nodeNumber(node, "width", 0), nodeNumber(node, "height", 0),
                                nodeFlag(node, "animated") || asked.ends_with(".gif"));
    }
  }
  if (!picture && !nodeProp(node, "iconForFile").empty()) {
    picture = filePicture(nodeProp(node, "iconForFile"), size);
  }
  if (!picture && !nodeProp(node, "contentType").empty()) {
    picture = contentTypePicture(nodeProp(node, "contentType"), size);
  }
  const std::string name = nodeProp(node, "image", nodeProp(node, "symbol"));
  if (!picture && !name.empty()) {
    asked = name;
    picture = namedPicture(name, size, nodeColour(node, "color"));
  }
  Gtk::Image* image = nullptr;
  if (picture.animation) {
    image = Gtk::manage(new Gtk::Image(picture.animation));
  } else if (picture.pixbuf) {
    image = Gtk::manage(new Gtk::Image(picture.pixbuf));
  } else if (asked.empty()) {
    // An image of nothing (yet): its place only.
    image = Gtk::manage(new Gtk::Image);
    image->set_size_request(nodeNumber(node, "width", 0), nodeNumber(node, "height", 0));
    picture.source = "none";
  } else {
    // Asked for but not drawable: the theme's missing-image picture, and the widget tree says so.
    image = Gtk::manage(new Gtk::Image);
    image->set_from_icon_name("image-missing", Gtk::ICON_SIZE_BUTTON);
    picture.source = "missing:" + asked;
  }
  notePicture(*image, picture.source);
  return image;
}

Gtk::Widget* renderLabel(const Node& node) {
  auto* label = Gtk::manage(new Gtk::Label);
  styleLabel(*label, node);
  label->set_margin_top(nodeNumber(node, "paddingTop", 0));
  label->set_margin_bottom(nodeNumber(node, "paddingBottom", 0));
  label->set_margin_start(nodeNumber(node, "paddingLeading", 0));
  label->set_margin_end(nodeNumber(node, "paddingTrailing", 0));
  addWidgetCss(*label, boxCss(node));
  // A newer text alone is set in place: rows whose figures change as they are watched keep their
  // widgets.
  onOwnUpdate([](Gtk::Widget& widget, const Node& drawn, const Node& fresh) {
    auto* shown = dynamic_cast<Gtk::Label*>(&widget);
    if (!shown || !sameOwnExcept(drawn, fresh, {"text"})) {
      return false;
    }
    shown->set_markup(labelMarkup(fresh, nodeProp(fresh, "text")));
    labelTextChanged(*shown);
    return true;
  });
  return label;
}

// The fill of a button while it is held.
void pressedFill(Gtk::Button& button, const Colour& colour, const std::string& more = {}) {
  auto provider = Gtk::CssProvider::create();
  try {
    provider->load_from_data("*:active { background-image: none; background-color: " + cssColour(colour) +
                             "; " + more + "}");
    button.get_style_context()->add_provider(provider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
  } catch (const Glib::Error&) {
    // Not a colour the toolkit takes: no fill while held.
  }
}

// The CSS of a button's look: a fill of its own ("background", "backgroundColor") with its text
// colour and corners, the prominent blue, rounded corners, an outline colour.
std::string buttonCss(const Node& node) {
  const std::string style = nodeProp(node, "style");
  std::string css;
  auto fill = nodeColour(node, "background");
  if (!fill) {
    fill = nodeColour(node, "backgroundColor");
  }
  if (fill) {
    css += "background-image: none; background-color: " + cssColour(*fill) +
           "; border: none; box-shadow: none; ";
    css += "padding: 4px " + std::to_string(nodeNumber(node, "padding", 14)) + "px; ";
    css += "border-radius: " + std::to_string(nodeNumber(node, "cornerRadius", 5)) + "px; ";
  } else if (style == "borderedProminent" || style == "primary") {
    const Colour blue = colourNamed("KivBlue", drawingDark()).value_or(Colour{});
    css += "background-image: none; background-color: " + cssColour(blue) +
           "; color: #ffffff; border: none; box-shadow: none; border-radius: 6px; ";
  } else if (style == "rounded" || nodeProp(node, "outline").rfind("rounded", 0) == 0) {
    css += "border-radius: " + std::to_string(nodeNumber(node, "cornerRadius", 12)) + "px; ";
  }
  if (const auto text = nodeColour(node, "textColor")) {
    css += "color: " + cssColour(*text) + "; ";
  }
  if (const auto border = nodeColour(node, "borderColor")) {
    css += "border: 1px solid " + cssColour(*border) + "; ";
  }
  return css;
}

// A button shows its title, its image, or both; one with neither shows its accessibility label,
// never its identifier, and a disclosure ("state" without a title) its chevron. "borderless",
// "plain" and "link" buttons and image-only ones are flat; "pressedOpacity" dims it while held,
// "highlightedBackgroundColor" fills it while held; an untinted image button ("tinted" false) is
// dimmed until the pointer is over it.
Gtk::Widget* renderButton(const Node& node) {
  const std::string title = nodeProp(node, "title", nodeProp(node, "text"));
  const std::string style = nodeProp(node, "style");
  auto* button = Gtk::manage(new Gtk::Button);
  const bool hasImage = !nodeProp(node, "image").empty() || !nodeProp(node, "symbol").empty();
  Gtk::Widget* image = nullptr;
  if (hasImage) {
    // A tinted button draws its symbol in the accent blue of the appearance.
    Node look = node;
    if (nodeFlag(node, "tinted") && nodeProp(node, "color").empty()) {
      look.prop("color", "accent");
    }
    image = pictureWidget(look, nodeNumber(node, "imageSize", 16));
  } else if (title.empty() && node.props.count("state") != 0) {
    const Node chevron =
        Node(kind::kImage, {})
            .prop("symbol", nodeProp(node, "state") == "on" ? "chevron.down" : "chevron.right");
    image = pictureWidget(chevron, 12);
  }
  std::string shown = title;
  if (shown.empty() && !image) {
    shown = nodeProp(node, "accessibilityLabel", nodeProp(node, "toolTip"));
  }
  Gtk::Label* text = nullptr;
  if (!shown.empty()) {
    text = Gtk::manage(new Gtk::Label);
    Node look = node;
    look.props.erase("brandSpan");
    if (const std::string colour = nodeProp(node, "textColor"); !colour.empty()) {
      look.prop("color", colour);
    }
    text->set_markup(labelMarkup(look, shown));
  }
  if (image && text) {
    auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 6));
    row->pack_start(*image, Gtk::PACK_SHRINK);
    row->pack_start(*text, Gtk::PACK_SHRINK);
    button->add(*row);
  } else if (image) {
    button->add(*image);
  } else if (text) {
    button->add(*text);
  }
  if (style == "borderless" || style == "plain" || style == "link" || (title.empty() && image)) {
    button->set_relief(Gtk::RELIEF_NONE);
  }
  addWidgetCss(*button, buttonCss(node));
  if (const std::string pressed = nodeProp(node, "pressedOpacity"); !pressed.empty()) {
    const double held = std::clamp(std::atof(pressed.c_str()), 0.0, 1.0);
    button->signal_pressed().connect([button, held] { button->set_opacity(held); });
    button->signal_released().connect([button] { button->set_opacity(1.0); });
  }
  if (const auto highlighted = nodeColour(node, "highlightedBackgroundColor")) {
    pressedFill(*button, *highlighted);
  }
  // The highlight-on-press style: while held its fill at 0.7 and its text at 0.8 of their opacity,
  // eased in and out over a tenth of a second (the toolkit's CSS has no scaling for the 0.95).
  if (style == "highlightOnPress" || node.props.count("pressedBackgroundOpacity") != 0) {
    const double fillShare = std::atof(nodeProp(node, "pressedBackgroundOpacity", "0.7").c_str());
    const double textShare = std::atof(nodeProp(node, "pressedForegroundOpacity", "0.8").c_str());
    Colour fill =
        nodeColour(node, "background").value_or(colourNamed("KivBlue", drawingDark()).value_or(Colour{}));
    Colour text = nodeColour(node, "textColor").value_or(Colour{1, 1, 1, 1});
    fill.alpha *= std::clamp(fillShare, 0.0, 1.0);
    text.alpha *= std::clamp(textShare, 0.0, 1.0);
    pressedFill(*button, fill, "color: " + cssColour(text) + "; ");
    addWidgetCss(*button, "transition: all 100ms ease-in-out; ");
  }
  if (const int width = nodeNumber(node, "minWidth", 0), height = nodeNumber(node, "minHeight", 0);
      width > 0 || height > 0) {
    button->set_size_request(width > 0 ? width : -1, height > 0 ? height : -1);
  }
  if (nodeProp(node, "tinted") == "false" && image) {
    button->set_opacity(0.45);
    button->signal_enter_notify_event().connect([button](GdkEventCrossing*) {
      button->set_opacity(1.0);
      return false;
    });
    button->signal_leave_notify_event().connect([button](GdkEventCrossing*) {
      button->set_opacity(0.45);
      return false;
    });
  }
  button->set_sensitive(!nodeFlag(node, "disabled"));
  button->signal_clicked().connect([node] { runNodeAction(node, "click"); });
  return button;
}

// An Image node, at its "size", else its height, else the usual size of its kind.
Gtk::Widget* renderImage(const Node& node) {
  const std::string name = nodeProp(node, "image", nodeProp(node, "symbol"));
  int size = nodeNumber(node, "size", nodeNumber(node, "drawnHeight", nodeNumber(node, "height", 0)));
  if (size <= 0) {
    size = name == "AppIcon" || name == "KivLogo" ? 64 : 16;
  }
  Gtk::Widget* image = pictureWidget(node, size);
  addWidgetCss(*image, boxCss(node));
  return image;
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
    box->set_size_request(width, nodeNumber(node, "height", -1));
  }
  addWidgetCss(*box, boxCss(node));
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
  if (node.props.count("percentage") != 0) {
    return renderSearchProgressBar(node);
  }
  auto* inner = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4));
  addChildren(*inner, node);
  if (const int width = nodeNumber(node, "width", 0); width > 0) {
    inner->set_size_request(width, nodeNumber(node, "height", -1));
  }
  addWidgetCss(*inner, boxCss(node));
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

// A check box whose accessible reads a mixed state as such.
class DrawnCheckBox : public Gtk::CheckButton {
 public:
  DrawnCheckBox(const std::string& title, bool mixed)
      : Glib::ObjectBase("KivCheckBox"), Gtk::CheckButton(title) {
    giveCheckBoxAccessible(*this, mixed);
  }
};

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

}  // namespace

Gtk::Widget* statusItemPicture(const std::string& name, int size) {
  return pictureWidget(Node(kind::kImage, {}).prop("image", name), size);
}

std::optional<std::string> pictureSource(Gtk::Widget& widget) {
  if (const auto* source =
          static_cast<const char*>(g_object_get_data(G_OBJECT(widget.gobj()), kPictureSourceKey))) {
    return std::string(source);
  }
  return std::nullopt;
}

Gtk::Widget* renderKind(const Node& node) {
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
  } else if (node.kind == kind::kProgressRing && nodeProp(node, "style") == "pie") {
    widget = renderProgressPie(node);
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
    const std::string state = nodeProp(node, "state");
    auto* check = Gtk::manage(new DrawnCheckBox(nodeProp(node, "title"), state == "mixed"));
    // Mixed is drawn as checked: the box shows the check mark for a folder partly chosen.
    check->set_active(state == "on" || state == "mixed" || nodeFlag(node, "checked"));
    check->set_sensitive(!nodeFlag(node, "disabled"));
    // An item's check box shows the item's kind before its name.
    if (!nodeProp(node, "image").empty() || !nodeProp(node, "contentType").empty()) {
      check->set_image(*pictureWidget(node, 16));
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
