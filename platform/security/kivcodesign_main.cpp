// kiv-codesign: signs a program for the code checks of this platform, writing the detached
// signature beside its executable.
//
//   kiv-codesign --identifier ID --key KEY.pem --cert LEAF [--cert ISSUER]... [--team TEAM] PATH
//
// PATH is a bundle or an executable; certificates are DER or PEM files, the leaf first; the team
// is the leaf's organisational unit unless given. Exits 0 when signed, 1 on failure, 2 on misuse.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/security/code.h"

namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot read " + path);
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// A certificate file as DER.
std::string certificateDER(const std::string& path) {
  std::string bytes = readAll(path);
  if (bytes.find("-----BEGIN") == std::string::npos) {
    return bytes;
  }
  std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())),
                                          BIO_free);
  std::unique_ptr<X509, void (*)(X509*)> x509(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                              X509_free);
  unsigned char* der = nullptr;
  const int n = x509 ? i2d_X509(x509.get(), &der) : -1;
  if (n <= 0) {
    throw std::runtime_error(path + " is not a certificate");
  }
  std::string result(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return result;
}

int usage() {
  std::cerr
      << "usage: kiv-codesign --identifier ID --key KEY.pem --cert LEAF [--cert ISSUER]... [--team TEAM] "
         "PATH\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string identifier, keyPath, team, path;
  std::vector<std::string> certificates;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--identifier" && hasValue) {
      identifier = argv[++i];
    } else if (arg == "--key" && hasValue) {
      keyPath = argv[++i];
    } else if (arg == "--cert" && hasValue) {
      certificates.emplace_back(argv[++i]);
    } else if (arg == "--team" && hasValue) {
      team = argv[++i];
    } else if (!arg.empty() && arg[0] != '-' && path.empty()) {
      path = arg;
    } else {
      return usage();
    }
  }
  if (identifier.empty() || keyPath.empty() || certificates.empty() || path.empty()) {
    return usage();
  }
  try {
    kiv::platform::security::SigningKey key{readAll(keyPath), {}};
    for (const auto& certificate : certificates) {
      key.chainDER.push_back(certificateDER(certificate));
    }
    if (team.empty()) {
      const auto leaf = kiv::platform::security::Certificate::fromDER(key.chainDER.front());
      const auto unit = leaf ? leaf->organizationalUnit() : std::nullopt;
      if (!unit) {
        throw std::runtime_error("the leaf certificate names no team; give --team");
      }
      team = *unit;
    }
    kiv::platform::security::signCode(path, identifier, team, key);
  } catch (const std::exception& e) {
    std::cerr << "kiv-codesign: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
