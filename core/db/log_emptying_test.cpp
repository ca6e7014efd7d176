// A checkpoint whose fsync of the emptied log fails, then a change whose own
// fsync does not happen before the power goes.
//
// The checkpoint has copied every committed page into the page file and
// flushed it, then set the log's length to 0; the fsync of that fails, so on
// disk the log may still hold its old, already replayed records. The next
// append writes at offset 0 over them. If the power goes before anything
// syncs the log again, the disk can hold the new batch (unacknowledged)
// followed by the rest of the old log: parsing stops where the new bytes end
// inside an old record, and behind that lie an old Commit and an old record
// of another transaction, which the damaged-log rule takes for proof of an
// acknowledged commit behind damage, and the open would refuse a database in
// which nothing is wrong. So the log flushes the emptying before it appends
// again.
#include <gtest/gtest.h>

#include "core/db/database.h"
#include "core/io/testing/fault_file_system.h"
#include "core/storage/wal.h"
#include "core/testing/database_fixture.h"

namespace qv {
namespace {

constexpr const char* kPath = "/db/pending.qv";

TEST(LogEmptyingTest, AFailedSyncOfTheEmptiedLogThenAPowerLossStillOpens) {
  testing::FaultFileSystem fs;
  auto db = testing::open_cheap_database(fs, kPath);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->put("notes", as_bytes("first")).ok());
  ASSERT_TRUE(db->checkpoint().ok());
  // The log: a committed put (Begin, data page, meta page, Commit), then the
  // Begin and Abort of a read of the page file.
  ASSERT_TRUE(db->put("notes", as_bytes("second")).ok());
  ASSERT_TRUE(db->get(1).ok());

  fs.fail_next(testing::FaultOp::Sync, "-wal");
  EXPECT_FALSE(db->checkpoint().ok()) << "the fsync of the emptied log fails";

  // A delete: one data page, a batch shorter than the old put's. Its append
  // reaches the file, its fsync never happens.
  fs.freeze_after(1);
  EXPECT_FALSE(db->delete_record(2).ok());
  testing::CrashPlan plan;
  plan.sectors = [](const testing::UnsyncedWrite&, uint64_t) { return testing::SectorFate::Kept; };
  plan.keep_set_length = [](const std::string&, int) { return false; };
  fs.crash(plan);
  db.reset();

  auto reopened = Database::open(fs, kPath, as_bytes("secret"));
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  const auto first = (*reopened)->get(1);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->payload, to_bytes("first"));
  const auto second = (*reopened)->get(2);
  ASSERT_TRUE(second.ok() || second.error().kind() == ErrorKind::RecordNotFound);
  if (second.ok()) {
    EXPECT_EQ(second->payload, to_bytes("second"));
  }
}

}  // namespace
}  // namespace qv
