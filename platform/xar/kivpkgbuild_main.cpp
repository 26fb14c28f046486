// kiv-pkgbuild: makes an installer package from a folder that holds payload/ (the files laid down
// under the target) and optionally scripts/ (preinstall, postinstall), signed when a key is given.
//
//   kiv-pkgbuild [--no-compress] [--sign KEY.pem --cert CERT ...] FOLDER OUTPUT.pkg
//
// Certificates are PEM (one or more each) or DER files, leaf first.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/xar/writer.h"

namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot read " + path);
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The DER certificates in a PEM or DER file.
std::vector<std::string> certificates(const std::string& path) {
  // Certificates keep their order in the file, which matters because the signer's list is leaf
  // first.
  const auto bytes = readAll(path);
  std::vector<std::string> found;
  // Without a PEM marker the whole file is taken as one DER certificate and is not parsed here.
  if (bytes.find("-----BEGIN") == std::string::npos) {
    found.push_back(bytes);
    return found;
  }
  // The BIO reads straight from `bytes` without a copy, so `bytes` has to outlive it.
  std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())),
                                          BIO_free);
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    // A null pointer makes i2d_X509() allocate the buffer itself, which is why it is released with
    // OPENSSL_free() after the copy.
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert, &der);
    X509_free(cert);
    if (n <= 0) {
      throw std::runtime_error("cannot encode a certificate of " + path);
    }
    found.emplace_back(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
  }
  if (found.empty()) {
    throw std::runtime_error("no certificate in " + path);
  }
  return found;
}

// The status differs from the 1 that main() returns for a build that fails.
int usage() {
  std::cerr << "usage: kiv-pkgbuild [--no-compress] [--sign KEY.pem --cert CERT ...] FOLDER OUTPUT.pkg\n";
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<std::string> positional;
  std::string keyPath;
  std::vector<std::string> certPaths;
  bool compress = true;
  // A flag that takes a value but stands last matches neither of its branches and ends in the
  // usage text. If --sign is repeated the last key wins, while each --cert adds to the list.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--no-compress") {
      compress = false;
    } else if (args[i] == "--sign" && i + 1 < args.size()) {
      keyPath = args[++i];
    } else if (args[i] == "--cert" && i + 1 < args.size()) {
      certPaths.push_back(args[++i]);
    } else if (!args[i].empty() && args[i][0] == '-') {
      return usage();
    } else {
      positional.push_back(args[i]);
    }
  }
  // Key and certificates come together or not at all: the two emptiness tests differ exactly when
  // one is given without the other.
  if (positional.size() != 2 || keyPath.empty() != certPaths.empty()) {
    return usage();
  }
  try {
    const std::filesystem::path folder = positional[0];
    kiv::platform::xar::Writer writer;
    writer.setCompression(compress);
    // Anything else in the folder, such as a stray notes.txt, stops the build before any output is
    // written.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const auto name = entry.path().filename().string();
      if (name != "payload" && name != "scripts") {
        throw std::runtime_error(entry.path().string() + ": a package folder holds only payload and scripts");
      }
    }
    // symlink_status() does not follow links, so a link to a folder is refused as payload.
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(folder / "payload"))) {
      throw std::runtime_error((folder / "payload").string() + " is not a folder");
    }
    writer.addTree("payload", folder / "payload");
    // A dangling link counts as existing here, so it reaches addTree() and fails there instead of
    // being left out silently.
    if (std::filesystem::exists(std::filesystem::symlink_status(folder / "scripts"))) {
      writer.addTree("scripts", folder / "scripts");
    }
    if (!keyPath.empty()) {
      kiv::platform::xar::SigningIdentity identity;
      identity.privateKeyPem = readAll(keyPath);
      for (const auto& path : certPaths) {
        // Certificates are appended in command-line order and then file order, so the leaf's file
        // has to be named first.
        for (auto& der : certificates(path)) {
          identity.certificates.push_back(std::move(der));
        }
      }
      writer.setSigner(std::move(identity));
    }
    writer.write(positional[1]);
  } catch (const std::exception& e) {
    std::cerr << "kiv-pkgbuild: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
