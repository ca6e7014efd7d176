// The database handle over a log whose append, fsync or emptying failed:
// nothing it acknowledged may be lost, at the next checkpoint or at the next
// open, and a power loss afterwards never makes it unopenable.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/db/database.h"
#include "core/io/testing/fault_file_system.h"
#include "core/testing/database_fixture.h"
#include "core/testing/export_document.h"

namespace qv {
namespace {

using testing::CrashPlan;
using testing::FaultFileSystem;
using testing::FaultOp;
using testing::SectorFate;
using testing::UnsyncedWrite;

constexpr const char* kPath = "notes.qv";
constexpr const char* kLog = "notes.qv-wal";

std::string text_of(const Record& record) { return std::string(as_text(record.payload)); }

TEST(DatabaseLogTest, TornAppendWhoseCutBackFailsRefusesEveryWriteUntilReopened) {
  for (const bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "power lost before the reopen" : "closed before the reopen");
    FaultFileSystem fs;
    auto db = testing::open_cheap_database(fs, kPath);
    ASSERT_EQ(*db->put("notes", to_bytes("alpha")), 1u);
    ASSERT_TRUE(db->checkpoint().ok());
    const std::string document = *db->export_json();

    // The next append is torn after 100 bytes and cannot be cut back.
    fs.set_max_io_bytes(100, kLog);
    fs.fail_after(FaultOp::Write, 1, kLog);
    fs.fail_next(FaultOp::SetLength, kLog);
    const auto torn = db->put("notes", to_bytes("beta"));
    ASSERT_FALSE(torn.ok());
    EXPECT_EQ(torn.error().kind(), ErrorKind::Io);
    fs.set_max_io_bytes(0);

    // From now on nothing may be acknowledged behind the torn bytes.
    const auto gamma = db->put("notes", to_bytes("gamma"));
    ASSERT_FALSE(gamma.ok());
    const std::string broken = gamma.error().message();
    EXPECT_NE(broken.find("is in an unknown state after a failed write"), std::string::npos);
    EXPECT_NE(broken.find("reopen the database"), std::string::npos);
    EXPECT_EQ(db->update(1, to_bytes("changed")).error().message(), broken);
    EXPECT_EQ(db->delete_record(1).error().message(), broken);
    EXPECT_EQ(db->checkpoint().error().message(), broken);
    EXPECT_EQ(db->import_json(document).error().message(), broken);

    db.reset();
    if (crash) fs.crash();
    db = testing::reopen(fs, kPath);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(text_of(*db->get(1)), "alpha");
    EXPECT_EQ(db->meta_record().next_id, 2u);
    const auto next = db->put("notes", to_bytes("gamma"));
    ASSERT_TRUE(next.ok()) << next.error().message();
    ASSERT_TRUE(db->checkpoint().ok());
    db.reset();
    db = testing::reopen(fs, kPath);
    EXPECT_EQ(text_of(*db->get(*next)), "gamma");
  }
}

// An import that fails half way (its second record too large, after the
// first one's page was logged) and whose abort cannot be flushed, then a put
// whose batch reaches the log and whose fsync the power cuts. The reads
// before the import place its Abort across a sector boundary, so that one
// lost sector would hold the end of its page image (zeros) and the start of
// its Abort: carried in front of the put, the import's records would read
// as a flushed batch damaged, and every later open would refuse the log.
// Every sector of the put's batch is lost or garbled in turn (and all of
// them, and none): the database always opens, with record 1 and never the
// import's record.
TEST(DatabaseLogTest, AFailedImportWhoseAbortIsNotFlushedThenAPowerLossStillOpens) {
  const std::string document =
      testing::export_document(testing::export_record_json(2, "small", "imported") + "," +
                               testing::export_record_json(3, std::string(8000, 'x'), "imported"));
  // The put's batch: Begin, data page, meta page, Commit.
  constexpr uint64_t kPutBatch = 24 + 2 * 8224 + 24;
  const int sectors = static_cast<int>(kPutBatch / testing::kSectorSize) + 2;
  int runs = 0;
  // -1: every sector arrives; -2: none does.
  for (int fated = -2; fated < sectors; ++fated) {
    for (const SectorFate fate : {SectorFate::Lost, SectorFate::Garbage}) {
      SCOPED_TRACE("sector " + std::to_string(fated) +
                   (fate == SectorFate::Lost ? " lost" : " garbled"));
      FaultFileSystem fs;
      auto db = testing::open_cheap_database(fs, kPath);
      ASSERT_EQ(*db->put("notes", to_bytes("alpha")), 1u);
      ASSERT_TRUE(db->checkpoint().ok());
      // Each read leaves its Begin and Abort in the log.
      while ((fs.contents(kLog).size() + 24 + 8224) % testing::kSectorSize <=
             testing::kSectorSize - 24) {
        ASSERT_TRUE(db->get(1).ok());
      }
      const uint64_t import_at = fs.contents(kLog).size();
      fs.fail_next(FaultOp::Sync, kLog);
      const auto imported = db->import_json(document);
      ASSERT_FALSE(imported.ok());
      EXPECT_EQ(imported.error().kind(), ErrorKind::PayloadTooLarge);
      ASSERT_EQ(fs.contents(kLog).size(), import_at);  // cut back

      fs.freeze_after_next(FaultOp::Write, kLog);
      EXPECT_FALSE(db->put("notes", to_bytes("beta")).ok());
      CrashPlan plan;
      plan.seed = static_cast<uint64_t>(fated) + 3;
      plan.keep_set_length = [](const std::string&, int) { return false; };
      plan.sectors = [&](const UnsyncedWrite& write, uint64_t sector) {
        if (write.offset < import_at) return SectorFate::Kept;
        const int index =
            static_cast<int>((sector - write.offset / testing::kSectorSize * testing::kSectorSize) /
                             testing::kSectorSize);
        return fated == -2 || index == fated ? fate : SectorFate::Kept;
      };
      fs.crash(plan);
      db.reset();

      db = testing::reopen(fs, kPath);
      ASSERT_NE(db, nullptr);
      EXPECT_EQ(text_of(*db->get(1)), "alpha");
      const auto second = db->get(2);
      if (second.ok()) {
        EXPECT_EQ(text_of(*second), "beta");  // the put, whole, when all of it arrived
      } else {
        EXPECT_EQ(second.error().kind(), ErrorKind::RecordNotFound);
      }
      EXPECT_FALSE(db->get(3).ok());
      ++runs;
    }
  }
  EXPECT_EQ(runs, 2 * (sectors + 2));
}

// The flush owed to a failed emptying of the log must not live only in the
// handle that failed: the log reads empty to the next open, whose first
// read appends at offset 0 over records that are gone only in the page
// cache. A power loss before that append's fsync would then leave the new
// records in front of the old ones, and every later open would refuse the
// log as damaged in the middle. Each way of leaving the emptying unflushed,
// then an open cut by the power right after its first write to the log,
// under each fate of that write and of the truncation: every later open
// succeeds and keeps both puts.
TEST(DatabaseLogTest, AnEmptyingLeftUnflushedIsFlushedByTheNextOpen) {
  struct Case {
    const char* name;
    // Leaves the emptying of the log unflushed; `db` holds two puts and a
    // read in its log, and is closed afterwards.
    std::function<void(FaultFileSystem&, std::unique_ptr<Database>&)> leave;
  };
  const Case cases[] = {
      {"the recovery's fsync of the emptied log fails",
       [](FaultFileSystem& fs, std::unique_ptr<Database>& db) {
         db.reset();
         fs.fail_next(FaultOp::Sync, kLog);
         EXPECT_FALSE(Database::open(fs, kPath, as_bytes("secret")).ok());
       }},
      {"a checkpoint's fsync of the emptied log fails",
       [](FaultFileSystem& fs, std::unique_ptr<Database>& db) {
         fs.fail_next(FaultOp::Sync, kLog);
         EXPECT_FALSE(db->checkpoint().ok());
         db.reset();
       }},
      {"the process dies between the recovery's truncation and its fsync",
       [](FaultFileSystem& fs, std::unique_ptr<Database>& db) {
         db.reset();
         fs.freeze_after_next(FaultOp::SetLength, kLog);
         EXPECT_FALSE(Database::open(fs, kPath, as_bytes("secret")).ok());
         fs.kill();
       }},
      {"the process dies between a checkpoint's truncation and its fsync",
       [](FaultFileSystem& fs, std::unique_ptr<Database>& db) {
         fs.freeze_after_next(FaultOp::SetLength, kLog);
         EXPECT_FALSE(db->checkpoint().ok());
         db.reset();
         fs.kill();
       }},
  };
  for (const Case& test : cases) {
    for (const bool truncation_kept : {false, true}) {
      for (const SectorFate fate : {SectorFate::Kept, SectorFate::Lost, SectorFate::Garbage}) {
        SCOPED_TRACE(std::string(test.name) + (truncation_kept ? ", truncation kept" : "") +
                     ", the open's write " +
                     (fate == SectorFate::Kept   ? "kept"
                      : fate == SectorFate::Lost ? "lost"
                                                 : "garbled"));
        FaultFileSystem fs;
        auto db = testing::open_cheap_database(fs, kPath);
        ASSERT_EQ(*db->put("notes", to_bytes("alpha")), 1u);
        ASSERT_TRUE(db->checkpoint().ok());
        ASSERT_EQ(*db->put("notes", to_bytes("beta")), 2u);
        ASSERT_TRUE(db->get(1).ok());
        test.leave(fs, db);
        ASSERT_EQ(db, nullptr);
        ASSERT_TRUE(fs.contents(kLog).empty()) << "the log reads empty to the next open";

        fs.freeze_after_next(FaultOp::Write, kLog);
        (void)Database::open(fs, kPath, as_bytes("secret"));
        CrashPlan plan;
        plan.seed = 5;
        plan.keep_set_length = [&](const std::string&, int) { return truncation_kept; };
        plan.sectors = [&](const UnsyncedWrite&, uint64_t) { return fate; };
        fs.crash(plan);

        for (int open = 0; open < 2; ++open) {
          auto reopened = Database::open(fs, kPath, as_bytes("secret"));
          ASSERT_TRUE(reopened.ok()) << reopened.error().message();
          EXPECT_EQ(text_of(*(*reopened)->get(1)), "alpha");
          EXPECT_EQ(text_of(*(*reopened)->get(2)), "beta");
        }
      }
    }
  }
}

}  // namespace
}  // namespace qv
