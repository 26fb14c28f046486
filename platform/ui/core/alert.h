// An alert of the view layer: a headline, a body (plain, or text with links), push buttons, an
// optional suppression check box and up to three further check boxes; it runs modally
// (runModal(), the main run loop nested) or as an ordinary window with a completion.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kiv::platform::ui {

class Window;

// Main thread only, except Application::abortModal(). An alert is made for one showing.
// showWindow() needs the alert held by a std::shared_ptr: the application keeps it while it is up.
class Alert : public std::enable_shared_from_this<Alert> {
 public:
  // runModal()'s answer for the first button; button n (in the order added, hidden ones counted)
  // answers kFirstButtonReturn + n.
  static constexpr int kFirstButtonReturn = 1000;
  // runModal()'s answer when the modal loop was aborted (abortModal(), or the application is
  // terminating).
  static constexpr int kModalResponseAbort = -1001;
  static constexpr std::size_t kCheckBoxCount = 3;

  struct Button {
    std::string title;
    std::string accessibilityId;
    bool hidden = false;
  };

  struct CheckBox {
    std::string title;
    std::string accessibilityId;
    bool hidden = true;
    bool checked = false;
    bool enabled = true;
    // Called on the main thread after a user (or a driver) changed the state.
    std::function<void()> onToggle;
  };

  // An editable field under the body (the accessory view); a secure field's text is never shown
  // to drivers, only its length.
  struct TextField {
    std::string placeholder;
    std::string accessibilityId;
    std::string value;
    bool secure = false;
  };

  // A clickable range of the body's link text, in bytes.
  struct Link {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string url;
  };

  Alert();
  Alert(const Alert&) = delete;
  Alert& operator=(const Alert&) = delete;

  std::string messageText;
  std::string informativeText;
  // The window's title and accessibility identifier.
  std::string title;
  std::string accessibilityId;
  // The window level: above normal windows (3, floating) until lowered (0, normal).
  int level = 3;

  // Buttons in the order added; an alert without any shows one "OK" button when run.
  void addButton(std::string title, std::string accessibilityId = {});
  const std::vector<Button>& buttons() const { return buttons_; }
  Button& button(std::size_t index) { return buttons_.at(index); }

  // The suppression check box, absent until set up; shown and unchecked once set up.
  void setupSuppressionButton(std::string title, std::string accessibilityId);
  const std::optional<CheckBox>& suppressionButton() const { return suppression_; }
  // The further check boxes, hidden until a caller shows them; index 0 to 2.
  CheckBox& checkBox(std::size_t index) { return checkBoxes_.at(index); }
  const CheckBox& checkBox(std::size_t index) const { return checkBoxes_.at(index); }

  // Fields in the order added, above the buttons; the first one is the first responder.
  void addTextField(TextField field) { textFields_.push_back(std::move(field)); }
  const std::vector<TextField>& textFields() const { return textFields_; }
  // A list of rows to choose one from (above the fields), with the row chosen first; none by
  // default.
  void setChoices(std::vector<std::string> rows, std::string accessibilityId, std::size_t selected = 0);
  const std::vector<std::string>& choices() const { return choices_; }
  // The chosen row, nothing without a list.
  std::optional<std::size_t> selectedChoice() const;

  // A body of text with links in place of the informative text, and its bold ranges (byte
  // offsets). Ranges outside the text or overlapping an earlier one are dropped.
  using Range = std::pair<std::size_t, std::size_t>;
  void setLinkText(std::string text, std::vector<Link> links, std::vector<Range> bold = {});
  void clearLinkText() {
    linkText_.reset();
    links_.clear();
    bold_.clear();
  }
  const std::vector<Range>& boldSpans() const { return bold_; }
  const std::optional<std::string>& linkText() const { return linkText_; }
  const std::vector<Link>& links() const { return links_; }
  // Called on the main thread with a link's address when it is clicked; the alert stays up.
  void onLinkClicked(std::function<void(const std::string& url)> handler) {
    linkHandler_ = std::move(handler);
  }

  // Shows the alert and runs the main run loop (nested) until a button is pressed, the modal
  // loop is aborted or the application terminates; other work of the main thread goes on
  // meanwhile. The alert is closed when it returns.
  int runModal();
  // Shows the alert as a window and returns at once; pressing a button closes it and then calls
  // the completion (when given) with that button's answer, on the main thread.
  void showWindow(std::function<void(int response)> completion);
  // The same as a sheet of `window`: the window's own question, drawn attached to it (modal for
  // that window only). A sheet still up when its window closes goes with it, unanswered.
  void beginSheetModal(const std::shared_ptr<Window>& window, std::function<void(int response)> completion);
  // The window the alert is a sheet of, or null.
  std::shared_ptr<Window> sheetParent() const { return sheetParent_.lock(); }
  bool isVisible() const { return visible_; }

  // For the application and its driver: the pressed button's answer, or nullopt when there is no
  // visible button of that number (visible buttons counted from 0).
  std::optional<int> responseForVisibleButton(int n) const;
  // Sets the check box (suppression included) with the identifier, when visible and enabled, and
  // calls its handler when the state changed; false when there is no such box.
  bool check(const std::string& accessibilityId, bool on);
  // A user's input into a field ("type", replacing its text) or the list ("select", a row number)
  // with the identifier; false when there is no such field, list or row.
  bool input(const std::string& accessibilityId, const std::string& name, const std::string& argument);
  // Calls the link handler with link n's address; false when there is no such link.
  bool clickLink(int n);

  // {"title", "identifier", "level", "modal", "messageText", "informativeText", "buttons": [visible
  // titles], "buttonIds": [their identifiers], "checkboxes": [visible {"title", "id", "checked",
  // "enabled"}], "sheetOf": the parent window's identifier for a sheet, "suppression": {...} when set up,
  // "linkText": {"text", "links": [{"text", "url"}]} when set}.
  nlohmann::json toJson() const;

 private:
  friend class Application;

  std::vector<Button> buttons_;
  std::optional<CheckBox> suppression_;
  std::vector<CheckBox> checkBoxes_;
  std::optional<std::string> linkText_;
  std::vector<Link> links_;
  std::vector<Range> bold_;
  std::vector<TextField> textFields_;
  std::vector<std::string> choices_;
  std::string choicesId_;
  std::size_t selectedChoice_ = 0;
  std::function<void(const std::string&)> linkHandler_;
  std::function<void(int)> completion_;
  std::weak_ptr<Window> sheetParent_;
  bool visible_ = false;
  bool modal_ = false;
};

}  // namespace kiv::platform::ui
