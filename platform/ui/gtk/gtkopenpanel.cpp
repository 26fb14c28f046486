#include "platform/ui/gtk/gtkopenpanel.h"

#include <gtkmm.h>

#include <filesystem>
#include <system_error>

#include "platform/ui/core/application.h"
#include "platform/ui/core/openpanel.h"
#include "platform/ui/gtk/gtkfocus.h"

namespace kiv::platform::ui::gtk {

OpenPanelDrawing::OpenPanelDrawing() = default;

OpenPanelDrawing::~OpenPanelDrawing() = default;

void OpenPanelDrawing::sync() {
  const auto current = OpenPanel::current();
  if (current != panel_) {
    dialog_.reset();
    error_ = nullptr;
    panel_ = current;
    if (panel_) {
      show(panel_);
    }
  }
  if (!panel_ || !error_) {
    return;
  }
  // A refused choice: the alert sounds once per refusal, and the dialog says why.
  if (panel_->alertSounds() != sounded_) {
    sounded_ = panel_->alertSounds();
    if (auto display = Gdk::Display::get_default()) {
      display->beep();
    }
  }
  const std::string error = panel_->error().value_or("");
  if (error_->get_text() != error) {
    error_->set_text(error);
  }
  error_->set_visible(!error.empty());
}

void OpenPanelDrawing::show(const std::shared_ptr<OpenPanel>& panel) {
  const bool folders = panel->canChooseDirectories && !panel->canChooseFiles;
  dialog_ = std::make_unique<Gtk::FileChooserDialog>(
      panel->message.empty() ? std::string("Open") : panel->message,
      folders ? Gtk::FILE_CHOOSER_ACTION_SELECT_FOLDER : Gtk::FILE_CHOOSER_ACTION_OPEN);
  dialog_->set_name("OpenPanel");
  dialog_->set_modal(true);
  dialog_->set_keep_above(true);
  dialog_->set_select_multiple(false);
  dialog_->set_local_only(true);
  Gtk::Button* cancel = dialog_->add_button("Cancel", Gtk::RESPONSE_CANCEL);
  cancel->set_name("OpenPanelCancelButton");
  Gtk::Button* confirm =
      dialog_->add_button(panel->prompt.empty() ? std::string("Open") : panel->prompt, Gtk::RESPONSE_ACCEPT);
  confirm->set_name("OpenPanelConfirmButton");
  dialog_->set_default_response(Gtk::RESPONSE_ACCEPT);
  std::error_code ec;
  if (!panel->directory.empty() && std::filesystem::is_directory(panel->directory, ec)) {
    dialog_->set_current_folder(panel->directory);
  }
  auto* extra = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4));
  if (!panel->message.empty()) {
    auto* message = Gtk::manage(new Gtk::Label(panel->message));
    message->set_name("OpenPanelMessage");
    message->set_xalign(0.0F);
    extra->pack_start(*message, Gtk::PACK_SHRINK);
  }
  error_ = Gtk::manage(new Gtk::Label);
  error_->set_name("OpenPanelError");
  error_->set_xalign(0.0F);
  error_->set_no_show_all(true);
  extra->pack_start(*error_, Gtk::PACK_SHRINK);
  extra->show_all();
  dialog_->set_extra_widget(*extra);
  sounded_ = panel->alertSounds();
  dialog_->signal_response().connect([this](int response) { answered(response); });
  dialog_->show();
  bringForward(*dialog_);
}

void OpenPanelDrawing::answered(int response) {
  const auto panel = panel_;
  if (!panel) {
    return;
  }
  if (response != Gtk::RESPONSE_ACCEPT) {
    Application::shared().performOnMain([panel] { panel->cancel(); });
    return;
  }
  const std::string path = dialog_->get_filename();
  if (path.empty()) {
    return;  // nothing chosen yet: the dialog stays
  }
  std::error_code ec;
  const bool directory = std::filesystem::is_directory(path, ec);
  // Asked on the main run loop, where the panel's validator may ask the sync application.
  Application::shared().performOnMain([panel, path, directory] { panel->choose(path, directory); });
}

}  // namespace kiv::platform::ui::gtk
