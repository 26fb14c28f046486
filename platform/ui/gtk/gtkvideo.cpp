/*
 * Draws a movie as a GStreamer player's widget with a poster over it, or as the poster alone when
 * no player can be had. renderVideo() sizes the drawing, finds or starts a player and puts its
 * widget in an overlay; mapping that overlay starts playback. The players() list and the drawing
 * each own the player, while the map handler and the poster timer hold it weakly. Destroying the
 * overlay only detaches the widget, so a later drawing can claim the same player before the idle
 * reapPlayers() drops it.
 */
#include "platform/ui/gtk/gtkvideo.h"

#include <gtkmm.h>
#ifdef KIV_HAVE_GSTREAMER
#include <gst/gst.h>
#endif

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/gtk/gtkpictures.h"

namespace kiv::platform::ui::gtk {

namespace {

constexpr int kVideoWidth = 426;
constexpr int kVideoHeight = 240;
constexpr const char* kFramesKey = "kiv-video-frames";

std::string videoProp(const Node& node, const std::string& name) {
  const auto it = node.props.find(name);
  return it == node.props.end() ? std::string() : it->second;
}

#ifdef KIV_HAVE_GSTREAMER

// One movie playing into its own gtksink widget; frames are counted on GStreamer's thread.
struct Player {
  std::string path;
  GstElement* playbin = nullptr;
  GtkWidget* sinkWidget = nullptr;  // held: it moves from one drawing to the next
  guint busWatch = 0;
  bool loops = true;
  std::atomic<std::uint64_t> frames{0};

  ~Player() {
    // The bus watch and the pad probe both hold a bare pointer to this object. The watch goes
    // first, then the NULL state stops the streaming threads, so neither callback can run on a
    // freed player.
    if (busWatch != 0) {
      g_source_remove(busWatch);
    }
    if (playbin) {
      gst_element_set_state(playbin, GST_STATE_NULL);
      gst_object_unref(playbin);
    }
    if (sinkWidget) {
      g_object_unref(sinkWidget);
    }
  }
};

// Never freed, so static destruction at exit tears down no player.
std::vector<std::shared_ptr<Player>>& players() {
  static auto* all = new std::vector<std::shared_ptr<Player>>;
  return *all;
}

bool gstreamerStarted() {
  // Tried once per process: after a failure each later video stays a poster.
  static const bool started = [] {
    GError* error = nullptr;
    const bool ok = gst_init_check(nullptr, nullptr, &error);
    if (error) {
      g_error_free(error);
    }
    return ok;
  }();
  return started;
}

gboolean onBusMessage(GstBus*, GstMessage* message, gpointer data) {
  auto* player = static_cast<Player*>(data);
  // Without looping the end of the stream is left alone. The flushing seek to 0 clears it, and the
  // playing pipeline carries on from the start.
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS && player->loops) {
    gst_element_seek_simple(player->playbin, GST_FORMAT_TIME,
                            static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT), 0);
  }
  return TRUE;
}

GstPadProbeReturn countFrame(GstPad*, GstPadProbeInfo*, gpointer data) {
  // Relaxed is enough: the count publishes no other data between the threads.
  static_cast<Player*>(data)->frames.fetch_add(1, std::memory_order_relaxed);
  return GST_PAD_PROBE_OK;
}

std::shared_ptr<Player> startPlayer(const std::string& path, bool muted, bool loops) {
  if (!gstreamerStarted()) {
    return nullptr;
  }
  GstElement* sink = gst_element_factory_make("gtksink", nullptr);
  GstElement* playbin = gst_element_factory_make("playbin", nullptr);
  // Either plugin may be absent, so whichever element was made is released here; later the playbin
  // owns the sink.
  if (!sink || !playbin) {
    if (sink) {
      gst_object_unref(sink);
    }
    if (playbin) {
      gst_object_unref(playbin);
    }
    return nullptr;
  }
  auto player = std::make_shared<Player>();
  player->path = path;
  player->loops = loops;
  player->playbin = playbin;
  g_object_get(sink, "widget", &player->sinkWidget, nullptr);  // a reference of ours
  if (GstPad* pad = gst_element_get_static_pad(sink, "sink")) {
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &countFrame, player.get(), nullptr);
    gst_object_unref(pad);
  }
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  // The movies have no sound worth hearing: a muted one never opens the sound device.
  GstElement* silent = muted ? gst_element_factory_make("fakesink", nullptr) : nullptr;
  g_object_set(playbin, "uri", uri, "video-sink", sink, "mute", muted ? TRUE : FALSE, nullptr);
  if (silent) {
    g_object_set(playbin, "audio-sink", silent, nullptr);
  }
  g_free(uri);
  GstBus* bus = gst_element_get_bus(playbin);
  player->busWatch = gst_bus_add_watch(bus, &onBusMessage, player.get());
  gst_object_unref(bus);
  // Played once its widget is on the screen: a sink started before it has a window of its own
  // would open one.
  players().push_back(player);
  return player;
}

// The player of the movie that no drawing holds, or a new one.
std::shared_ptr<Player> playerFor(const std::string& path, bool muted, bool loops) {
  for (const auto& player : players()) {
    // A sink widget without a parent marks a free player, so two drawings of one movie on screen
    // together get a player each.
    if (player->path == path && !gtk_widget_get_parent(player->sinkWidget)) {
      return player;
    }
  }
  return startPlayer(path, muted, loops);
}

// Players whose drawing went away and that no new drawing took over: stopped and dropped.
void reapPlayers() {
  // Erasing drops only the list's reference; the player is torn down once the destroyed drawing's
  // Held has gone too.
  std::erase_if(players(), [](const std::shared_ptr<Player>& player) {
    return !gtk_widget_get_parent(player->sinkWidget);
  });
}

#endif

Gtk::Widget* posterOf(const Node& node, int width, int height) {
  if (Picture poster = pictureFromFile(videoProp(node, "poster"), width, height, false)) {
    auto* image = Gtk::manage(new Gtk::Image(poster.pixbuf));
    image->set_size_request(width, height);
    return image;
  }
  // An empty area of the same size keeps the layout when the poster cannot be loaded.
  auto* blank = Gtk::manage(new Gtk::DrawingArea);
  blank->set_size_request(width, height);
  return blank;
}

}  // namespace

Gtk::Widget* renderVideo(const Node& node) {
  int width = kVideoWidth;
  int height = kVideoHeight;
  if (Picture poster = pictureFromFile(videoProp(node, "poster"), 0, 0, false)) {
    // Width is capped at 800 and height follows in proportion: a 1600x900 poster gives 800 and 900
    // * 800 / 1600 = 450.
    width = std::min(poster.pixbuf->get_width(), 800);
    height = poster.pixbuf->get_height() * width / std::max(1, poster.pixbuf->get_width());
  }
  Gtk::Widget* poster = posterOf(node, width, height);
#ifdef KIV_HAVE_GSTREAMER
  const std::string path = videoProp(node, "path");
  std::error_code ec;
  std::shared_ptr<Player> player;
  // The error code overload keeps a failed file lookup from throwing; the poster is returned
  // instead.
  if (!path.empty() && std::filesystem::is_regular_file(path, ec)) {
    // Only the exact text "false" turns these off, so a missing property means muted and looping.
    player = playerFor(path, videoProp(node, "muted") != "false", videoProp(node, "loops") != "false");
  }
  if (!player) {
    return poster;
  }
  // The movie's widget, and over it the poster until the first frame.
  auto* overlay = Gtk::manage(new Gtk::Overlay);
  gtk_widget_set_size_request(player->sinkWidget, width, height);
  gtk_widget_set_halign(player->sinkWidget, GTK_ALIGN_CENTER);
  gtk_container_add(GTK_CONTAINER(overlay->gobj()), player->sinkWidget);
  overlay->add_overlay(*poster);
  // A player taken over has already counted frames, so a later show_all() must not bring its
  // poster back.
  poster->set_no_show_all(player->frames.load() > 0);
  // This points inside the player, which Held keeps alive as long as the overlay's destroy handler
  // stays connected.
  g_object_set_data(G_OBJECT(overlay->gobj()), kFramesKey, &player->frames);
  overlay->signal_map().connect([weak = std::weak_ptr<Player>(player)] {
    if (const auto locked = weak.lock()) {
      gst_element_set_state(locked->playbin, GST_STATE_PLAYING);
    }
  });
  // Frames are counted off the main thread, where GTK must not be touched, so a main loop timer
  // polls the count every 30 ms and ends itself after hiding the poster.
  auto shown = std::make_shared<sigc::connection>();
  *shown = Glib::signal_timeout().connect(
      [poster, weak = std::weak_ptr<Player>(player)] {
        const auto locked = weak.lock();
        if (!locked || locked->frames.load() > 0) {
          poster->hide();
          return false;
        }
        return true;
      },
      30);
  // The player leaves with the drawing; the next drawing of the same movie takes it over.
  struct Held {
    std::shared_ptr<Player> player;
    std::shared_ptr<sigc::connection> shown;
  };
  g_signal_connect_data(
      overlay->gobj(), "destroy", G_CALLBACK(+[](GtkWidget* drawn, gpointer data) {
        auto* held = static_cast<Held*>(data);
        // The timer holds a bare poster pointer, so it must stop before the overlay's children are
        // destroyed.
        held->shown->disconnect();
        // This handler runs before the container destroys its children, so the sink widget is
        // taken out intact. The parent check leaves it alone if it sits elsewhere.
        if (gtk_widget_get_parent(held->player->sinkWidget) == drawn) {
          gtk_container_remove(GTK_CONTAINER(drawn), held->player->sinkWidget);
        }
        // Waiting for idle gives a redraw in progress the chance to claim the player first.
        Glib::signal_idle().connect_once(&reapPlayers);
      }),
      new Held{player, shown}, +[](gpointer data, GClosure*) { delete static_cast<Held*>(data); },
      GConnectFlags(0));
  return overlay;
#else
  return poster;
#endif
}

std::optional<std::uint64_t> videoFramesShown(Gtk::Widget& widget) {
  const auto* frames =
      static_cast<const std::atomic<std::uint64_t>*>(g_object_get_data(G_OBJECT(widget.gobj()), kFramesKey));
  // Only an overlay with a player carries the key. A player taken over keeps its earlier count,
  // and looping does not reset it.
  if (!frames) {
    return std::nullopt;
  }
  return frames->load();
}

}  // namespace kiv::platform::ui::gtk
