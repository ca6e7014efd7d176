// Bounded work at open and in the full scans, crafted meta pages, import
// memory, and get's pass-through of a transaction that cannot begin.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "core/db/database.h"
#include "core/io/testing/fault_file_system.h"
#include "core/storage/meta.h"
#include "core/testing/database_fixture.h"
#include "core/testing/export_document.h"
#include "core/testing/memory_limit.h"

namespace qv {
namespace {

using testing::FaultFileSystem;
using testing::FaultOp;

constexpr const char* kPath = "/db/notes.qv";

using testing::export_document;
using testing::export_record_json;

std::vector<uint64_t> ids_of(const std::vector<Record>& records) {
  std::vector<uint64_t> ids;
  for (const Record& record : records) ids.push_back(record.id);
  return ids;
}

// ---- the meta page's costs and counter ---------------------------------------

TEST(MetaBoundsTest, CostsAreRefusedAboveHalfTheMachineOrSixteenTimesTheDefaultWork) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  struct Case {
    uint32_t m_cost, t_cost;
    uint64_t machine;
    bool refused;
  };
  const Case cases[] = {
      {65536, 3, 1 * kGiB, false},        // the defaults, on a small machine
      {65536, 48, 64 * kGiB, false},      // exactly 16 times the default work
      {65536, 49, 64 * kGiB, true},       // just above it
      {1048576, 3, 64 * kGiB, false},     // 1 GiB, 3 passes: 16 times too
      {8, 4000000000u, 64 * kGiB, true},  // a hang of hours
      {4000000, 3, 64 * kGiB, true},      // 3.8 GiB, 61 times the work
      {2097152, 1, 2 * kGiB, true},       // 2 GiB: all the machine's memory
      {1048576, 1, 2 * kGiB, false},      // 1 GiB: half of it
      {0xFFFFFFFFu, 1, 64 * kGiB, true},  // 4 TiB
  };
  for (const Case& c : cases) {
    KdfParams params;
    params.m_cost = c.m_cost;
    params.t_cost = c.t_cost;
    params.p_cost = 1;
    const auto refusal = kdf_cost_refusal(params, c.machine);
    EXPECT_EQ(refusal.has_value(), c.refused) << c.m_cost << " KiB x " << c.t_cost;
  }
}

TEST(MetaBoundsTest, CraftedMetaPagesAreRefusedAtOnceAndReleaseTheFiles) {
  struct Case {
    const char* name;
    void (*change)(DbMeta&);
    const char* message;
  };
  const Case cases[] = {
      {"passes", [](DbMeta& meta) { meta.m_cost = 8, meta.t_cost = 4000000000u; },
       "key derivation failed"},
      {"memory", [](DbMeta& meta) { meta.m_cost = 0xFFFFFFF0u, meta.t_cost = 1; },
       "key derivation failed"},
      {"next_id 0", [](DbMeta& meta) { meta.next_id = 0; }, "meta page is invalid: next_id is 0"},
      {"next_id 2^64-1", [](DbMeta& meta) { meta.next_id = UINT64_MAX; },
       "meta page is invalid: next_id 18446744073709551615 is beyond the largest record id "
       "1073741822"},
      // Its page would lie past 16 TiB, where ext4 answers "File too large".
      {"next_id 2^31-3", [](DbMeta& meta) { meta.next_id = (uint64_t{1} << 31) - 3; },
       "meta page is invalid: next_id 2147483645 is beyond the largest record id 1073741822"},
      {"next_id 2^30", [](DbMeta& meta) { meta.next_id = kMaxRecordId + 2; },
       "meta page is invalid: next_id 1073741824 is beyond the largest record id 1073741822"},
  };
  for (const Case& c : cases) {
    FaultFileSystem fs;
    testing::create_cheap_database(fs, kPath);
    testing::rewrite_meta(fs, kPath, c.change);
    for (int attempt = 0; attempt < 2; ++attempt) {  // the second proves the locks were released
      ::testing::internal::CaptureStderr();
      const auto started = std::chrono::steady_clock::now();
      const auto db = Database::open(fs, kPath, as_bytes("secret"));
      const std::string logged = ::testing::internal::GetCapturedStderr();
      ASSERT_FALSE(db.ok()) << c.name;
      EXPECT_EQ(db.error().message(), c.message) << c.name;
      // No derivation ran: the refused costs would take hours or all memory.
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << c.name;
      if (db.error().kind() == ErrorKind::KeyDerivation) {
        EXPECT_EQ(
            logged.rfind("qv-core: not opening /db/notes.qv: the key derivation asks for ", 0), 0u)
            << logged;
      }
    }
  }
}

TEST(MetaBoundsTest, PastTheLargestIdNoNewIdIsTaken) {
  // The counter one past the largest id, as imports at their id bound leave
  // it: the database opens and reads, and every new id is refused before it
  // is taken, by put, by update's snapshot and by import.
  FaultFileSystem fs;
  {
    auto db = testing::open_cheap_database(fs, kPath);
    ASSERT_EQ(*db->put("notes", to_bytes("one")), 1u);
    ASSERT_TRUE(db->checkpoint().ok());
  }
  testing::rewrite_meta(fs, kPath, [](DbMeta& meta) { meta.next_id = kMaxRecordId + 1; });
  auto db = testing::reopen(fs, kPath);
  ASSERT_TRUE(db);
  const Bytes log_before = fs.contents(std::string(kPath) + "-wal");
  const std::string overflow = "I/O error: page offset overflow";
  EXPECT_EQ(db->put("notes", to_bytes("two")).error().message(), overflow);
  EXPECT_EQ(fs.contents(std::string(kPath) + "-wal"), log_before) << "put began no transaction";
  EXPECT_EQ(db->update(1, to_bytes("changed")).error().message(), overflow);
  EXPECT_EQ(db->import_json(export_document(export_record_json(kMaxRecordId + 1, "far")))
                .error()
                .message(),
            "import format error: record id 1073741823 is outside the ids this database can "
            "take (1 to 1073741822)");
  EXPECT_EQ(db->meta_record().next_id, kMaxRecordId + 1);
  EXPECT_EQ(db->get(1)->payload, to_bytes("one"));
  // Ids in use still change.
  ASSERT_TRUE(db->delete_record(1).ok());
  EXPECT_EQ(*db->import_json(export_document(export_record_json(1, "back"))), 1u);
  ASSERT_TRUE(db->checkpoint().ok());
  db.reset();
  db = testing::reopen(fs, kPath);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->get(1)->payload, to_bytes("back"));
  EXPECT_EQ(db->meta_record().next_id, kMaxRecordId + 1);
}

// ---- full scans cost what the stored records cost ----------------------------

// Syncs of the log and reads of the page file while `run` runs.
struct Cost {
  int log_syncs = 0;
  int reads = 0;
  bool operator==(const Cost&) const = default;
};

template <typename Run>
Cost cost_of(FaultFileSystem& fs, Run run) {
  const int syncs = fs.calls(FaultOp::Sync, "-wal");
  const int reads = fs.calls(FaultOp::Read, ".qv");
  run();
  return {fs.calls(FaultOp::Sync, "-wal") - syncs, fs.calls(FaultOp::Read, ".qv") - reads};
}

std::ostream& operator<<(std::ostream& out, const Cost& cost) {
  return out << cost.log_syncs << " log syncs, " << cost.reads << " page reads";
}

// Opens, then lists, exports and reads the history: every full scan.
struct ScanResults {
  std::vector<uint64_t> listed;
  std::vector<uint64_t> exported;
  size_t versions = 0;
  Cost open_cost, scans_cost;
};

ScanResults scan_everything(FaultFileSystem& fs) {
  ScanResults results;
  std::unique_ptr<Database> db;
  results.open_cost = cost_of(fs, [&] { db = testing::reopen(fs, kPath); });
  if (!db) return results;
  results.scans_cost = cost_of(fs, [&] {
    results.listed = *db->list_ids("notes");
    results.exported = ids_of(*db->all_records());
    results.versions = db->history(1)->size();
    EXPECT_TRUE(db->export_json().ok());
  });
  return results;
}

// One record with two versions, checkpointed: ids 1 (the record), 2 and 3
// (its snapshots).
void store_one_record_with_history(FaultFileSystem& fs) {
  auto db = testing::open_cheap_database(fs, kPath);
  ASSERT_TRUE(db->put("notes", to_bytes("one")).ok());
  ASSERT_TRUE(db->update(1, to_bytes("two")).ok());
  ASSERT_TRUE(db->update(1, to_bytes("three")).ok());
  ASSERT_TRUE(db->checkpoint().ok());
}

TEST(ScanCostTest, ACountFarBeyondThePageFileCostsNothingMore) {
  FaultFileSystem plain_fs;
  store_one_record_with_history(plain_fs);
  const ScanResults plain = scan_everything(plain_fs);
  EXPECT_EQ(plain.listed, (std::vector<uint64_t>{1}));
  EXPECT_EQ(plain.exported, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(plain.versions, 2u);

  for (const uint64_t next_id : {uint64_t{1} << 20, uint64_t{100000000}, kMaxRecordId + 1}) {
    FaultFileSystem fs;
    store_one_record_with_history(fs);
    testing::rewrite_meta(fs, kPath, [&](DbMeta& meta) { meta.next_id = next_id; });
    const ScanResults raised = scan_everything(fs);
    EXPECT_EQ(raised.listed, plain.listed) << next_id;
    EXPECT_EQ(raised.exported, plain.exported) << next_id;
    EXPECT_EQ(raised.versions, plain.versions) << next_id;
    EXPECT_EQ(raised.open_cost, plain.open_cost) << next_id;
    EXPECT_EQ(raised.scans_cost, plain.scans_cost) << next_id;
  }
}

TEST(ScanCostTest, PagesNeverWrittenInsideThePageFileCostNoLogFlush) {
  // Record 1, checkpointed; then the same with one imported record far
  // beyond it, so that the page file holds zero pages for every id between.
  FaultFileSystem near_fs, far_fs;
  for (auto* fs : {&near_fs, &far_fs}) {
    auto db = testing::open_cheap_database(*fs, kPath);
    const uint64_t id = fs == &near_fs ? 2 : 4097;
    ASSERT_EQ(*db->import_json(
                  export_document(export_record_json(1, "a") + "," + export_record_json(id, "b"))),
              2u);
    ASSERT_TRUE(db->checkpoint().ok());
  }
  const ScanResults near = scan_everything(near_fs);
  const ScanResults far = scan_everything(far_fs);
  EXPECT_EQ(near.listed, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(far.listed, (std::vector<uint64_t>{1, 4097}));
  EXPECT_EQ(far.exported, far.listed);
  EXPECT_EQ(far.open_cost.log_syncs, near.open_cost.log_syncs);
  EXPECT_EQ(far.scans_cost.log_syncs, near.scans_cost.log_syncs);

  // A record committed into the gap and not yet checkpointed lives in the
  // cache alone; the scan finds it among the never-written pages.
  auto db = testing::reopen(far_fs, kPath);
  ASSERT_EQ(*db->import_json(export_document(export_record_json(100, "c"))), 1u);
  EXPECT_EQ(*db->list_ids("notes"), (std::vector<uint64_t>{1, 100, 4097}));
  ASSERT_TRUE(db->checkpoint().ok());
  EXPECT_EQ(*db->list_ids("notes"), (std::vector<uint64_t>{1, 100, 4097}));
}

TEST(ScanCostTest, RecordsCommittedPastTheEndOfThePageFileAreFoundInTheCache) {
  FaultFileSystem fs;
  auto db = testing::open_cheap_database(fs, kPath);
  ASSERT_TRUE(db->put("notes", to_bytes("first")).ok());
  ASSERT_TRUE(db->checkpoint().ok());
  // Not checkpointed: these pages are in the log and the cache, and lie past
  // the end of the page file.
  ASSERT_EQ(*db->import_json(export_document(export_record_json(40, "forty") + "," +
                                             export_record_json(7, "seven"))),
            2u);
  ASSERT_EQ(*db->put("notes", to_bytes("last")), 41u);
  ASSERT_TRUE(db->delete_record(7).ok());
  EXPECT_EQ(*db->list_ids("notes"), (std::vector<uint64_t>{1, 40, 41}));
  EXPECT_EQ(db->search("forty")->size(), 1u) << "the import's rebuild saw the cached record";
  ASSERT_TRUE(db->checkpoint().ok());
  EXPECT_EQ(*db->list_ids("notes"), (std::vector<uint64_t>{1, 40, 41}));
}

// ---- get passes on a transaction that cannot begin ---------------------------

TEST(GetTest, AFailureToBeginIsReturnedAsItIsWhereverThePageLies) {
  FaultFileSystem fs;
  auto db = testing::open_cheap_database(fs, kPath);
  ASSERT_EQ(*db->import_json(
                export_document(export_record_json(1, "a") + "," + export_record_json(5, "e"))),
            2u);
  ASSERT_TRUE(db->checkpoint().ok());
  ASSERT_EQ(*db->import_json(export_document(export_record_json(9, "i"))), 1u);
  ASSERT_TRUE(db->checkpoint().ok());
  // Page file: pages 0 to 10; ids 2 to 4 and 6 to 8 were never written.
  for (const uint64_t id : {uint64_t{1}, uint64_t{3}, uint64_t{9}}) {
    fs.fail_next(FaultOp::Length, "-wal");  // begin_transaction reads the log's length first
    const auto record = db->get(id);
    ASSERT_FALSE(record.ok()) << id;
    EXPECT_EQ(record.error().kind(), ErrorKind::Io) << id;
    EXPECT_EQ(record.error().message(), "I/O error: Input/output error (os error 5)") << id;
  }
  // Grow the counter past the page file (a crafted meta page could), then
  // ask for an id beyond its end.
  db.reset();
  testing::rewrite_meta(fs, kPath, [](DbMeta& meta) { meta.next_id = 100; });
  db = testing::reopen(fs, kPath);
  fs.fail_next(FaultOp::Length, "-wal");
  const auto beyond = db->get(50);
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(beyond.error().kind(), ErrorKind::Io);
  // Without the fault, a page never written is not found, inside the page
  // file and beyond it.
  for (const uint64_t id : {uint64_t{3}, uint64_t{7}, uint64_t{50}}) {
    EXPECT_EQ(db->get(id).error().message(), "record not found: id " + std::to_string(id));
  }
  EXPECT_EQ(db->get(9)->payload, to_bytes("i"));
}

// ---- import memory -----------------------------------------------------------

TEST(ImportMemoryTest, AnImportTheProcessCannotHoldIsRefusedBeforeAnythingIsWritten) {
#ifdef QV_UNDER_ASAN
  GTEST_SKIP() << "the sanitizer's shadow memory defeats an address-space limit";
#else
  struct Case {
    uint64_t records;
    rlim_t headroom;
    const char* refusal;  // a part of the ImportFormat text
  };
  const Case cases[] = {
      // About 74 MB for the transaction's pages: refused by the estimate.
      {3000, rlim_t{32} << 20, "records needs about "},
      // Even reading the document (about 80 MB of parsed values) runs out.
      {60000, rlim_t{8} << 20, "the document does not fit in the memory available"},
  };
  for (const Case& c : cases) {
    FaultFileSystem fs;
    auto db = testing::open_cheap_database(fs, kPath);
    ASSERT_TRUE(db->put("notes", to_bytes("kept")).ok());
    ASSERT_TRUE(db->checkpoint().ok());
    std::string records;
    for (uint64_t id = 2; id <= c.records + 1; ++id) {
      if (id > 2) records += ',';
      records += export_record_json(id, "x");
    }
    const std::string text = export_document(records);
    const Bytes log_before = fs.contents(std::string(kPath) + "-wal");

    EXPECT_EQ(testing::exit_status_under_memory_limit(
                  c.headroom,
                  [&] {
                    const auto imported = db->import_json(text);

                    return !imported.ok() && imported.error().kind() == ErrorKind::ImportFormat &&
                           imported.error().message().find(c.refusal) != std::string::npos &&
                           fs.contents(std::string(kPath) + "-wal") == log_before &&
                           db->meta_record().next_id == 2 &&
                           db->get(1)->payload == to_bytes("kept");
                  }),
              0)
        << c.records;
    if (c.records <= 3000) {
      // Without the limit the same document imports.
      EXPECT_EQ(*db->import_json(text), c.records);
    }
  }
#endif
}

}  // namespace
}  // namespace qv
