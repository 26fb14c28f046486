// The errors the extension hands on: a domain, a code and the user-info texts, as the File
// Provider framework and the Thrift bindings report them.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/fileprovider/fileprovider.h"
#include "platform/fileprovider/item.h"

namespace kiv::extension {

class FpeError : public std::runtime_error {
 public:
  FpeError(std::string domain, std::int64_t code, std::map<std::string, std::string> userInfo = {});

  const std::string& domain() const { return domain_; }
  std::int64_t code() const { return code_; }
  const std::map<std::string, std::string>& userInfo() const { return userInfo_; }

  // The error underneath, when there is one.
  const std::shared_ptr<const FpeError>& underlying() const { return underlying_; }
  void setUnderlying(std::shared_ptr<const FpeError> underlying) { underlying_ = std::move(underlying); }
  // The item holding the name, for a collision.
  const std::shared_ptr<const kiv::platform::fileprovider::Item>& collidingItem() const {
    return collidingItem_;
  }

  // NSFileProviderErrorDomain -1004 (server unreachable) without user info: what every call gets
  // when its peer cannot be reached, and what waiting work gets at a reset.
  static FpeError serverUnreachable();
  // A failure as the framework gets it: an FpeError as it is, anything else server unreachable.
  static FpeError from(const std::exception_ptr& failure);
  // The framework's constructors: -1005 naming the missing item; -1001 with the item that
  // already holds the name.
  static FpeError nonExistentItem(const std::string& itemIdentifier);
  static FpeError collision(std::shared_ptr<const kiv::platform::fileprovider::Item> existingItem);

  // Same domain, code, user info and underlying errors (the colliding item by identity).
  bool operator==(const FpeError& other) const;

 private:
  std::string domain_;
  std::int64_t code_;
  std::map<std::string, std::string> userInfo_;
  std::shared_ptr<const FpeError> underlying_;
  std::shared_ptr<const kiv::platform::fileprovider::Item> collidingItem_;
};

// The framework's form of an error: its description is the localized description when the error
// has one.
kiv::platform::fileprovider::Error frameworkError(const FpeError& error);

// The sync application's declared exceptions as the error values they stand for: domain
// "KivIPCSync_shellErrorDomain", code -60000 for an AjaxException and -60001 for a
// GetItemInfoException, whatever their own errorCode field holds. Empty for any other error.
inline constexpr std::int64_t kAjaxExceptionCode = -60000;
inline constexpr std::int64_t kGetItemInfoExceptionCode = -60001;
std::optional<FpeError> shellErrorValue(const std::exception& error);

// The text of a caught failure, for the logs.
std::string errorText(const std::exception_ptr& error);

}  // namespace kiv::extension
