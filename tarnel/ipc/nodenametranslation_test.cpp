// A name refused where it enters the tree reaches either peer as the channel's name-not-valid
// error.
#include <gtest/gtest.h>

#include <string>

#include "fpe_tarnel_types.h"
#include "tarnel/ipc/fpe/fpeipcutils.h"
#include "tarnel/ipc/ipcutils.h"
#include "tarnel/model/filetree/nodename.h"
#include "tarnel_types.h"

namespace kiv {
namespace {

// Gives the code that leaves through the extension channel's two-argument overload, or
// SUCCESS_NOOP when the name is accepted and nothing is thrown.
FSErrorCode::type extensionChannelCodeFor(const std::string& name) {
  try {
    try {
      requireValidNodeName(name);
    } catch (...) {
      translateCurrentExceptionToIPCException(__LINE__, "createItem");
    }
  } catch (const FpeOperationException& e) {
    return e.errorCode;
  }
  return FSErrorCode::SUCCESS_NOOP;
}

FSErrorCode::type syncChannelCodeFor(const std::string& name) {
  try {
    try {
      requireValidNodeName(name);
    } catch (...) {
      // With the flag true an unmapped failure would come out as UNSPECIFIED_ERROR, which the test
      // still tells from a mapped one.
      translateCurrentExceptionToIPCException(__LINE__, "addNode", true);
    }
  } catch (const FSOperationException& e) {
    return e.errorCode;
  }
  return FSErrorCode::SUCCESS_NOOP;
}

TEST(NodeNameTranslation, AnInvalidNameIsItemNameNotValidOnBothChannels) {
  // The explicit length 3 keeps the zero byte; without it the string would end at "a", a different
  // name. The byte 0xe9 opens a UTF-8 sequence that is never completed.
  for (const std::string& name : {std::string(".."), std::string("a/b"), std::string(),
                                  std::string("a\0b", 3), std::string("caf\xe9")}) {
    EXPECT_EQ(extensionChannelCodeFor(name), FSErrorCode::ITEM_NAME_NOT_VALID) << name;
    EXPECT_EQ(syncChannelCodeFor(name), FSErrorCode::ITEM_NAME_NOT_VALID) << name;
  }
  EXPECT_EQ(extensionChannelCodeFor("fine.txt"), FSErrorCode::SUCCESS_NOOP);
}

}  // namespace
}  // namespace kiv
