/*
 * Searches node trees depth first, turns them into JSON with callbacks reduced to their names, and
 * fills in label, button and image nodes.
 */
#include "platform/ui/core/node.h"

#include <cstdio>

#include <nlohmann/json.hpp>

namespace kiv::platform::ui {

std::string numberText(double value) {
  char text[32];
  // Keeps six significant digits, so 1234567 gives "1.23457e+06"; even the longest result fits the
  // 32 bytes.
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

const Node* Node::find(const std::string& id) const {
  if (accessibilityId == id) {
    return this;
  }
  for (const Node& c : children) {
    // The result points into this tree, so it lasts only while the children vectors stay
    // unchanged.
    if (const Node* found = c.find(id)) {
      return found;
    }
  }
  return nullptr;
}

nlohmann::json Node::toJson() const {
  nlohmann::json json{{"kind", kind}};
  if (!accessibilityId.empty()) {
    json["id"] = accessibilityId;
  }
  if (!props.empty()) {
    json["props"] = props;
  }
  if (!actions.empty()) {
    // names refers to the array inside json, so the loop fills it in place, in the map's sorted
    // order.
    auto& names = json["actions"] = nlohmann::json::array();
    for (const auto& entry : actions) {
      names.push_back(entry.first);
    }
  }
  if (!inputs.empty()) {
    auto& names = json["inputs"] = nlohmann::json::array();
    for (const auto& entry : inputs) {
      names.push_back(entry.first);
    }
  }
  if (!children.empty()) {
    auto& list = json["children"] = nlohmann::json::array();
    for (const Node& c : children) {
      list.push_back(c.toJson());
    }
  }
  return json;
}

Node label(std::string id, std::string text) {
  // prop returns a reference to the temporary, so the node is copied out before the temporary
  // dies.
  return Node(kind::kLabel, std::move(id)).prop("text", std::move(text));
}

Node& setImage(Node& node, const kiv::platform::Image& image) {
  if (image.isNamed()) {
    return node.prop("image", image.name());
  }
  return node.prop("pixelWidth", std::to_string(image.width()))
      .prop("pixelHeight", std::to_string(image.height()))
      .prop("imageData", image.key());
}

Node button(std::string id, std::string title, Node::Action onClick) {
  return Node(kind::kButton, std::move(id))
      .prop("title", std::move(title))
      .action("click", std::move(onClick));
}

}  // namespace kiv::platform::ui
