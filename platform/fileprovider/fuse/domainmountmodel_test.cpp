// The errno values programs see for the domain's refusals.
#include "platform/fileprovider/fuse/domainmountmodel.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace kiv::platform::fileprovider::fuse {
namespace {

TEST(DomainMountModelErrors, ProgramsSeeTheReasonTheyCanActOn) {
  const struct {
    const char* domain;
    std::int64_t code;
    int expected;
  } cases[] = {
      {kCocoaErrorDomain, code::kNoSuchFile, ENOENT},
      {kCocoaErrorDomain, code::kFileWriteOutOfSpace, ENOSPC},  // a full disk is not an I/O error
      {kCocoaErrorDomain, code::kWriteNoPermission, EACCES},
      {kCocoaErrorDomain, code::kUserCancelled, ECANCELED},
      {kFileProviderErrorDomain, code::kNoSuchItem, ENOENT},
      {kFileProviderErrorDomain, code::kServerUnreachable, EIO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.domain) + " " + std::to_string(c.code));
    Error error;
    error.domain = c.domain;
    error.code = c.code;
    EXPECT_EQ(errnoOf(error), c.expected);
  }
}

}  // namespace
}  // namespace kiv::platform::fileprovider::fuse
