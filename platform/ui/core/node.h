// The view layer's description of what a window shows: a tree of nodes of a few kinds, each with
// the accessibility identifier that tests address it by, its properties and its actions.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/foundation/image.h"

namespace kiv::platform::ui {

// Node kinds, as the backends know them.
namespace kind {
inline constexpr const char* kVStack = "VStack";
inline constexpr const char* kHStack = "HStack";
inline constexpr const char* kLabel = "Label";
inline constexpr const char* kButton = "Button";
// A check box: "state" is "on", "off" or "mixed"; its "click" action toggles it.
inline constexpr const char* kCheckBox = "CheckBox";
inline constexpr const char* kImage = "Image";
inline constexpr const char* kProgressRing = "ProgressRing";
inline constexpr const char* kBox = "Box";
inline constexpr const char* kSpacer = "Spacer";
inline constexpr const char* kVideo = "Video";
// A web view's place; its "webView" property is the web view's number.
inline constexpr const char* kWeb = "Web";
inline constexpr const char* kTextField = "TextField";
inline constexpr const char* kTable = "Table";
// A group of radio buttons of which at most one is on: its children are RadioButton nodes, and its
// "select" input takes a row number (radiogroup.h builds both).
inline constexpr const char* kRadioGroup = "RadioGroup";
// One choice of a radio group: "state" is "on" or "off"; a "disabled" ("true") one has no "click"
// action and cannot be chosen. Its children are what the choice shows.
inline constexpr const char* kRadioButton = "RadioButton";
// A list of rows that open onto rows of their own, loaded as they open: its children are TreeRow
// nodes (or what shows in place of rows, such as an empty list's text); "visibleHeight" is the
// height shown, the rest scrolls.
inline constexpr const char* kTree = "Tree";
// One row of a Tree: its first child is the row's own line; while "expanded" is "true" the rest
// are shown below it, indented one level: its rows (TreeRow nodes), or what stands for them while
// they load.
inline constexpr const char* kTreeRow = "TreeRow";
}  // namespace kind

// A number as a property holds it: the shortest text printf's "%g" gives ("0.5", "12", "1e+06").
std::string numberText(double value);

// A value, not a widget: content functions build a fresh tree whenever it is drawn or asked for.
struct Node {
  using Action = std::function<void()>;
  // An action that takes what the user gave: typed text, a row number, a key's name.
  using Input = std::function<void(const std::string&)>;

  std::string kind;
  std::string accessibilityId;
  std::map<std::string, std::string> props;
  std::vector<Node> children;
  // By name; a button's press is "click".
  std::map<std::string, Action> actions;
  // By name: a text field's "type" and "key", a table's "select" and "scrollToEnd".
  std::map<std::string, Input> inputs;

  Node() = default;
  Node(std::string kind, std::string accessibilityId)
      : kind(std::move(kind)), accessibilityId(std::move(accessibilityId)) {}

  Node& prop(const std::string& name, std::string value) {
    props[name] = std::move(value);
    return *this;
  }
  Node& child(Node node) {
    children.push_back(std::move(node));
    return *this;
  }
  Node& action(const std::string& name, Action action) {
    actions[name] = std::move(action);
    return *this;
  }
  Node& input(const std::string& name, Input input) {
    inputs[name] = std::move(input);
    return *this;
  }

  // The first node of the tree (this one included, depth first) with the identifier.
  const Node* find(const std::string& id) const;

  // {"kind", "id", "props", "actions": [names], "inputs": [names], "children"}; an empty id or empty
  // lists are left out.
  nlohmann::json toJson() const;
};

Node label(std::string id, std::string text);
// The image's properties on an Image node: "image" names a named image; a decoded one gives its
// "pixelWidth", "pixelHeight" and "imageData", the key its bytes are found by while it lives.
Node& setImage(Node& node, const kiv::platform::Image& image);
Node button(std::string id, std::string title, Node::Action onClick);

}  // namespace kiv::platform::ui
