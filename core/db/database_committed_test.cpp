// A change the log holds committed is answered as done and stays readable,
// whatever fails after its commit: the import's index rebuild (a full disk or
// a failing read in the checkpoint or the reads it begins) and running out of
// memory anywhere in put, update, delete, restore and import.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "core/db/database.h"
#include "core/io/testing/fault_file_system.h"
#include "core/testing/database_fixture.h"
#include "core/testing/export_document.h"
#include "core/testing/heap.h"

namespace qv {
namespace {

using testing::FaultFileSystem;
using testing::FaultOp;

constexpr const char* kPath = "/db/notes.qv";

using testing::export_document;
using testing::export_record_json;

std::vector<uint64_t> ids_of(const Result<std::vector<Record>>& records) {
  std::vector<uint64_t> ids;
  if (!records.ok()) return {0};
  for (const Record& record : *records) ids.push_back(record.id);
  return ids;
}

// ---- the import's rebuild fails after its commit ------------------------------

TEST(CommittedImportTest, AFailedRebuildKeepsTheAnswerAndAUsableIndex) {
  struct Case {
    const char* name;
    FaultOp op;
    int errno_value;
    const char* logged;  // the cause named on standard error
  };
  const Case cases[] = {
      // The rebuild's first read begins a transaction, which checkpoints the
      // log the import grew past 4 MiB: its page write finds the disk full.
      {"page write", FaultOp::Write, ENOSPC, "No space left on device"},
      // The rebuild's read of a record the import did not name fails.
      {"page read", FaultOp::Read, EIO, "Input/output error"},
  };
  for (const Case& c : cases) {
    FaultFileSystem fs;
    auto db = testing::open_cheap_database(fs, kPath);
    ASSERT_EQ(*db->put("notes", to_bytes("alpha replaced later")), 1u);
    ASSERT_EQ(*db->put("notes", to_bytes("banana older than the import")), 2u);
    ASSERT_TRUE(db->checkpoint().ok());

    // 600 records: record 1 replaced, records 3 to 601 new; about 4.9 MB of log.
    std::string records = export_record_json(1, "omega");
    for (uint64_t id = 3; id <= 601; ++id)
      records += "," + export_record_json(id, "imported w" + std::to_string(id));
    fs.fail_next(c.op, ".qv", 1, c.errno_value);
    ::testing::internal::CaptureStderr();
    const auto imported = db->import_json(export_document(records));
    const std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(imported.ok()) << c.name << ": " << imported.error().message();
    EXPECT_EQ(*imported, 600u) << c.name;
    EXPECT_EQ(logged.rfind("qv-core: import stored, but the term index could not be rebuilt (", 0),
              0u)
        << c.name << ": " << logged;
    EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;

    // Search: the record older than the import, the imported ones, and none
    // of the words the import replaced.
    EXPECT_EQ(ids_of(db->search("banana")), (std::vector<uint64_t>{2})) << c.name;
    EXPECT_EQ(ids_of(db->search("omega")), (std::vector<uint64_t>{1})) << c.name;
    EXPECT_EQ(ids_of(db->search("alpha")), (std::vector<uint64_t>{})) << c.name;
    EXPECT_EQ(ids_of(db->search("w300")), (std::vector<uint64_t>{300})) << c.name;
    EXPECT_EQ(db->search("imported")->size(), 599u) << c.name;
    EXPECT_EQ(db->get(300)->payload, to_bytes("imported w300")) << c.name;
    EXPECT_EQ(db->list_ids("notes")->size(), 601u) << c.name;

    ASSERT_TRUE(db->checkpoint().ok()) << c.name;
    db.reset();
    db = testing::reopen(fs, kPath);
    ASSERT_TRUE(db) << c.name;
    EXPECT_EQ(db->list_ids("notes")->size(), 601u) << c.name;
    EXPECT_EQ(db->get(1)->payload, to_bytes("omega")) << c.name;
    EXPECT_EQ(ids_of(db->search("banana")), (std::vector<uint64_t>{2})) << c.name;
  }
}

// ---- running out of memory at any allocation of a change ----------------------

struct Change {
  const char* name;
  std::function<bool(Database&)> run;         // whether it answered success
  std::function<bool(Database&)> is_applied;  // whether its effect is visible
};

// Base state: record 1 "first" (version 1 of it in history after an update
// to "second"), record 2 "other", checkpointed. Ids 1 to 3 in use.
void make_base(FaultFileSystem& fs) {
  auto db = testing::open_cheap_database(fs, kPath);
  ASSERT_EQ(*db->put("notes", to_bytes("first")), 1u);
  ASSERT_EQ(*db->put("notes", to_bytes("other")), 2u);
  ASSERT_TRUE(db->update(1, to_bytes("second")).ok());
  ASSERT_TRUE(db->checkpoint().ok());
}

bool payload_is(Database& db, uint64_t id, std::string_view payload) {
  const auto record = db.get(id);
  return record.ok() && record->payload == to_bytes(payload);
}

bool listed(Database& db, uint64_t id) {
  const auto ids = db.list_ids("notes");
  return ids.ok() && std::find(ids->begin(), ids->end(), id) != ids->end();
}

TEST(CommittedChangeTest, RunningOutOfMemoryNeverAnswersACommittedChangeAsFailed) {
  const Change changes[] = {
      {"put", [](Database& db) { return db.put("notes", to_bytes("new words")).ok(); },
       [](Database& db) { return payload_is(db, 4, "new words") && listed(db, 4); }},
      {"update", [](Database& db) { return db.update(2, to_bytes("changed")).ok(); },
       [](Database& db) { return payload_is(db, 2, "changed") && listed(db, 2); }},
      {"delete", [](Database& db) { return db.delete_record(2).ok(); },
       [](Database& db) {
         const auto record = db.get(2);
         return !record.ok() && record.error().kind() == ErrorKind::RecordNotFound &&
                !listed(db, 2);
       }},
      {"restore", [](Database& db) { return db.restore(1, 1).ok(); },
       [](Database& db) { return payload_is(db, 1, "first") && listed(db, 1); }},
      {"import",
       [](Database& db) {
         const auto imported = db.import_json(export_document(
             export_record_json(2, "imported two") + "," + export_record_json(9, "imported nine")));
         return imported.ok() && *imported == 2;
       },
       [](Database& db) {
         return payload_is(db, 2, "imported two") && payload_is(db, 9, "imported nine") &&
                listed(db, 9);
       }},
  };
  for (const Change& change : changes) {
    int committed_answers = 0, failed_answers = 0;
    for (long failing = 0;; ++failing) {
      FaultFileSystem fs;
      make_base(fs);
      auto db = testing::reopen(fs, kPath);
      ASSERT_TRUE(db);
      bool answered_success = false;
      ::testing::internal::CaptureStderr();
      testing::heap::fail_countdown = failing;
      try {
        answered_success = change.run(*db);
      } catch (const std::bad_alloc&) {
      }
      const bool allocation_failed = testing::heap::fail_countdown < 0;
      testing::heap::fail_countdown = -1;
      ::testing::internal::GetCapturedStderr();

      if (answered_success) {
        ++committed_answers;
        // Readable at once, through get and the scans, in the same handle.
        EXPECT_TRUE(change.is_applied(*db)) << change.name << ", allocation " << failing;
      } else {
        ++failed_answers;
      }
      // Whatever the log holds committed reaches the next open; it must
      // have been answered as done.
      db.reset();
      db = testing::reopen(fs, kPath);
      ASSERT_TRUE(db) << change.name << ", allocation " << failing;
      EXPECT_EQ(change.is_applied(*db), answered_success)
          << change.name << ", allocation " << failing;
      if (!allocation_failed) {
        EXPECT_TRUE(answered_success) << change.name;
        break;
      }
    }
    // The sweep reached both sides of the commit.
    EXPECT_GT(committed_answers, 1) << change.name;
    EXPECT_GT(failed_answers, 0) << change.name;
  }
}

}  // namespace
}  // namespace qv
