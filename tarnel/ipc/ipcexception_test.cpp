/*
 * Checks that each builder stores the code it is given and, through the __isset flags, that the
 * item and the inode id stay absent unless an id is passed.
 */
#include "tarnel/ipc/ipcexception.h"

#include <gtest/gtest.h>

TEST(IpcExceptions, BuildersSetOnlyWhatTheyAreGiven) {
  const auto fpe = kiv::util::ipc::IpcFpeException(kiv::FSErrorCode::ITEM_NAME_IN_USE);
  EXPECT_EQ(fpe.errorCode, kiv::FSErrorCode::ITEM_NAME_IN_USE);
  EXPECT_FALSE(fpe.__isset.item);
  EXPECT_FALSE(fpe.__isset.itemInodeId);
  const auto withInode = kiv::util::ipc::IpcFpeException(kiv::FSErrorCode::ITEM_DOESNT_EXIST, 42);
  EXPECT_TRUE(withInode.__isset.itemInodeId);
  EXPECT_EQ(withInode.itemInodeId, 42);
  EXPECT_EQ(kiv::util::ipc::IpcFSException(kiv::FSErrorCode::NOT_IMPLEMENTED).errorCode,
            kiv::FSErrorCode::NOT_IMPLEMENTED);
}
