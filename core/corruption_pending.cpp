// A damaged Commit record in front of the last batch of the log: the last
// batch was acknowledged, so the open must refuse the log rather than take
// the batch for a torn append and drop it.
//
// Not registered as a test yet: it fails while a torn last append may hold
// more than one transaction (the records of an aborted transaction whose own
// append failed go out in front of the next ones), since a whole intact
// committed transaction behind the damage is then no proof of an
// acknowledged batch. Once every batch holds exactly one transaction, it is.
#include <gtest/gtest.h>

#include "core/database.h"
#include "core/page.h"
#include "core/testing/database_fixture.h"
#include "core/testing/fault_file_system.h"
#include "core/wal.h"

namespace qv {
namespace {

constexpr const char* kPath = "/db/pending.qv";
constexpr size_t kPutBatch = 2 * kWalHeaderSize + 2 * (kWalHeaderSize + kWalPageIdSize + PAGE_SIZE);

TEST(DamagedLogTest, ADamagedCommitInFrontOfTheLastBatchIsRefused) {
  testing::FaultFileSystem fs;
  auto db = testing::open_cheap_database(fs, kPath);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->checkpoint().ok());
  for (const char* payload : {"one", "two", "three"})
    ASSERT_TRUE(db->put("notes", as_bytes(payload)).ok());
  db.reset();
  const Bytes pages = fs.contents(kPath);
  const Bytes log = fs.contents(wal_path(kPath));
  ASSERT_EQ(log.size(), 3 * kPutBatch);
  for (size_t offset = 2 * kPutBatch - kWalHeaderSize; offset < 2 * kPutBatch; ++offset) {
    Bytes damaged = log;
    damaged[offset] ^= 0x01;
    fs.set_contents(kPath, pages);
    fs.set_contents(wal_path(kPath), damaged);
    const auto opened = Database::open(fs, kPath, as_bytes("secret"));
    ASSERT_FALSE(opened.ok()) << "byte " << offset << ": the last, acknowledged batch was dropped";
    EXPECT_EQ(opened.error().kind(), ErrorKind::Io);
    EXPECT_EQ(fs.contents(wal_path(kPath)), damaged);
  }
}

}  // namespace
}  // namespace qv
