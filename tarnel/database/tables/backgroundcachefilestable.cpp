/*
 * Stores pairs of inode and cache data id, preparing a new statement for each call. The writers
 * bind, step once and drop the statement, so text bound by reference need only live as long as the
 * call. Loading steps through the whole table and builds one shared object per row.
 */
#include "tarnel/database/tables/backgroundcachefilestable.h"

#include "tarnel/cache/backgroundcachefileinfo.h"
#include "tarnel/database/sqlite.h"

namespace kiv {

void BackgroundCacheFilesTable::insert(InodeId inodeId, std::string_view cacheDataId) {
  io::sqlite::stmt statement(db_, "INSERT INTO backgroundcachefiles (inodeId, cacheDataId) VALUES (?, ?)");
  statement.bind().int64(1, inodeId.toIpc()).text_ref(2, cacheDataId);
  statement.step();
}

void BackgroundCacheFilesTable::update(InodeId inodeId, std::string_view cacheDataId) {
  io::sqlite::stmt statement(db_, "UPDATE backgroundcachefiles SET cacheDataId=? WHERE inodeId=?");
  // Parameters follow the SQL text, so the data id comes first here, the reverse of `insert`. An
  // inode without a row changes nothing and raises no error.
  statement.bind().text_ref(1, cacheDataId).int64(2, inodeId.toIpc());
  statement.step();
}

void BackgroundCacheFilesTable::remove(InodeId inodeId) {
  io::sqlite::stmt statement(db_, "DELETE FROM backgroundcachefiles WHERE inodeId=?");
  statement.bind().int64(1, inodeId.toIpc());
  statement.step();
}

std::vector<std::shared_ptr<BackgroundCacheFileInfo>> BackgroundCacheFilesTable::getBackgroundCacheFiles()
    const {
  std::vector<std::shared_ptr<BackgroundCacheFileInfo>> files;
  io::sqlite::stmt statement(db_, "SELECT inodeId, cacheDataId FROM backgroundcachefiles");
  while (statement.step()) {
    auto row = statement.read();
    files.push_back(std::make_shared<BackgroundCacheFileInfo>(row.text(1), InodeId(row.int64(0))));
  }
  return files;
}

}  // namespace kiv
