#include "platform/ui/gtk/gtkpictures.h"

#include <unistd.h>

#include <gdkmm/pixbufloader.h>
#include <gdkmm/screen.h>
#include <giomm/contenttype.h>
#include <giomm/file.h>
#include <giomm/themedicon.h>
#include <gtkmm/icontheme.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <string_view>

#include "platform/foundation/bundle.h"
#include "platform/foundation/image.h"
#include "platform/foundation/uti.h"

namespace kiv::platform::ui::gtk {

namespace {

namespace fs = std::filesystem;

// One row per name the views use: a theme icon (a "-symbolic" one is drawn in the tint), a
// picture of ours in Resources/Images, or a content type whose icon GIO names.
struct PictureRow {
  std::string_view name;
  std::string_view themeIcon;
  std::string_view resource;
  std::string_view contentType;
};

constexpr std::array kPictures = {
    // The application and its status item: six states, each for a light and a dark menu bar
    // ("_light": the light picture of a dark bar).
    PictureRow{"AppIcon", "", "AppIcon.svg", ""},
    PictureRow{"icKivAppIconDark", "", "AppIcon.svg", ""},
    PictureRow{"KivLogo", "", "KivLogo.svg", ""},
    PictureRow{"menubar_offline", "", "menubar_offline.svg", ""},
    PictureRow{"menubar_online", "", "menubar_online.svg", ""},
    PictureRow{"menubar_update_ftux", "", "menubar_update_ftux.svg", ""},
    PictureRow{"menubar_update_ftux_offline", "", "menubar_update_ftux_offline.svg", ""},
    PictureRow{"menubar_update_critical", "", "menubar_update_critical.svg", ""},
    PictureRow{"menubar_update", "", "menubar_update.svg", ""},
    PictureRow{"menubar_offline_light", "", "menubar_offline_light.svg", ""},
    PictureRow{"menubar_online_light", "", "menubar_online_light.svg", ""},
    PictureRow{"menubar_update_ftux_light", "", "menubar_update_ftux_light.svg", ""},
    PictureRow{"menubar_update_ftux_offline_light", "", "menubar_update_ftux_offline_light.svg", ""},
    PictureRow{"menubar_update_critical_light", "", "menubar_update_critical_light.svg", ""},
    PictureRow{"menubar_update_light", "", "menubar_update_light.svg", ""},
    // Symbols of the views.
    PictureRow{"chevron.down", "pan-down-symbolic", "", ""},
    PictureRow{"chevron.right", "pan-end-symbolic", "", ""},
    PictureRow{"eye.slash", "view-conceal-symbolic", "", ""},
    PictureRow{"exclamationmark.triangle.fill", "dialog-warning-symbolic", "", ""},
    PictureRow{"exclamationmark.circle.fill", "dialog-error-symbolic", "", ""},
    PictureRow{"internaldrive", "drive-harddisk-symbolic", "", ""},
    PictureRow{"menubar.dock.rectangle", "user-desktop-symbolic", "", ""},
    PictureRow{"gear", "emblem-system-symbolic", "", ""},
    PictureRow{"icSFSymbolSettings", "emblem-system-symbolic", "", ""},
    PictureRow{"person.2.fill", "system-users-symbolic", "", ""},
    PictureRow{"plus.rectangle.fill.on.folder.fill", "folder-new-symbolic", "", ""},
    PictureRow{"folder.symbol", "folder-symbolic", "", ""},
    PictureRow{"arrow.up.arrow.down", "network-transmit-receive-symbolic", "", ""},
    PictureRow{"xmark.circle.fill", "process-stop-symbolic", "", ""},
    PictureRow{"magnifyingglass", "edit-find-symbolic", "", ""},
    // Pictures of windows and rows.
    PictureRow{"folder", "folder", "", ""},
    PictureRow{"volume", "drive-harddisk", "", ""},
    PictureRow{"ProblemItemsFolderIcon", "folder", "", ""},
    PictureRow{"folder_eye_slash_macOS15", "", "folder_eye_slash.svg", ""},
    PictureRow{"folder_eye_slash_macOS26", "", "folder_eye_slash.svg", ""},
    PictureRow{"folder_icon_known_folder_redirection", "", "folder_known_folder_redirection.svg", ""},
    PictureRow{"PreLoginImage", "", "PreLoginImage.svg", ""},
    PictureRow{"PreLoginBackground", "", "PreLoginBackground.svg", ""},
    PictureRow{"FTUXKnownFolderRedirectionHero", "", "FTUXKnownFolderRedirectionHero.svg", ""},
    PictureRow{"FTUXExternalDriveExistingUserHero", "", "FTUXExternalDriveExistingUserHero.svg", ""},
    PictureRow{"ftux_freshinstall_page3", "", "FTUXKnownFolderRedirectionHero.svg", ""},
    PictureRow{"FPEFTUX2Coauth", "", "FPEFTUX2Coauth.svg", ""},
    PictureRow{"SendToSignPopover", "", "SendToSignPopover.svg", ""},
    PictureRow{"ThumbnailsPopover", "", "ThumbnailsPopover.svg", ""},
    PictureRow{"uninstall", "user-trash-full", "", ""},
    PictureRow{"remove_folder", "user-trash", "", ""},
    PictureRow{"QuitOpenFile.400", "x-office-document", "", ""},
    PictureRow{"QuitUpload.400", "network-transmit-receive-symbolic", "", ""},
    PictureRow{"QuitProblem.400", "dialog-warning-symbolic", "", ""},
    // The system's icons of item kinds (Image::iconForContentType), through their content types.
    PictureRow{"icon.folder", "", "", "inode/directory"},
    PictureRow{"icon.package", "", "", "application/x-compressed-tar"},
    PictureRow{"icon.image", "", "", "image/png"},
    PictureRow{"icon.movie", "", "", "video/mp4"},
    PictureRow{"icon.audio", "", "", "audio/mpeg"},
    PictureRow{"icon.pdf", "", "", "application/pdf"},
    PictureRow{"icon.source", "", "", "text/x-c++src"},
    PictureRow{"icon.text", "", "", "text/plain"},
    PictureRow{"icon.archive", "", "", "application/zip"},
    PictureRow{"icon.word", "", "",
               "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    PictureRow{"icon.spreadsheet", "", "",
               "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    PictureRow{"icon.presentation", "", "",
               "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    PictureRow{"icon.document", "", "", "application/octet-stream"},
};

const PictureRow* rowNamed(const std::string& name) {
  for (const auto& row : kPictures) {
    if (row.name == name) {
      return &row;
    }
  }
  return nullptr;
}

Glib::RefPtr<Gtk::IconTheme> iconTheme() {
  if (Gdk::Screen::get_default()) {
    return Gtk::IconTheme::get_default();
  }
  // No display (the table's own tests): the theme the desktop falls back to.
  static const Glib::RefPtr<Gtk::IconTheme> theme = [] {
    auto made = Gtk::IconTheme::create();
    made->set_custom_theme("Adwaita");
    return made;
  }();
  return theme;
}

Gdk::RGBA rgbaOf(const Colour& colour) {
  Gdk::RGBA rgba;
  rgba.set_rgba(colour.red, colour.green, colour.blue, colour.alpha);
  return rgba;
}

// Loaded pictures by what was asked: every row of a list asks for the same few.
std::map<std::string, Glib::RefPtr<Gdk::Pixbuf>>& loadedPictures() {
  static auto* loaded = new std::map<std::string, Glib::RefPtr<Gdk::Pixbuf>>;
  return *loaded;
}

Glib::RefPtr<Gdk::Pixbuf> themeIcon(const Glib::RefPtr<const Gio::Icon>& icon, const std::string& cacheKey,
                                    int size, const Colour& tint) {
  const std::string key = cacheKey + "@" + std::to_string(size) + markupColour(tint);
  auto& loaded = loadedPictures();
  if (const auto it = loaded.find(key); it != loaded.end()) {
    return it->second;
  }
  Glib::RefPtr<Gdk::Pixbuf> pixbuf;
  try {
    if (Gtk::IconInfo info = iconTheme()->lookup_icon(icon, size, Gtk::ICON_LOOKUP_FORCE_SIZE)) {
      bool symbolic = false;
      pixbuf = info.is_symbolic()
                   ? info.load_symbolic(rgbaOf(tint), rgbaOf(tint), rgbaOf(tint), rgbaOf(tint), symbolic)
                   : info.load_icon();
    }
  } catch (const Glib::Error&) {
    pixbuf.reset();
  }
  if (loaded.size() > 512) {
    loaded.clear();
  }
  loaded[key] = pixbuf;
  return pixbuf;
}

Colour defaultTint() {
  return colourNamed("secondaryLabel", drawingDark()).value_or(Colour{});
}

}  // namespace

std::string picturesFolder() {
  static const std::string folder = [] {
    std::vector<fs::path> candidates;
    if (const auto bundle = kiv::platform::Bundle::main()) {
      candidates.push_back(bundle->path() / "Contents/Resources/Images");
    }
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
      candidates.push_back(exe.parent_path() / "Contents/Resources/Images");       // the build tree's bundle
      candidates.push_back(exe.parent_path().parent_path() / "Resources/Images");  // Contents/MacOS
    }
    for (const auto& candidate : candidates) {
      if (fs::is_directory(candidate, ec)) {
        return candidate.string();
      }
    }
    return std::string();
  }();
  return folder;
}

bool pictureTableHas(const std::string& name) {
  return rowNamed(name) != nullptr;
}

std::vector<std::string> pictureTableNames() {
  std::vector<std::string> names;
  for (const auto& row : kPictures) {
    names.emplace_back(row.name);
  }
  return names;
}

Picture namedPicture(const std::string& name, int size, const std::optional<Colour>& tint) {
  const PictureRow* row = rowNamed(name);
  if (!row || size <= 0) {
    return {};
  }
  Picture picture;
  if (!row->themeIcon.empty()) {
    const std::string icon(row->themeIcon);
    picture.pixbuf =
        themeIcon(Gio::ThemedIcon::create(icon), "theme:" + icon, size, tint.value_or(defaultTint()));
    picture.source = "theme:" + icon;
  } else if (!row->resource.empty()) {
    const std::string folder = picturesFolder();
    if (folder.empty()) {
      return {};
    }
    picture = pictureFromFile(folder + "/" + std::string(row->resource), 0, size, false);
    picture.source = "resource:" + std::string(row->resource);
  } else {
    picture = contentTypePicture(std::string(row->contentType), size);
  }
  return picture ? picture : Picture{};
}

Picture contentTypePicture(const std::string& type, int size) {
  std::string contentType = type;
  if (type.find('/') == std::string::npos) {
    // A system type identifier: the content type of its kind's row.
    const std::string kind = kiv::platform::Image::iconForContentType(type).name();
    const PictureRow* row = rowNamed(kind);
    contentType = row ? std::string(row->contentType) : "application/octet-stream";
  }
  const std::string gioType = Gio::content_type_from_mime_type(contentType);
  Picture picture;
  picture.pixbuf = themeIcon(Gio::content_type_get_icon(gioType.empty() ? contentType : gioType),
                             "type:" + contentType, size, defaultTint());
  if (!picture.pixbuf) {
    picture.pixbuf =
        themeIcon(Gio::ThemedIcon::create("text-x-generic"), "theme:text-x-generic", size, defaultTint());
  }
  picture.source = picture.pixbuf ? "type:" + contentType : "";
  return picture;
}

Picture filePicture(const std::string& path, int size) {
  try {
    const auto info = Gio::File::create_for_path(path)->query_info("standard::icon");
    if (const auto icon = info ? info->get_icon() : Glib::RefPtr<Gio::Icon>()) {
      Picture picture;
      picture.pixbuf = themeIcon(icon, "file:" + icon->to_string(), size, defaultTint());
      if (picture.pixbuf) {
        picture.source = "file:" + path;
        return picture;
      }
    }
  } catch (const Glib::Error&) {
    // Gone or unreadable: no picture.
  }
  return {};
}

Picture pictureFromFile(const std::string& path, int width, int height, bool animated) {
  std::error_code ec;
  if (path.empty() || !fs::is_regular_file(path, ec)) {
    return {};
  }
  Picture picture;
  try {
    if (animated) {
      picture.animation = Gdk::PixbufAnimation::create_from_file(path);
    } else if (width > 0 || height > 0) {
      picture.pixbuf =
          Gdk::Pixbuf::create_from_file(path, width > 0 ? width : -1, height > 0 ? height : -1, true);
    } else {
      picture.pixbuf = Gdk::Pixbuf::create_from_file(path);
    }
  } catch (const Glib::Error&) {
    return {};
  }
  picture.source = "file:" + path;
  return picture;
}

Glib::RefPtr<Gdk::Pixbuf> silhouette(const Glib::RefPtr<Gdk::Pixbuf>& picture, const Colour& colour) {
  if (!picture) {
    return {};
  }
  auto out = picture->add_alpha(false, 0, 0, 0);
  const int channels = out->get_n_channels();
  const int stride = out->get_rowstride();
  guint8* pixels = out->get_pixels();
  const auto byte = [](double v) { return static_cast<guint8>(std::clamp(v, 0.0, 1.0) * 255 + 0.5); };
  for (int y = 0; y < out->get_height(); ++y) {
    for (int x = 0; x < out->get_width(); ++x) {
      guint8* p = pixels + y * stride + x * channels;
      p[0] = byte(colour.red);
      p[1] = byte(colour.green);
      p[2] = byte(colour.blue);
      p[3] = static_cast<guint8>(p[3] * std::clamp(colour.alpha, 0.0, 1.0));
    }
  }
  return out;
}

Picture pictureFromBytes(std::string_view bytes) {
  if (bytes.empty()) {
    return {};
  }
  try {
    auto loader = Gdk::PixbufLoader::create();
    loader->write(reinterpret_cast<const guint8*>(bytes.data()), bytes.size());
    loader->close();
    Picture picture;
    picture.pixbuf = loader->get_pixbuf();
    picture.source = picture.pixbuf ? "data" : "";
    return picture;
  } catch (const Glib::Error&) {
    return {};
  }
}

}  // namespace kiv::platform::ui::gtk
