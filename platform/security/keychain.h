// The user's keychain: certificates, and identities (a certificate with its private key), kept as
// PEM files in ~/Library/Keychains/kiv/ ("certificates/" and "identities/"), and generic
// passwords, a property list per item in "passwords/". An identity file is
// read only when it is ours and no one else may read or write it (mode 0600 or stricter), in a
// folder no one else may write to; links are never followed.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/security/trust.h"

namespace kiv::platform::security::keychain {

// Search statuses, as the keychain reports them.
inline constexpr int kSuccess = 0;
inline constexpr int kItemNotFound = -25300;

// Immutable; thread-safe.
class Identity {
 public:
  Identity(std::shared_ptr<Certificate> certificate, std::string pem, std::string fileName)
      : certificate_(std::move(certificate)), pem_(std::move(pem)), fileName_(std::move(fileName)) {}

  const std::shared_ptr<Certificate>& certificate() const { return certificate_; }
  // The certificate followed by its private key, PEM, as a TLS client presents them.
  const std::string& pem() const { return pem_; }
  // What the keychain calls it when nothing better is known: its file's name.
  std::string description() const { return "<SecIdentity " + fileName_ + ">"; }

 private:
  std::shared_ptr<Certificate> certificate_;
  std::string pem_;
  std::string fileName_;
};

std::filesystem::path folder();

struct IdentitySearch {
  int status = kItemNotFound;
  std::vector<std::shared_ptr<Identity>> identities;  // in file-name order
};

// The identities valid at `date` whose certificate's issuer is one of `issuers` (DER-encoded
// distinguished names, compared as names); kItemNotFound when there is none.
IdentitySearch identities(const std::vector<std::string>& issuers,
                          std::chrono::system_clock::time_point date);

// A generic-password item: found by its creator code and service.
struct GenericPassword {
  std::string creator;
  std::string service;
  std::string account;
  std::string password;
  bool operator==(const GenericPassword&) const = default;
};

// The generic passwords, in file-name order (the order they were added in).
std::vector<GenericPassword> genericPasswords();
// Adds the item (owner-only); throws std::system_error when it cannot be written.
void addGenericPassword(const GenericPassword& item);
// Deletes the first item of the creator and service; kSuccess, or kItemNotFound when there is none.
int deleteGenericPassword(const std::string& creator, const std::string& service);

// Up to `max` certificates of the keychain (identities' certificates included), in file-name
// order.
std::vector<std::shared_ptr<Certificate>> certificates(std::size_t max);

}  // namespace kiv::platform::security::keychain
