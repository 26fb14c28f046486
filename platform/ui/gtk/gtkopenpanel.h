// The open panel drawn as a file chooser dialog, rooted at the panel's folder, titled with its
// message and with its prompt on the confirm button: a folder or file the user confirms goes to
// the panel, which may refuse it (the dialog then sounds the alert, shows why and stays open);
// Cancel, Escape or closing the dialog cancel the panel.
#pragma once

#include <memory>
#include <string>

namespace Gtk {
class FileChooserDialog;
class Label;
}  // namespace Gtk

namespace kiv::platform::ui {
class OpenPanel;
}

namespace kiv::platform::ui::gtk {

// Main thread only.
class OpenPanelDrawing {
 public:
  OpenPanelDrawing();
  ~OpenPanelDrawing();
  OpenPanelDrawing(const OpenPanelDrawing&) = delete;
  OpenPanelDrawing& operator=(const OpenPanelDrawing&) = delete;

  // Draws the innermost running panel, or takes the dialog down when none runs.
  void sync();

 private:
  void show(const std::shared_ptr<OpenPanel>& panel);
  void answered(int response);

  std::shared_ptr<OpenPanel> panel_;
  std::unique_ptr<Gtk::FileChooserDialog> dialog_;
  Gtk::Label* error_ = nullptr;
  int sounded_ = 0;
};

}  // namespace kiv::platform::ui::gtk
