/*
 * Draws the application's status items, menus, popovers, windows and alerts as gtk widgets and
 * sends what the user does back to them. A request for drawing goes through scheduleSync, which
 * folds repeated requests into one sync. Each step of the sync compares a surface's serialised
 * description with the one last drawn, redraws on a difference and drops surfaces that are gone.
 * Status items go first, since they settle the appearance and supply the buttons that menus and
 * popovers hang from; windows precede alerts because a sheet looks up its parent's drawing. Input
 * returns through performOnMain.
 */
#include "platform/ui/gtk/gtkpresenter.h"

#include <gtkmm.h>

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/ui/core/alert.h"
#include "platform/ui/core/application.h"
#include "platform/ui/core/menu.h"
#include "platform/ui/core/popover.h"
#include "platform/ui/core/statusitem.h"
#include "platform/ui/core/table.h"
#include "platform/ui/core/window.h"
#include "platform/ui/gtk/gtkcolours.h"
#include "platform/ui/gtk/gtkfocus.h"
#include "platform/ui/gtk/gtkinspect.h"
#include "platform/ui/gtk/gtkkeys.h"
#include "platform/ui/gtk/gtkmenus.h"
#include "platform/ui/gtk/gtknodeview.h"
#include "platform/ui/gtk/gtkpictures.h"
#include "platform/ui/gtk/gtkredraw.h"
#include "platform/ui/gtk/gtkstyle.h"
#include "platform/ui/gtk/gtkvideo.h"
#include "platform/ui/gtk/gtkwindowstyle.h"

namespace kiv::platform::ui::gtk {

namespace {

// Height of the menu bar strip in pixels. Popovers are placed from it too: 26 + 4 puts their top
// at 30.
constexpr int kStripHeight = 26;

// The first monitor's geometry, or 1280 × 800 at the origin when there is no display or no
// monitor, so callers can compute positions without checking.
Gdk::Rectangle screenArea() {
  Gdk::Rectangle area(0, 0, 1280, 800);
  auto display = Gdk::Display::get_default();
  if (display && display->get_n_monitors() > 0) {
    display->get_monitor(0)->get_geometry(area);
  }
  return area;
}

// Searches depth first, the widget itself included, and returns the first match or null. Unlike
// findShown it ignores whether a widget is mapped, because it also looks through widgets that have
// just been made.
Gtk::Widget* findNamed(Gtk::Widget& widget, const std::string& name) {
  if (widget.get_name() == name) {
    return &widget;
  }
  if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
    for (Gtk::Widget* child : container->get_children()) {
      if (Gtk::Widget* found = findNamed(*child, name)) {
        return found;
      }
    }
  }
  return nullptr;
}

// Replaces the window's child with a fresh one; the focus stays with the control of the same
// name (a text field keeps its cursor), so that a redraw while typing loses nothing.
void setChild(Gtk::Window& window, Gtk::Widget* child) {
  std::string focused;
  int cursor = -1;
  // A widget that was never named reports its type's name, such as "GtkEntry". That name would
  // match the first widget of the type, so such a focus is not remembered.
  if (Gtk::Widget* focus = window.get_focus();
      focus && focus->get_name() != G_OBJECT_TYPE_NAME(focus->gobj())) {
    focused = focus->get_name();
    if (auto* entry = dynamic_cast<Gtk::Entry*>(focus)) {
      cursor = entry->get_position();
    }
  }
  if (Gtk::Widget* old = window.get_child()) {
    window.remove();
    if (!old->is_managed_()) {
      delete old;
    }
  }
  window.add(*child);
  window.show_all();
  // Looked up by name in the new child, since the widget that had the focus belonged to the old
  // one. Without a remembered name, or when the control is gone, the focus is left alone.
  if (Gtk::Widget* again = focused.empty() ? nullptr : findNamed(*child, focused)) {
    again->grab_focus();
    if (auto* entry = dynamic_cast<Gtk::Entry*>(again)) {
      // Taking the focus can select an entry's whole text, and the next key would then replace it.
      // The selection is cleared before the cursor goes back.
      entry->select_region(0, 0);
      entry->set_position(cursor);
    }
  }
}

// Draws the content into the box that holds it: the widgets of what changed are drawn anew, the
// rest stays as it is (scrolled, selected, expanded), unless the appearance changed (`anew`); the
// focus stays with the control of the same name.
void drawContent(Gtk::Window& window, Gtk::Box& holder, const Node& content, const DrawingDigest* digest,
                 bool anew) {
  // Remembered before any drawing, because redrawing may replace the focused widget.
  std::string focused;
  int cursor = -1;
  if (Gtk::Widget* focus = window.get_focus();
      focus && focus->get_name() != G_OBJECT_TYPE_NAME(focus->gobj())) {
    focused = focus->get_name();
    if (auto* entry = dynamic_cast<Gtk::Entry*>(focus)) {
      cursor = entry->get_position();
    }
  }
  const auto children = holder.get_children();
  Gtk::Widget* old = children.empty() ? nullptr : children.front();
  // Three ways to draw: from scratch when the box is empty or the appearance changed, else against
  // the old widgets, with the caller's digest when it has one. Popovers pass none, windows pass
  // theirs.
  Gtk::Widget* now = !old || anew ? renderNode(content)
                     : digest     ? redrawNode(old, content, *digest)
                                  : redrawNode(old, content);
  // redrawNode may hand back the widget it was given, updated in place; it then keeps its place in
  // the box, and its scroll position with it.
  if (now != old) {
    if (old) {
      holder.remove(*old);
    }
    holder.pack_start(*now);
    now->show_all();
  }
  // When the focused control survived the redraw, nothing is touched, so its cursor and selection
  // stay exactly as the user left them.
  if (focused.empty() || (window.get_focus() && window.get_focus()->get_name() == focused)) {
    return;
  }
  if (Gtk::Widget* again = findNamed(holder, focused)) {
    again->grab_focus();
    if (auto* entry = dynamic_cast<Gtk::Entry*>(again)) {
      entry->select_region(0, 0);
      entry->set_position(cursor);
    }
  }
}

// Removes the entries whose surface the application no longer shows.
template <typename Map, typename Set>
void dropClosed(Map& drawn, const Set& shown) {
  // Keys are compared as addresses and not dereferenced, so a surface that has already been
  // destroyed is no problem here. Erasing an entry destroys the gtk window it owns; erase()
  // returns the next valid position.
  for (auto it = drawn.begin(); it != drawn.end();) {
    if (shown.count(it->first) == 0) {
      it = drawn.erase(it);
    } else {
      ++it;
    }
  }
}

// Builds an alert's whole content from its present state. The signal handlers capture ids and
// positions instead of the alert, so one that runs after the alert has gone does not touch it.
// Controls of an alert that is not the addressed one are insensitive.
Gtk::Widget* alertContent(Alert& alert, bool addressed) {
  Application& app = Application::shared();
  auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 10));
  box->set_border_width(16);
  auto* message = Gtk::manage(new Gtk::Label);
  // A text with links stands in for the informative text; when it is the message itself it is
  // shown once, as the body with its bold headings.
  const bool messageIsLinkText = alert.linkText() && *alert.linkText() == alert.messageText;
  // Escaped because the text goes in as markup: a "<" or "&" in the message would otherwise break
  // it.
  message->set_markup("<b>" + Glib::Markup::escape_text(alert.messageText) + "</b>");
  // The window is shown with show_all, which would reveal this label again; the flag exempts it
  // when the body already shows the same text.
  message->set_no_show_all(messageIsLinkText);
  message->set_line_wrap(true);
  message->set_max_width_chars(50);
  message->set_xalign(0.0F);
  message->set_name("alert.message");
  box->pack_start(*message, Gtk::PACK_SHRINK);
  auto* body = Gtk::manage(new Gtk::Label);
  if (const auto& text = alert.linkText()) {
    // Links as <a> ranges; each reaches the alert by its number.
    Node styled(kind::kLabel, {});
    // The node is not drawn; it carries the ranges to labelMarkup as properties. A first link from
    // 5 to 9 becomes "link.0" with the value "5-9", a first bold range from 0 to 4 becomes
    // "span.0" with "0-4 bold".
    const auto& links = alert.links();
    for (std::size_t n = 0; n < links.size(); ++n) {
      styled.prop("link." + std::to_string(n),
                  std::to_string(links[n].begin) + "-" + std::to_string(links[n].end));
    }
    for (std::size_t n = 0; n < alert.boldSpans().size(); ++n) {
      const auto& bold = alert.boldSpans()[n];
      styled.prop("span." + std::to_string(n),
                  std::to_string(bold.first) + "-" + std::to_string(bold.second) + " bold");
    }
    body->set_markup(labelMarkup(styled, *text));
    // Connected ahead of gtk's own handler (the `false` below), and returning true ends the signal
    // there, so the desktop does not try to open the link. What follows the link's first five
    // characters completes the id that is clicked.
    body->signal_activate_link().connect(
        [&app](const Glib::ustring& uri) {
          app.performOnMain([&app, id = "alert.link." + std::string(uri).substr(5)] { app.click(id); });
          return true;
        },
        false);
  } else {
    body->set_text(alert.informativeText);
  }
  body->set_line_wrap(true);
  body->set_max_width_chars(50);
  body->set_xalign(0.0F);
  body->set_name("alert.informative");
  box->pack_start(*body, Gtk::PACK_SHRINK);

  if (!alert.choices().empty()) {
    auto* list = Gtk::manage(new Gtk::ComboBoxText);
    for (const std::string& row : alert.choices()) {
      list->append(row);
    }
    // Set before the changed signal is connected, so building the list is not reported as a
    // choice. With no choice made yet, row 0 is shown.
    list->set_active(static_cast<int>(alert.selectedChoice().value_or(0)));
    const std::string id = alert.toJson()["choices"].value("id", "");
    list->set_name(id.empty() ? "alert.choices" : id);
    list->set_sensitive(addressed);
    list->signal_changed().connect([&app, list, id] {
      const int row = list->get_active_row_number();
      // The row is -1 when nothing is active, which is not passed on.
      if (row >= 0) {
        app.performOnMain([&app, id, row] { app.input(id, "select", std::to_string(row)); });
      }
    });
    box->pack_start(*list, Gtk::PACK_SHRINK);
  }
  bool firstField = true;
  for (const Alert::TextField& field : alert.textFields()) {
    auto* entry = Gtk::manage(new Gtk::Entry);
    entry->set_placeholder_text(field.placeholder);
    // As with the list, the value goes in before the signal is connected: a redraw must not come
    // back as typing.
    entry->set_text(field.value);
    entry->set_visibility(!field.secure);
    entry->set_width_chars(30);
    entry->set_sensitive(addressed);
    if (!field.accessibilityId.empty()) {
      entry->set_name(field.accessibilityId);
    }
    // The text is copied when it changes, so the posted call does not need the entry to be alive
    // still.
    entry->signal_changed().connect([&app, entry, id = field.accessibilityId] {
      app.performOnMain([&app, id, text = std::string(entry->get_text())] { app.input(id, "type", text); });
    });
    if (firstField && addressed) {
      entry->grab_focus();
    }
    firstField = false;
    box->pack_start(*entry, Gtk::PACK_SHRINK);
  }

  // Pointers into the alert, used within this call alone. The suppression button joins the
  // ordinary check boxes at the end and is drawn like them.
  std::vector<const Alert::CheckBox*> boxes;
  for (std::size_t i = 0; i < Alert::kCheckBoxCount; ++i) {
    if (!alert.checkBox(i).hidden) {
      boxes.push_back(&alert.checkBox(i));
    }
  }
  if (alert.suppressionButton()) {
    boxes.push_back(&*alert.suppressionButton());
  }
  for (const Alert::CheckBox* checkBox : boxes) {
    auto* check = Gtk::manage(new Gtk::CheckButton(checkBox->title));
    check->set_active(checkBox->checked);
    // Takes both conditions: an enabled box in an alert that is not addressed stays insensitive.
    check->set_sensitive(addressed && checkBox->enabled);
    if (!checkBox->accessibilityId.empty()) {
      check->set_name(checkBox->accessibilityId);
    }
    check->signal_toggled().connect([&app, check, id = checkBox->accessibilityId] {
      const bool on = check->get_active();
      app.performOnMain([&app, id, on] { app.check(id, on); });
    });
    box->pack_start(*check, Gtk::PACK_SHRINK);
  }

  auto* row = Gtk::manage(new Gtk::ButtonBox(Gtk::ORIENTATION_HORIZONTAL));
  row->set_layout(Gtk::BUTTONBOX_END);
  row->set_spacing(8);
  // Titles and ids run in parallel over the visible buttons. With A, a hidden B, and C, C gets
  // position 1, and that position is what answerAlert receives.
  std::vector<std::string> titles;
  std::vector<std::string> ids;
  for (const Alert::Button& button : alert.buttons()) {
    if (!button.hidden) {
      titles.push_back(button.title);
      ids.push_back(button.accessibilityId);
    }
  }
  // An alert without buttons still needs a way to be answered: it gets an "OK" with no id, named
  // "alert.button.0" below.
  if (alert.buttons().empty()) {
    titles.push_back("OK");
    ids.emplace_back();
  }
  for (std::size_t n = 0; n < titles.size(); ++n) {
    auto* button = Gtk::manage(new Gtk::Button(titles[n]));
    button->set_name(ids[n].empty() ? "alert.button." + std::to_string(n) : ids[n]);
    button->set_sensitive(addressed);
    button->signal_clicked().connect(
        [&app, n] { app.performOnMain([&app, n] { app.answerAlert(static_cast<int>(n)); }); });
    row->pack_start(*button, Gtk::PACK_SHRINK);
  }
  box->pack_end(*row, Gtk::PACK_SHRINK);
  return box;
}

// What a button shows as text: its label, else the text of the first label inside it.
std::string buttonText(Gtk::Widget& widget) {
  // A button with an icon and a label inside has an empty label of its own, so the search goes on
  // into its children, depth first, until some text turns up.
  if (auto* button = dynamic_cast<Gtk::Button*>(&widget); button && !button->get_label().empty()) {
    return button->get_label();
  }
  if (auto* label = dynamic_cast<Gtk::Label*>(&widget)) {
    return label->get_text();
  }
  if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
    for (Gtk::Widget* child : container->get_children()) {
      if (std::string text = buttonText(*child); !text.empty()) {
        return text;
      }
    }
  }
  return {};
}

// Writes one widget into `out` and calls itself for the children. Optional keys such as "picture",
// "background" or "videoFrames" appear just where the widget has such a thing, so a missing key
// means none.
void describeWidget(Gtk::Widget& widget, nlohmann::json& out) {
  out["name"] = std::string(widget.get_name());
  out["type"] = G_OBJECT_TYPE_NAME(widget.gobj());
  out["visible"] = widget.get_visible();
  out["mapped"] = widget.get_mapped();
  out["sensitive"] = widget.is_sensitive();
  if (auto* label = dynamic_cast<Gtk::Label*>(&widget)) {
    out["text"] = std::string(label->get_text());
  } else if (auto* button = dynamic_cast<Gtk::Button*>(&widget)) {
    out["text"] = buttonText(*button);
  } else if (auto* item = dynamic_cast<Gtk::MenuItem*>(&widget)) {
    out["text"] = std::string(item->get_label());
  }
  // The fill the widget is drawn with, when it has one of its own.
  GdkRGBA* fill = nullptr;
  // Asked for the widget's present state, so a pressed or insensitive widget reports the fill of
  // that state. Gtk allocates the colour, which is freed below.
  gtk_style_context_get(widget.get_style_context()->gobj(), gtk_widget_get_state_flags(widget.gobj()),
                        "background-color", &fill, nullptr);
  if (fill) {
    // A fully transparent fill draws nothing and is left out.
    if (fill->alpha > 0) {
      out["background"] = markupColour(Colour{fill->red, fill->green, fill->blue, fill->alpha});
    }
    gdk_rgba_free(fill);
  }
  if (const auto source = pictureSource(widget)) {
    out["picture"] = *source;
  }
  // The size the picture is drawn at, whatever room its widget has.
  if (auto* image = dynamic_cast<Gtk::Image*>(&widget);
      image && image->get_storage_type() == Gtk::IMAGE_PIXBUF && image->get_pixbuf()) {
    out["pictureWidth"] = image->get_pixbuf()->get_width();
    out["pictureHeight"] = image->get_pixbuf()->get_height();
  }
  if (const auto frames = videoFramesShown(widget)) {
    out["videoFrames"] = *frames;
  }
  if (auto* check = dynamic_cast<Gtk::CheckButton*>(&widget)) {
    out["active"] = check->get_active();
    out["inconsistent"] = check->get_inconsistent();
  }
  if (auto* window = dynamic_cast<Gtk::Window*>(&widget)) {
    out["title"] = std::string(window->get_title());
  }
  describeSeen(widget, out);
  if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
    // A container gets the array even when it is empty; a widget that cannot hold others has no
    // such key.
    auto& children = out["children"] = nlohmann::json::array();
    for (Gtk::Widget* child : container->get_children()) {
      nlohmann::json described;
      describeWidget(*child, described);
      children.push_back(std::move(described));
    }
  }
}

Gtk::Widget* findShown(Gtk::Widget& widget, const std::string& name) {
  // An unmapped widget ends the search of its whole branch: what lies inside is not on the screen
  // either, and must not be found for a press.
  if (!widget.get_mapped()) {
    return nullptr;
  }
  if (widget.get_name() == name) {
    return &widget;
  }
  if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
    for (Gtk::Widget* child : container->get_children()) {
      if (Gtk::Widget* found = findShown(*child, name)) {
        return found;
      }
    }
  }
  return nullptr;
}

}  // namespace

Presenter::Presenter() = default;

Presenter::~Presenter() = default;

void Presenter::scheduleSync() {
  // Several changes in a row cost one drawing: the first posts the sync, the others find the flag
  // set and return.
  if (scheduled_) {
    return;
  }
  scheduled_ = true;
  Application::shared().performOnMain([this] {
    // Cleared before the sync, not after it, so that a change made while drawing can schedule
    // another one instead of being lost.
    scheduled_ = false;
    sync();
  });
}

void Presenter::sync() {
  // Long tables are drawn where they are in view: their nodes describe only those rows.
  const Table::RowsInViewScope rowsInView;
  // The order matters: this step sets the appearance that popovers and windows are drawn in, and
  // refreshes the buttons that menus and popovers are placed by.
  syncStatusItems();
  syncMenus();
  syncPopovers();
  syncWindows();
  syncAlerts();
  openPanel_.sync();
}

// Whether the desktop's theme is dark: the menu bar's appearance follows it.
bool Presenter::darkTheme() const {
  auto settings = Gtk::Settings::get_default();
  // Without settings there is no theme to ask, and the appearance counts as light.
  if (!settings) {
    return false;
  }
  const std::string theme = settings->property_gtk_theme_name().get_value();
  // Either the preference or the theme's name is enough: "Adwaita-dark" counts as dark even when
  // the preference is off. The two spellings are matched literally, so "DARK" is not recognised.
  return settings->property_gtk_application_prefer_dark_theme().get_value() ||
         theme.find("dark") != std::string::npos || theme.find("Dark") != std::string::npos;
}

void Presenter::syncStatusItems() {
  const auto items = Application::shared().statusItems();
  // The handlers must be connected once, or each sync would add another pair. The flag is set when
  // settings are found, so until then a later sync tries again.
  if (!watchingTheme_) {
    if (auto settings = Gtk::Settings::get_default()) {
      watchingTheme_ = true;
      settings->property_gtk_theme_name().signal_changed().connect([this] { scheduleSync(); });
      settings->property_gtk_application_prefer_dark_theme().signal_changed().connect(
          [this] { scheduleSync(); });
    }
  }
  const bool dark = darkTheme();
  // Set before the items are described and before the later steps run, as both the comparison and
  // the drawing depend on it.
  Application::shared().setDarkAppearance(dark);
  for (const auto& item : items) {
    item->setDarkAppearance(dark);  // tells the item's observers when it changes
  }
  std::string json;
  for (const auto& item : items) {
    json += item->toJson().dump();
  }
  // The buttons belong to the strip and go with it, so the map of plain pointers to them is
  // emptied at the same moment.
  if (items.empty()) {
    strip_.reset();
    statusButtons_.clear();
    stripJson_.clear();
    return;
  }
  // The strip is compared as a whole: one changed item redraws the row, and an unchanged row keeps
  // its buttons, even one being pressed.
  if (strip_ && json == stripJson_) {
    return;
  }
  if (!strip_) {
    strip_ = std::make_unique<Gtk::Window>(Gtk::WINDOW_TOPLEVEL);
    strip_->set_name("MenuBar");
    strip_->set_title("Menu bar");
    strip_->set_decorated(false);
    strip_->set_type_hint(Gdk::WINDOW_TYPE_HINT_DOCK);
    strip_->set_keep_above(true);
    const Gdk::Rectangle area = screenArea();
    strip_->set_default_size(area.get_width(), kStripHeight);
    strip_->move(area.get_x(), area.get_y());
  }
  stripJson_ = json;
  // The old buttons are about to be replaced along with the row, so their pointers must not stay
  // in the map.
  statusButtons_.clear();
  auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 2));
  // An empty box that takes the spare room and pushes the items to the right end of the bar.
  row->pack_start(*Gtk::manage(new Gtk::Box), Gtk::PACK_EXPAND_WIDGET);
  for (const auto& item : items) {
    auto* button = Gtk::manage(new Gtk::Button);
    button->set_name(item->accessibilityId());
    button->set_relief(Gtk::RELIEF_NONE);
    button->set_tooltip_text(item->accessibilityLabel());
    if (auto accessible = button->get_accessible()) {
      accessible->set_name(item->accessibilityLabel());
    }
    // Pressed, the item shows its alternate picture: the light bar's white silhouette of the icon.
    auto* picture = dynamic_cast<Gtk::Image*>(statusItemPicture(item->image(), 16));
    button->add(*picture);
    if (const auto normal = picture->get_pixbuf()) {
      // Both pixel versions are made once here and held by the handlers. The plain `picture`
      // pointer is usable in them because the image sits inside the button that sends the signals.
      const auto pressed = silhouette(normal, Colour{1, 1, 1, 1});
      button->signal_pressed().connect([picture, pressed] { picture->set(pressed); });
      button->signal_released().connect([picture, normal] { picture->set(normal); });
    }
    // Held weakly: the button does not keep the item alive, and a click that arrives after the
    // item has gone does nothing.
    std::weak_ptr<StatusItem> weak = item;
    button->signal_clicked().connect([weak] {
      Application::shared().performOnMain([weak] {
        if (auto locked = weak.lock()) {
          locked->performClick();
        }
      });
    });
    row->pack_start(*button, Gtk::PACK_SHRINK);
    statusButtons_[item->accessibilityId()] = button;
  }
  // The strip window itself is kept across redraws; its row alone is exchanged.
  setChild(*strip_, row);
}

// An unknown id falls back to the map's first button, so a surface still opens under the bar. Null
// is returned when there are no status items, which callers must check.
Gtk::Button* Presenter::anchorButton(const std::string& statusItemId) const {
  if (const auto it = statusButtons_.find(statusItemId); it != statusButtons_.end()) {
    return it->second;
  }
  return statusButtons_.empty() ? nullptr : statusButtons_.begin()->second;
}

// Empties the gtk menu and fills it from the model, so it serves for opening and for a later
// change alike. The item handlers keep a reference to `state`, which must therefore outlive the
// gtk items.
void Presenter::fillMenu(Gtk::Menu& gtkMenu, const Menu& menu, OpenMenu& state, bool pullsDown) {
  for (Gtk::Widget* child : gtkMenu.get_children()) {
    gtkMenu.remove(*child);
  }
  for (const auto& item : menu.items()) {
    // A pull-down menu's first item is its button's title.
    if (item->hidden || (pullsDown && item == menu.items().front())) {
      continue;
    }
    Gtk::MenuItem* gtkItem = nullptr;
    if (item->isSeparator) {
      gtkItem = Gtk::manage(new Gtk::SeparatorMenuItem);
    } else if (item->view) {
      gtkItem = Gtk::manage(new Gtk::MenuItem);
      gtkItem->add(*renderNode(*item->view));
    } else {
      gtkItem = titledMenuItem(*item);
    }
    // An item without an id is named by its tag, for example "menu.tag.7", so that it can still be
    // found by name.
    gtkItem->set_name(item->accessibilityId.empty() ? "menu.tag." + std::to_string(item->tag)
                                                    : item->accessibilityId);
    gtkItem->set_sensitive(item->enabled);
    if (item->submenu) {
      auto* sub = Gtk::manage(new Gtk::Menu);
      // The submenu shares the state of the menu it hangs from, so a choice at any depth is
      // recorded in one place. `pullsDown` is false because a submenu's first item is a real item.
      fillMenu(*sub, *item->submenu, state, false);
      gtkItem->set_submenu(*sub);
    } else if (!item->isSeparator) {
      // Chosen here, told to the menu once the gtk menu has closed (its deactivation comes first).
      gtkItem->signal_activate().connect([&state, item] { state.chosen = item; });
    }
    gtkMenu.append(*gtkItem);
  }
  gtkMenu.show_all();
}

void Presenter::menuDeactivated(const Menu* menu) {
  // The pointer serves as a key and is not followed, since the menu may have been dropped before
  // this idle call ran. A menu the application is already closing is not reported again.
  const auto it = menus_.find(menu);
  if (it == menus_.end() || it->second->closedByUs) {
    return;
  }
  OpenMenu& state = *it->second;
  state.closedByUs = true;  // the application closes it now
  // The menu and the chosen item are copied into the call, as the entry in menus_ may be erased
  // before it runs. Nothing chosen means the user dismissed the menu.
  Application::shared().performOnMain([open = state.menu, chosen = state.chosen] {
    if (chosen) {
      open->choose(chosen);
    } else {
      open->cancel();
    }
  });
}

void Presenter::syncMenus() {
  const auto& open = Application::shared().menus();
  std::set<const Menu*> shown;
  for (const auto& menu : open) {
    shown.insert(menu.get());
    auto it = menus_.find(menu.get());
    const std::string json = menu->toJson().dump();
    // A menu seen for the first time is built and popped up; one already open is merely refilled,
    // so it stays where it is.
    if (it == menus_.end()) {
      auto state = std::make_unique<OpenMenu>();
      state->menu = menu;
      state->gtkMenu = std::make_unique<Gtk::Menu>();
      state->gtkMenu->set_name(menu->title().empty() ? "menu" : menu->title());
      state->json = json;
      fillMenu(*state->gtkMenu, *menu, *state, menu->anchor().pullsDown);
      const Menu* key = menu.get();
      state->gtkMenu->signal_deactivate().connect([this, key] {
        // After the item's activation, which gtk sends later in the same press.
        Glib::signal_idle().connect_once([this, key] { menuDeactivated(key); });
      });
      // Taken before the state moves into the map. Moving the unique_ptr leaves the object at its
      // address, so this reference and the ones in the item handlers stay valid.
      Gtk::Menu& gtkMenu = *state->gtkMenu;
      menus_[key] = std::move(state);
      popUpAt(gtkMenu, menu->anchor(), statusButtons_);
    } else if (it->second->json != json && !it->second->closedByUs) {
      it->second->json = json;
      fillMenu(*it->second->gtkMenu, *menu, *it->second, menu->anchor().pullsDown);
    }
  }
  for (auto it = menus_.begin(); it != menus_.end();) {
    if (shown.count(it->first) == 0) {
      // Marked before popdown, which makes gtk send the deactivation: a close that came from the
      // application must not return to it as a cancel.
      it->second->closedByUs = true;
      it->second->gtkMenu->popdown();
      it = menus_.erase(it);
    } else {
      ++it;
    }
  }
}

void Presenter::syncPopovers() {
  std::set<const Popover*> shown;
  for (const auto& popover : Application::shared().popovers()) {
    shown.insert(popover.get());
    // The first lookup creates an empty entry, which is why the code below tests for a window to
    // tell a new popover from a drawn one.
    Drawn& drawn = popovers_[popover.get()];
    // The column width is a setting shared with the windows, which put in their own, so it has to
    // be set again for each popover before its content is made.
    setColumnWidth(320);
    const Node content = popover->content();
    // The appearance is part of the key: a switch from light to dark redraws the popover although
    // its own description is the same.
    const std::string json =
        popover->toJson().dump() + (Application::shared().isDarkAppearance() ? "dark" : "light");
    if (drawn.window && drawn.json == json) {
      continue;
    }
    const bool created = !drawn.window;
    if (created) {
      // A window of its own that takes the keyboard, without title bar, kept above the others.
      drawn.window = std::make_unique<Gtk::Window>(Gtk::WINDOW_TOPLEVEL);
      drawn.window->set_name(popover->accessibilityIdentifier().empty() ? "popover"
                                                                        : popover->accessibilityIdentifier());
      drawn.window->set_decorated(false);
      drawn.window->set_resizable(false);
      drawn.window->set_skip_taskbar_hint(true);
      drawn.window->set_skip_pager_hint(true);
      drawn.window->set_keep_above(true);
      drawn.window->set_type_hint(Gdk::WINDOW_TYPE_HINT_DIALOG);
      drawn.window->signal_delete_event().connect([](GdkEventAny*) { return true; });  // its owner closes it
      // The frame and the inner box are made once and stay; later drawings replace what is inside
      // the inner box, found again below by way of the frame.
      auto* frame = Gtk::manage(new Gtk::Frame);
      frame->set_shadow_type(Gtk::SHADOW_OUT);
      auto* inner = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL));
      inner->set_border_width(10);
      frame->add(*inner);
      drawn.window->add(*frame);
      watchFocus(*drawn.window, {});
    }
    drawn.json = json;
    const bool dark = Application::shared().isDarkAppearance();
    auto* frame = dynamic_cast<Gtk::Frame*>(drawn.window->get_child());
    auto* inner = frame ? dynamic_cast<Gtk::Box*>(frame->get_child()) : nullptr;
    if (!inner) {
      continue;
    }
    // The last argument compares with the appearance of the previous drawing, so drawn.dark may be
    // updated only after this call.
    drawContent(*drawn.window, *inner, content, nullptr, dark != drawn.dark);
    drawn.dark = dark;
    bindKeys(*drawn.window, content);
    // Below its status item, its right edge at the item's.
    int width = 0;
    int height = 0;
    drawn.window->get_preferred_width(width, width);
    drawn.window->get_preferred_height(height, height);
    // Used when there is no anchor button on screen: 8 pixels from the right edge, so a popover
    // 320 wide on a screen of 1280 starts at 952.
    int x = screenArea().get_width() - width - 8;
    // A button has no gdk window until it is realised, and without one its place on the screen
    // cannot be asked.
    if (Gtk::Button* anchor = anchorButton(popover->anchorId()); anchor && anchor->get_window()) {
      int ax = 0;
      int ay = 0;
      anchor->get_window()->get_origin(ax, ay);
      const Gtk::Allocation a = anchor->get_allocation();
      // The button's allocation is relative to its gdk window, so the window's origin is added. A
      // button at 1200, 24 wide, with a popover of 320 gives 904; max() keeps a wide popover from
      // starting left of the screen.
      x = std::max(0, ax + a.get_x() + a.get_width() - width);
    }
    drawn.window->move(x, kStripHeight + 4);
    // Shown after it has been filled and moved, so it does not appear empty or in another place
    // first. Later redraws do not bring it forward again.
    if (created) {
      drawn.window->show_all();
      bringForward(*drawn.window);
    }
  }
  dropClosed(popovers_, shown);
}

void Presenter::syncWindows() {
  std::set<const Window*> shown;
  for (const auto& window : Application::shared().windows()) {
    // A hidden window is left out of `shown`, so dropClosed discards its drawing, and showing it
    // again builds a new one.
    if (!window->isVisible()) {
      continue;
    }
    shown.insert(window.get());
    Drawn& drawn = windows_[window.get()];
    // Text wraps at the window's column; a change of appearance redraws the window.
    setColumnWidth(window->contentWidth() > 0 ? window->contentWidth() - 24 : 0);
    // The content built once, and compared by its hash: a long table's rows are made and
    // compared once per drawing.
    const Node content = window->content();
    const auto digest = digestForDrawing(content);
    // The frame, the content's hash and the appearance in one key; a change in any of them redraws
    // the window.
    const std::string json = window->frameJson().dump() + std::to_string(drawingHash(*digest)) +
                             (Application::shared().isDarkAppearance() ? "dark" : "light");
    if (drawn.window && drawn.json == json) {
      continue;
    }
    const bool created = !drawn.window;
    if (created) {
      drawn.window = std::make_unique<Gtk::Window>(Gtk::WINDOW_TOPLEVEL);
      drawn.window->set_name(window->identifier().empty() ? "window" : window->identifier());
      std::weak_ptr<Window> weak = window;
      // The close button merely asks. The application's window decides, and it is asked just when
      // it is closable and its close button is not hidden; if it has gone, nothing happens.
      drawn.window->signal_delete_event().connect([weak](GdkEventAny*) {
        Application::shared().performOnMain([weak] {
          if (auto locked = weak.lock(); locked && (locked->styleMask() & Window::kClosable) != 0 &&
                                         !locked->isStandardButtonHidden(Window::StandardButton::close)) {
            locked->performClose();
          }
        });
        return true;  // the application closes it, and the drawing with it
      });
      auto* inner = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL));
      inner->set_border_width(12);
      drawn.window->add(*inner);
      watchFocus(*drawn.window, weak);
    }
    drawn.json = json;
    const bool dark = Application::shared().isDarkAppearance();
    if (auto* inner = dynamic_cast<Gtk::Box*>(drawn.window->get_child())) {
      drawContent(*drawn.window, *inner, content, digest.get(), dark != drawn.dark);
    }
    drawn.dark = dark;
    // Runs at each redraw, because the frame's description is part of the key; `created` tells it
    // whether the gtk window is new.
    styleWindow(*drawn.window, *window, created);
    bindKeys(*drawn.window, content);
    if (created) {
      drawn.window->show_all();
    }
  }
  // Must follow the loop, when `shown` is complete. It also comes before the lookup below, so a
  // closed window's drawing is not brought forward.
  dropClosed(windows_, shown);
  // A window shown again comes to the front, and so does the front window when the application is
  // asked to activate.
  const auto& all = Application::shared().windows();
  // The last window of the list is the front one.
  const Window* front = all.empty() ? nullptr : all.back().get();
  const auto activations = Application::shared().activationCount();
  // Both values are remembered so that a sync which changes neither leaves the stacking alone;
  // otherwise each redraw would pull the window over whatever the user is working in.
  if (front != frontWindow_ || activations != activations_) {
    frontWindow_ = front;
    activations_ = activations;
    if (const auto it = windows_.find(front); it != windows_.end() && it->second.window) {
      bringForward(*it->second.window);
    }
  }
}

void Presenter::syncAlerts() {
  Application& app = Application::shared();
  // Alerts in windows of their own and modal ones are drawn by the same loop; they differ in what
  // their descriptions say.
  std::vector<Alert*> alerts;
  for (const auto& alert : app.alertWindows()) {
    alerts.push_back(alert.get());
  }
  for (Alert* alert : app.modalAlerts()) {
    alerts.push_back(alert);
  }
  const Alert* addressed = app.addressedAlert();
  std::set<const Alert*> shown;
  for (Alert* alert : alerts) {
    shown.insert(alert);
    Drawn& drawn = alerts_[alert];
    nlohmann::json description = alert->toJson();
    // Which alert is addressed decides whether the controls are sensitive, so it goes into the
    // key: an alert that gains or loses that place is redrawn.
    description["addressed"] = alert == addressed;
    // Typing into a field is drawn by the field itself: redrawing would take its focus away.
    if (description.contains("textFields")) {
      for (auto& field : description["textFields"]) {
        field.erase("value");
        field.erase("length");
      }
    }
    const std::string json = description.dump();
    if (drawn.window && drawn.json == json) {
      continue;
    }
    if (!drawn.window) {
      drawn.window = std::make_unique<Gtk::Window>(Gtk::WINDOW_TOPLEVEL);
      drawn.window->set_name(alert->accessibilityId.empty() ? "alert" : alert->accessibilityId);
      drawn.window->set_position(Gtk::WIN_POS_CENTER);
      drawn.window->set_resizable(false);
      drawn.window->signal_delete_event().connect([](GdkEventAny*) { return true; });  // answered by a button
      watchFocus(*drawn.window, {});
    }
    drawn.json = json;
    drawn.window->set_title(alert->title);
    drawn.window->set_modal(description.value("modal", false));
    // A sheet: a dialog modal for its window, kept above it.
    if (const auto parent = alert->sheetParent()) {
      if (const auto it = windows_.find(parent.get()); it != windows_.end() && it->second.window) {
        drawn.window->set_transient_for(*it->second.window);
        drawn.window->set_modal(true);
        drawn.window->set_position(Gtk::WIN_POS_CENTER_ON_PARENT);
      }
    }
    drawn.window->set_keep_above(alert->level > 0);
    // Unlike a window's content, an alert's is rebuilt whole at each change; setChild carries the
    // focus over by name.
    setChild(*drawn.window, alertContent(*alert, alert == addressed));
    bindAlertKeys(*drawn.window);
  }
  dropClosed(alerts_, shown);
}

// Presses the control of that name as a user would, so its ordinary handlers run. True means the
// press was delivered, not that it had an effect.
bool Presenter::press(const std::string& name) {
  for (Gtk::Window* window : Gtk::Window::list_toplevels()) {
    Gtk::Widget* widget = findShown(*window, name);
    // A match that is insensitive does not end the search: another top-level window may hold a
    // control of the same name that can be pressed.
    if (!widget || !widget->is_sensitive()) {
      continue;
    }
    if (auto* shown = dynamic_cast<Gtk::Window*>(widget)) {
      if (!shown->get_deletable()) {
        return false;  // no close button to press
      }
      // This sends the window a delete event, so the handlers connected above decide, and a
      // popover or an alert stays open.
      shown->close();  // as its close button does
      return true;
    }
    if (auto* item = dynamic_cast<Gtk::MenuItem*>(widget)) {
      auto* shell = dynamic_cast<Gtk::MenuShell*>(item->get_parent());
      if (!shell) {
        return false;
      }
      // TRUE also closes the open menu. That deactivation is what passes the choice recorded by
      // the item's handler on to the application.
      gtk_menu_shell_activate_item(shell->gobj(), GTK_WIDGET(item->gobj()), TRUE);
      return true;
    }
    if (auto* button = dynamic_cast<Gtk::Button*>(widget)) {
      button->clicked();  // a check button toggles
      return true;
    }
    // The name belongs to something that cannot be pressed, such as a label; other windows are not
    // searched any further.
    return false;
  }
  return false;
}

// Describes gtk's top-level windows, the hidden ones included, with what they contain. Unlike
// press it does not filter by what is on the screen; "mapped" and "visible" tell that for each
// widget.
nlohmann::json Presenter::widgetTree() const {
  auto windows = nlohmann::json::array();
  for (Gtk::Window* window : Gtk::Window::list_toplevels()) {
    nlohmann::json described;
    describeWidget(*window, described);
    windows.push_back(std::move(described));
  }
  return windows;
}

}  // namespace kiv::platform::ui::gtk
