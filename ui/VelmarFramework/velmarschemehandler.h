// Serves a web application's files from the main bundle's resources under the private scheme
// "kivdrivexplat" and the host "localhost", so that the page never needs the network for them.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ui/core/webview.h"

namespace kiv::platform {
class Bundle;
}

namespace kiv::ui::velmar {

inline constexpr char kVelmarScheme[] = "kivdrivexplat";
inline constexpr char kVelmarHost[] = "localhost";

class VelmarSchemeHandler {
 public:
  // `resourcePath`: the application's folder below the bundle's resources; `startupQuery`: the
  // page's query, already normalised; `indexFile`: what a folder request is answered with.
  VelmarSchemeHandler(std::string resourcePath, const std::string& startupQuery, std::string indexFile,
                      std::string logTag);

  // kivdrivexplat://localhost/ with the startup query, when there is one.
  const std::string& entryURL() const { return entryURL_; }
  const std::string& resourcePath() const { return resourcePath_; }

  // The request path as a path below the resource folder: the index file for the root and for
  // folders, the path itself for a file name with an extension.
  std::string normalizeRequestPath(std::string_view path) const;
  // The path below the bundle's resources that the address names; nothing when it leaves the
  // resource folder or is not an address.
  std::optional<std::string> getLocalPathForRequest(const std::string& url) const;

  // Answers one request completely: the file with its MIME type, or the error it fails with.
  kiv::platform::ui::SchemeResponse start(const kiv::platform::ui::SchemeRequest& request) const;

  // The MIME type of a file extension (any case); nothing for a type the host does not serve.
  static std::optional<std::string> mimeTypeForExtension(std::string_view extension);

 private:
  kiv::platform::ui::SchemeResponse refuse(std::int64_t code, const std::string& text) const;
  // The application's folder in `bundle`, links resolved; empty when it is not there. Made once
  // per bundle: resolving it costs more than serving a small file.
  std::filesystem::path applicationFolder(const kiv::platform::Bundle& bundle) const;

  std::string resourcePath_;
  std::string indexFile_;
  std::string logTag_;
  std::string entryURL_;
  mutable std::mutex folderMutex_;  // guards folderFor_ and folder_
  mutable std::filesystem::path folderFor_;
  mutable std::filesystem::path folder_;
};

// A query as the entry address carries it: kept when it is a valid percent-encoded query, else
// with each character that may not stand there percent-encoded.
std::string velmarQueryForURL(std::string_view query);

}  // namespace kiv::ui::velmar
