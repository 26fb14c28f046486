// Pictures with pixels for what the views name: one table from every symbol and asset name to an
// icon of the desktop's theme or a picture shipped in the application's Resources/Images, the
// icons of content types and files through GIO, and decoded bytes through gdk-pixbuf.
#pragma once

#include <gdkmm/pixbuf.h>
#include <gdkmm/pixbufanimation.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/gtk/gtkcolours.h"

namespace kiv::platform::ui::gtk {

struct Picture {
  Glib::RefPtr<Gdk::Pixbuf> pixbuf;
  Glib::RefPtr<Gdk::PixbufAnimation> animation;  // a moving picture (GIF), else null
  // Where the pixels came from: "theme:<icon>", "resource:<file>", "type:<content type>",
  // "file:<path>", "data"; empty when there are none.
  std::string source;

  explicit operator bool() const { return pixbuf || animation; }
};

// The table's picture for a symbol or asset name, `size` pixels high (its width by its ratio),
// symbols drawn in `tint` (the label colour when none). Nothing for a name the table lacks or
// whose picture cannot be loaded.
Picture namedPicture(const std::string& name, int size, const std::optional<Colour>& tint = std::nullopt);
// Whether the table has a row for the name.
bool pictureTableHas(const std::string& name);
// Every name of the table, in its order.
std::vector<std::string> pictureTableNames();

// The desktop theme's icon of a content type: a MIME type ("application/pdf") or one of the
// system's type identifiers ("public.jpeg", "com.adobe.pdf"), through GIO.
Picture contentTypePicture(const std::string& type, int size);
// The icon the desktop shows for the file or folder at the path, through GIO.
Picture filePicture(const std::string& path, int size);
// A picture file (PNG, SVG, GIF...) scaled to fit width × height, its ratio kept (0: its own
// size); a GIF keeps its animation.
Picture pictureFromFile(const std::string& path, int width, int height, bool animated);
// Decoded bytes (PNG, JPEG...) at their own size.
Picture pictureFromBytes(std::string_view bytes);

// The picture's silhouette in one colour: its pixels keep their coverage and take the colour (a
// status item's alternate picture, white while pressed).
Glib::RefPtr<Gdk::Pixbuf> silhouette(const Glib::RefPtr<Gdk::Pixbuf>& picture, const Colour& colour);

// The folder of the shipped pictures: the main bundle's Resources/Images, else the one beside the
// program (the build tree's bundle), or empty.
std::string picturesFolder();

}  // namespace kiv::platform::ui::gtk
