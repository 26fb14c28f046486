/*
 * Checks the exact form of the socket path, the names that are refused with invalid_argument, and
 * the length limit from both sides.
 */
#include "shared/IPC/socketpath.h"

#include <gtest/gtest.h>

#include "platform/foundation/socket.h"

namespace kiv::ipc {
namespace {

TEST(SocketPathTest, NamesTheSocketAfterProductAndPipe) {
  EXPECT_EQ(socketPath("/Users/u", "Drive", "SyncToTarnel"),
            boost::filesystem::path("/Users/u/.Drive_SyncToTarnel"));
  EXPECT_EQ(socketPath("/Users/u/Library/Group Containers/Q5RT8N2VXL.k", "Drive", "s"),
            boost::filesystem::path("/Users/u/Library/Group Containers/Q5RT8N2VXL.k/.Drive_s"));
}

TEST(SocketPathTest, RefusesWhatCannotBeOneSocketInTheFolder) {
  struct Case {
    std::string folder, product, pipe;
  };
  // The explicit length 6 keeps the NUL inside the name; built from the bare literal, the string
  // would end there and be the valid name "Dri".
  for (const Case& c : std::vector<Case>{{"/h", "", "SyncToTarnel"},
                                         {"/h", "Drive", ""},
                                         {"/h", "../../tmp/x", "SyncToTarnel"},
                                         {"/h", "Drive", "a/b"},
                                         {"/h", std::string("Dri\0ve", 6), "SyncToTarnel"},
                                         {"/h", "..", "SyncToTarnel"},
                                         {"/h", "Dri\nve", "SyncToTarnel"},
                                         {"/h", "Dri\x7fve", "SyncToTarnel"}}) {
    EXPECT_THROW(socketPath(c.folder, c.product, c.pipe), std::invalid_argument)
        << c.product << " " << c.pipe;
  }
}

TEST(SocketPathTest, EnforcesTheSocketAddressLimit) {
  // "/" + folder + "/." + "D" + "_" + pipe: pick the folder so the whole path is exactly the limit.
  const std::string pipe = "SyncToTarnel";
  // 1 + 4 + 12 = 17 characters that do not depend on the filler, so a folder of "/" and limit - 17
  // letters gives a path of exactly the limit.
  const std::size_t fixed = std::string("/").size() + std::string("/.D_").size() + pipe.size();
  const std::string folder = "/" + std::string(kp::kMaxSocketPathLength - fixed, 'f');
  EXPECT_EQ(socketPath(folder, "D", pipe).string().size(), kp::kMaxSocketPathLength);
  // One more letter makes the path one character too long, which is reported as length_error and
  // not as the invalid_argument used for bad names.
  EXPECT_THROW(socketPath(folder + "f", "D", pipe), std::length_error);
}

}  // namespace
}  // namespace kiv::ipc
