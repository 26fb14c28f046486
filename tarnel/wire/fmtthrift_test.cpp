/*
 * Pins the log texts of nodes, node lists and events by comparing whole strings, so a changed
 * field order, separator or placeholder fails a test. Records are filled through the Thrift
 * setters, which also mark optional fields as set.
 */
#include "tarnel/wire/fmtthrift.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "nodemetadata_types.h"
#include "sync_types.h"

namespace kiv::fmt {
namespace {

// Leaves checksum, sendsFLE and kivId unset, so the text of such a node ends after isLocked.
NodeMetadata node(std::int64_t inode, const std::string& name) {
  NodeMetadata n;
  n.__set_name(name);
  n.__set_vpath("/docs/" + name);
  n.__set_type(ItemType::FILE);
  n.__set_inodeId(inode);
  n.__set_parentId(7);
  n.__set_size(2048);
  n.__set_createdAtTimestamp(1700000000);
  n.__set_modifiedAtTimestamp(1700000100);
  n.__set_isLocked(true);
  return n;
}

TEST(FmtThriftTest, NodeMetadataText) {
  NodeMetadata n = node(42, "a.txt");
  // The closing parenthesis is left off so that optional fields can be appended; 2048 / 1024 gives
  // the 2.000KB.
  const std::string base =
      "NodeMetadata(name=a.txt, vpath: /docs/a.txt, type: FILE, inodeId: 42, parentInodeId: 7, size: 2048 "
      "[2.000KB], createdAtTimestamp: 1700000000, modifiedAtTimestamp: 1700000100, isLocked: 1";
  EXPECT_EQ(thriftLog(n), base + ")");
  n.__set_checksum("abc");
  n.__set_sendsFLE(false);
  n.__set_kivId("not written");
  EXPECT_EQ(thriftLog(n, true), base + ", checksum: abc, sendsFLE: 0)");

  // Only the empty-node form shortens a record without inode.
  NodeMetadata empty = node(0, "x");
  EXPECT_EQ(thriftLog(empty, true), "NodeMetadata(Empty)");
  // rfind with position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(thriftLog(empty, false).rfind("NodeMetadata(name=x, ", 0), 0u);
}

TEST(FmtThriftTest, ListAndEventTexts) {
  EXPECT_EQ(thriftLog(std::vector<NodeMetadata>{}), "[]");
  const std::string a = thriftLog(node(3, "a"));
  // List elements use the empty-node form, although a single call leaves it off by default.
  EXPECT_EQ(thriftLog(std::vector<NodeMetadata>{node(3, "a"), node(0, "b")}),
            "[" + a + ", NodeMetadata(Empty)]");

  FileLevelEvent event;
  EXPECT_EQ(thriftLog(event),
            "FileLevelEvent(eventId: <null>, oldNode: <null>, newNode: <null>, isTopDownDelete: 0, "
            "topDownDeleteChildren: <null>)");

  event.__set_eventId(11);
  event.__set_newNode(node(3, "a"));
  event.__set_isTopDownDelete(true);
  // A list that is set but empty gives [], unlike the unset one above.
  event.__set_topDownDeleteChildren({});
  event.__set_processName("Finder");
  EXPECT_EQ(thriftLog(event), "FileLevelEvent(eventId: 11, oldNode: <null>, newNode: " + a +
                                  ", isTopDownDelete: 1, topDownDeleteChildren: [])");
}

}  // namespace
}  // namespace kiv::fmt
