#include "core/storage/wal.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/io/testing/fault_file_system.h"
#include "core/storage/page.h"
#include "core/testing/temp_dir.h"
#include "core/util/crc32.h"

namespace qv {
namespace {

using testing::FaultFileSystem;
using testing::FaultOp;

constexpr const char* kLog = "db.qv-wal";

Bytes page_image(uint64_t page_id, uint8_t fill) {
  Page page = Page::make(page_id, PageType::Data);
  page.body.assign(BODY_SIZE, fill);
  return page.encode();
}

Bytes page_write_payload(uint64_t page_id, ByteView image) {
  Bytes payload;
  payload.reserve(8 + image.size());
  append_le<uint64_t>(payload, page_id);
  append_bytes(payload, image);
  return payload;
}

// Byte-level builders for hand-made logs.
void begin(Bytes& log, uint64_t tx) { encode_wal_record(log, tx, WalOp::Begin, {}); }
void commit(Bytes& log, uint64_t tx) { encode_wal_record(log, tx, WalOp::Commit, {}); }
void abort(Bytes& log, uint64_t tx) { encode_wal_record(log, tx, WalOp::Abort, {}); }
void page_write(Bytes& log, uint64_t tx, uint64_t page_id) {
  encode_wal_record(log, tx, WalOp::PageWrite, page_write_payload(page_id, page_image(page_id, 1)));
}
// A record with any op byte and a correct CRC.
void raw_record(Bytes& log, uint64_t tx, uint8_t op, ByteView payload) {
  const size_t start = log.size();
  encode_wal_record(log, tx, WalOp::Begin, payload);
  log[start + 12] = op;
  const ByteView record(log.data() + start, log.size() - start);
  store_le<uint32_t>(&log[start + 20],
                     Crc32().update(record.first(20)).update(record.subspan(24)).value());
}

std::vector<uint64_t> tx_ids(const std::vector<std::vector<WalRecord>>& transactions) {
  std::vector<uint64_t> ids;
  for (const auto& records : transactions) ids.push_back(records.front().tx_id);
  return ids;
}

class WalTest : public ::testing::Test {
 protected:
  WalTest() : wal(open(fs)) {}

  static Wal open(FileSystem& fs) {
    auto file = open_wal(fs, kLog);
    auto lock = lock_wal(fs, kLog);
    EXPECT_TRUE(file.ok() && lock.ok());
    return Wal(kLog, std::move(file).value(), std::move(lock).value());
  }

  std::vector<WalRecord> records_of(const Bytes& log) {
    fs.set_contents(kLog, log);
    auto records = wal.read_records();
    EXPECT_TRUE(records.ok());
    return std::move(records).value();
  }

  FaultFileSystem fs;
  Wal wal;
};

TEST(WalPathTest, LogAndLockFileNames) {
  EXPECT_EQ(wal_path("mynotes.qv"), "mynotes.qv-wal");
  EXPECT_EQ(wal_lock_path("mynotes.qv-wal"), "mynotes.qv-wal.lock");
}

TEST(WalOpenTest, FailuresCarryTheirTextAndCategory) {
  FaultFileSystem fs;
  fs.fail_next(FaultOp::Open, "-wal", 1, EACCES);
  const auto file = open_wal(fs, kLog);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().message(),
            "I/O error: failed to open WAL db.qv-wal: Permission denied (os error 13)");
  EXPECT_EQ(file.error().io_error().os_code, EACCES);

  auto held = lock_wal(fs, kLog);
  ASSERT_TRUE(held.ok());
  const auto second = lock_wal(fs, kLog);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(),
            "I/O error: failed to lock WAL db.qv-wal.lock: Resource temporarily unavailable (os "
            "error 11)");
  held->reset();
  EXPECT_TRUE(lock_wal(fs, kLog).ok());
}

TEST(WalOpenTest, RealLockExcludesASecondOpenInTheSameProcess) {
  testing::TempDir dir;
  const std::string path = wal_path(dir.file("db.qv"));
  auto held = lock_wal(FileSystem::posix(), path);
  ASSERT_TRUE(held.ok());
  EXPECT_FALSE(lock_wal(FileSystem::posix(), path).ok());
  EXPECT_TRUE(open_wal(FileSystem::posix(), path).ok());  // the log itself is shared
  held->reset();
  EXPECT_TRUE(lock_wal(FileSystem::posix(), path).ok());
}

TEST(WalRecordTest, EncodingLayoutAndCrcCoverage) {
  Bytes log = {0xee};  // records append after whatever the buffer holds
  encode_wal_record(log, 0x0102030405060708, WalOp::Commit, {});
  ASSERT_EQ(log.size(), 1u + 24u);
  const uint8_t* record = log.data() + 1;
  EXPECT_EQ(as_text(ByteView(record, 4)), "QVWL");
  EXPECT_EQ(load_le<uint64_t>(record + 4), 0x0102030405060708u);
  EXPECT_EQ(record[12], 3);
  EXPECT_EQ(Bytes(record + 13, record + 16), Bytes(3, 0));
  EXPECT_EQ(load_le<uint32_t>(record + 16), 0u);
  EXPECT_EQ(load_le<uint32_t>(record + 20), crc32_of(ByteView(record, 20)));

  Bytes with_payload;
  const Bytes payload = page_write_payload(9, page_image(9, 2));
  encode_wal_record(with_payload, 4, WalOp::PageWrite, payload);
  ASSERT_EQ(with_payload.size(), 8224u);
  EXPECT_EQ(load_le<uint32_t>(&with_payload[16]), 8200u);
  EXPECT_EQ(load_le<uint32_t>(&with_payload[20]),
            Crc32().update(ByteView(with_payload).first(20)).update(payload).value());
}

TEST_F(WalTest, BeginsCollectInMemoryOnly) {
  EXPECT_EQ(wal.begin(), 1u);
  EXPECT_EQ(wal.begin(), 2u);
  EXPECT_EQ(wal.active_txs(), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(wal.pending().size(), 48u);
  EXPECT_EQ(*wal.file_length(), 0u);
  EXPECT_EQ(fs.calls(FaultOp::Write), 0);
}

TEST_F(WalTest, CommitAppendsExactlyThePendingBatchWithOneSync) {
  const uint64_t tx = wal.begin();
  ASSERT_TRUE(wal.log_page_write(tx, 4, page_image(4, 5)).ok());
  Bytes expected = wal.pending();
  commit(expected, tx);
  const int syncs = fs.calls(FaultOp::Sync, kLog);
  ASSERT_TRUE(wal.commit(tx).ok());
  EXPECT_EQ(fs.contents(kLog), expected);
  EXPECT_EQ(fs.calls(FaultOp::Sync, kLog), syncs + 1);
  EXPECT_TRUE(wal.pending().empty());
  EXPECT_TRUE(wal.active_txs().empty());

  for (const auto& again : {wal.commit(tx), wal.abort(tx)}) {
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().kind(), ErrorKind::WalUnknownTx);
    EXPECT_EQ(again.error().first(), tx);
  }
  EXPECT_EQ(fs.contents(kLog), expected);  // an unknown tx changes nothing
  EXPECT_TRUE(wal.pending().empty());
}

TEST_F(WalTest, AbortAppendsBehindTheEarlierBatches) {
  const uint64_t first = wal.begin();
  ASSERT_TRUE(wal.commit(first).ok());
  const uint64_t second = wal.begin();
  ASSERT_TRUE(wal.abort(second).ok());
  Bytes expected;
  begin(expected, 1);
  commit(expected, 1);
  begin(expected, 2);
  abort(expected, 2);
  EXPECT_EQ(fs.contents(kLog), expected);
}

TEST_F(WalTest, LogPageWriteChecksTxThenSizeAndAppendsNothingOnFailure) {
  const uint64_t tx = wal.begin();
  const Bytes before = wal.pending();
  const auto short_image = wal.log_page_write(tx, 1, Bytes(100, 0));
  ASSERT_FALSE(short_image.ok());
  EXPECT_EQ(short_image.error().message(), "invalid page size: expected 8192 bytes, got 100");
  const auto unknown = wal.log_page_write(tx + 1, 1, Bytes(100, 0));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "WAL operation on unknown tx_id 2");
  EXPECT_EQ(wal.pending(), before);
}

TEST_F(WalTest, RecordsComeBackAsLogged) {
  const uint64_t tx = wal.begin();
  const Bytes image = page_image(12, 3);
  ASSERT_TRUE(wal.log_page_write(tx, 12, image).ok());
  ASSERT_TRUE(wal.commit(tx).ok());
  const auto records = wal.read_records();
  ASSERT_TRUE(records.ok());
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[0], (WalRecord{1, WalOp::Begin, 0, {}}));
  EXPECT_EQ((*records)[1], (WalRecord{1, WalOp::PageWrite, 12, image}));
  EXPECT_EQ((*records)[2], (WalRecord{1, WalOp::Commit, 0, {}}));
}

// Three good records (Begin, PageWrite, Commit of tx 1) and then the damage.
struct ParseCase {
  const char* name;
  std::function<void(Bytes&)> damage;
  size_t records_kept;
};

TEST_F(WalTest, ParsingStopsSilentlyAtTheFirstBadRecord) {
  Bytes good;
  begin(good, 1);
  page_write(good, 1, 3);
  commit(good, 1);
  const size_t page_write_at = 24;
  const ParseCase cases[] = {
      {"nothing wrong", [](Bytes&) {}, 3},
      {"empty log", [](Bytes& log) { log.clear(); }, 0},
      {"last record cut by one byte", [](Bytes& log) { log.pop_back(); }, 2},
      {"23 stray bytes", [](Bytes& log) { log.insert(log.end(), 23, 0xab); }, 3},
      {"24 stray zero bytes", [](Bytes& log) { log.insert(log.end(), 24, 0); }, 3},
      {"op 0", [](Bytes& log) { raw_record(log, 1, 0, {}); }, 3},
      {"op 5 before intact records",
       [](Bytes& log) {
         raw_record(log, 2, 5, {});
         begin(log, 3);
         commit(log, 3);
       },
       3},
      {"payload longer than the file",
       [](Bytes& log) {
         begin(log, 2);
         store_le<uint32_t>(&log[log.size() - 8], 1000);
       },
       3},
      {"PageWrite payload shorter than a page id",
       [](Bytes& log) { raw_record(log, 2, 2, Bytes(7, 1)); }, 3},
      {"flipped bit in a PageWrite image hides later records",
       [&](Bytes& log) { log[page_write_at + 24 + 8 + 4000] ^= 0x10; }, 1},
      {"bad magic in the first record", [](Bytes& log) { log[0] = 'q'; }, 0},
      {"flipped CRC bit", [](Bytes& log) { log[20] ^= 1; }, 0},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Bytes log = good;
    test.damage(log);
    EXPECT_EQ(records_of(log).size(), test.records_kept);
  }
}

TEST_F(WalTest, ReservedHeaderBytesAreNotExamined) {
  Bytes log;
  raw_record(log, 1, 1, {});
  log[13] = 0xff;  // inside the CRC, so fix it after the change
  store_le<uint32_t>(&log[20], crc32_of(ByteView(log).first(20)));
  EXPECT_EQ(records_of(log).size(), 1u);
}

TEST_F(WalTest, PageWriteImageKeepsWhateverLengthItHas) {
  Bytes log;
  raw_record(log, 1, 2, page_write_payload(77, Bytes(10, 4)));
  const auto records = records_of(log);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].page_id, 77u);
  EXPECT_EQ(records[0].image, Bytes(10, 4));
}

TEST_F(WalTest, ReadFailureIsAnError) {
  Bytes log;
  begin(log, 1);
  fs.set_contents(kLog, log);
  fs.fail_next(FaultOp::Read, kLog);
  const auto records = wal.read_records();
  ASSERT_FALSE(records.ok());
  EXPECT_EQ(records.error().kind(), ErrorKind::Io);
}

TEST_F(WalTest, ShortReadsAreContinued) {
  Bytes log;
  begin(log, 1);
  page_write(log, 1, 2);
  commit(log, 1);
  fs.set_contents(kLog, log);
  fs.set_max_io_bytes(100);
  const auto records = wal.read_records();
  ASSERT_TRUE(records.ok());
  EXPECT_EQ(records->size(), 3u);
}

struct GroupCase {
  const char* name;
  std::function<void(Bytes&)> build;
  std::vector<uint64_t> committed;
};

TEST_F(WalTest, GroupingKeepsCommittedTransactionsAscending) {
  const GroupCase cases[] = {
      {"empty", [](Bytes&) {}, {}},
      {"committed then unfinished",
       [](Bytes& log) {
         begin(log, 1);
         page_write(log, 1, 1);
         commit(log, 1);
         begin(log, 2);
         page_write(log, 2, 2);
       },
       {1}},
      {"commit then abort",
       [](Bytes& log) {
         begin(log, 1);
         commit(log, 1);
         abort(log, 1);
       },
       {}},
      {"abort then commit",
       [](Bytes& log) {
         begin(log, 1);
         abort(log, 1);
         commit(log, 1);
       },
       {1}},
      {"no begin needed",
       [](Bytes& log) {
         page_write(log, 4, 1);
         commit(log, 4);
       },
       {4}},
      {"batches out of order",
       [](Bytes& log) {
         for (uint64_t tx : {5, 2, 9, 1}) {
           begin(log, tx);
           commit(log, tx);
         }
         begin(log, 3);
         abort(log, 3);
       },
       {1, 2, 5, 9}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Bytes log;
    test.build(log);
    fs.set_contents(kLog, log);
    const auto committed = wal.committed_transactions();
    ASSERT_TRUE(committed.ok());
    EXPECT_EQ(tx_ids(*committed), test.committed);
  }
}

TEST_F(WalTest, GroupHoldsEveryRecordOfItsTxInFileOrder) {
  Bytes log;
  begin(log, 1);
  begin(log, 2);
  page_write(log, 1, 10);
  page_write(log, 2, 20);
  commit(log, 2);
  page_write(log, 1, 11);
  commit(log, 1);
  fs.set_contents(kLog, log);
  const auto committed = wal.committed_transactions();
  ASSERT_TRUE(committed.ok());
  ASSERT_EQ(committed->size(), 2u);
  const auto& first = (*committed)[0];
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[0].op, WalOp::Begin);
  EXPECT_EQ(first[1].page_id, 10u);
  EXPECT_EQ(first[2].page_id, 11u);
  EXPECT_EQ(first[3].op, WalOp::Commit);
  EXPECT_EQ((*committed)[1].size(), 3u);
}

// A failed append keeps the records pending and the tx active, and leaves
// no torn bytes behind.
struct AppendFailure {
  const char* name;
  std::function<void(FaultFileSystem&)> arrange;
};

TEST_F(WalTest, FailedAppendKeepsPendingAndCutsTheLogBack) {
  const AppendFailure failures[] = {
      {"fsync fails", [](FaultFileSystem& fs) { fs.fail_next(FaultOp::Sync, kLog); }},
      {"write fails half way",
       [](FaultFileSystem& fs) {
         fs.set_max_io_bytes(4096, kLog);
         fs.fail_after(FaultOp::Write, 1, kLog);  // the first 4096 bytes go out
       }},
      {"write reports zero bytes", [](FaultFileSystem& fs) { fs.write_zero_next(kLog); }},
      {"length cannot be read", [](FaultFileSystem& fs) { fs.fail_next(FaultOp::Length, kLog); }},
  };
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.name);
    FaultFileSystem fs;
    Wal wal = open(fs);
    const uint64_t done = wal.begin();
    ASSERT_TRUE(wal.commit(done).ok());
    const Bytes before = fs.contents(kLog);

    const uint64_t tx = wal.begin();
    ASSERT_TRUE(wal.log_page_write(tx, 1, page_image(1, 1)).ok());
    ASSERT_TRUE(wal.log_page_write(tx, 2, page_image(2, 2)).ok());
    // The records before the Commit: a failed commit keeps them, and only
    // them.
    const Bytes expected_pending = wal.pending();
    failure.arrange(fs);
    const auto failed = wal.commit(tx);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
    EXPECT_EQ(fs.contents(kLog), before);
    EXPECT_EQ(wal.pending(), expected_pending);
    EXPECT_EQ(wal.active_txs(), std::vector<uint64_t>{tx});
    fs.set_max_io_bytes(0);

    // The failed commit's abort writes the kept records and its Abort, never
    // the Commit, and the log parses whole.
    ASSERT_TRUE(wal.abort(tx).ok());
    Bytes expected_log = before;
    append_bytes(expected_log, expected_pending);
    encode_wal_record(expected_log, tx, WalOp::Abort, {});
    EXPECT_EQ(fs.contents(kLog), expected_log);
    const uint64_t next = wal.begin();
    ASSERT_TRUE(wal.commit(next).ok());
    const auto records = wal.read_records();
    ASSERT_TRUE(records.ok());
    EXPECT_EQ(records->size(), 2u + 4u + 2u);
    EXPECT_EQ(tx_ids(*wal.committed_transactions()), (std::vector<uint64_t>{done, next}));
  }
}

TEST_F(WalTest, CutBackIsBestEffort) {
  const uint64_t tx = wal.begin();
  fs.set_max_io_bytes(10, kLog);
  fs.fail_after(FaultOp::Write, 1, kLog);
  fs.fail_next(FaultOp::SetLength, kLog, 1, EROFS);
  const auto failed = wal.commit(tx);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().io_error().os_code, EIO);  // the append's error, not the cut's
  EXPECT_EQ(fs.contents(kLog).size(), 10u);
}

TEST_F(WalTest, ClearEmptiesTheFileThenForgetsPendingAndActive) {
  const uint64_t committed = wal.begin();
  ASSERT_TRUE(wal.commit(committed).ok());
  const uint64_t open_tx = wal.begin();

  fs.fail_next(FaultOp::Sync, kLog);
  ASSERT_FALSE(wal.clear().ok());
  EXPECT_EQ(wal.active_txs(), std::vector<uint64_t>{open_tx});
  EXPECT_FALSE(wal.pending().empty());

  const int syncs = fs.calls(FaultOp::Sync, kLog);
  ASSERT_TRUE(wal.clear().ok());
  EXPECT_TRUE(fs.contents(kLog).empty());
  EXPECT_EQ(fs.calls(FaultOp::Sync, kLog), syncs + 1);
  EXPECT_TRUE(wal.pending().empty());
  EXPECT_TRUE(wal.active_txs().empty());
  EXPECT_EQ(wal.begin(), 3u);  // tx ids keep counting within one open
}

// The tx_ids of a replay plan's transactions that wrote pages, in plan order.
std::vector<uint64_t> replayed_tx_ids(const ReplayPlan& plan) {
  std::vector<uint64_t> ids;
  for (const LoggedPage& page : plan.pages) {
    if (ids.empty() || ids.back() != page.tx_id) ids.push_back(page.tx_id);
  }
  return ids;
}

std::string damaged_text(size_t offset) {
  return "I/O error: write-ahead log db.qv-wal is damaged at byte " + std::to_string(offset) +
         " and holds records after the damage";
}

TEST_F(WalTest, ReplayTellsATornLastAppendFromDamageInTheMiddle) {
  // Each case builds a log whose parse stops early, and says whether the
  // bytes behind the stop prove an acknowledged commit (the replay is then
  // refused) or are the torn tail of the last append (the transactions
  // committed before the stop are replayed).
  struct Case {
    const char* name;
    std::function<size_t(Bytes&)> build;  // gives the offset where parsing stops
    bool refused;
    std::vector<uint64_t> replayed;  // the transactions whose pages are replayed
  };
  const auto flip = [](Bytes& log, size_t at) { log[at] ^= 0x01; };
  const Case cases[] = {
      {"the last batch cut inside its page write",
       [](Bytes& log) {
         begin(log, 1), page_write(log, 1, 1), commit(log, 1);
         Bytes torn;
         begin(torn, 2), page_write(torn, 2, 2), commit(torn, 2);
         log.insert(log.end(), torn.begin(), torn.begin() + 24 + 5000);
         return size_t{8272};
       },
       false,
       {1}},
      {"a hole in the last batch, its Commit kept",
       [](Bytes& log) {
         begin(log, 1), page_write(log, 1, 1), commit(log, 1);
         begin(log, 2);
         const size_t hole = log.size();
         page_write(log, 2, 2), page_write(log, 2, 3), commit(log, 2);
         std::fill_n(log.begin() + static_cast<ptrdiff_t>(hole), 4096, 0);
         return hole;
       },
       false,
       {1}},
      {"a committed batch damaged, later ones intact (1 ok, 2 flipped, 3 aborted, 4 ok)",
       [&](Bytes& log) {
         begin(log, 1), page_write(log, 1, 1), commit(log, 1);
         begin(log, 2);
         const size_t damaged = log.size();
         page_write(log, 2, 2), commit(log, 2);
         begin(log, 3), abort(log, 3);
         begin(log, 4), page_write(log, 4, 4), commit(log, 4);
         flip(log, damaged + 24 + 8 + 3000);  // a bit of tx 2's page image
         return damaged;
       },
       true,
       {}},
      {"a committed batch damaged, only a read behind it",
       [&](Bytes& log) {
         begin(log, 1), page_write(log, 1, 1), commit(log, 1);
         begin(log, 2);
         const size_t damaged = log.size();
         page_write(log, 2, 2), commit(log, 2);
         begin(log, 3), abort(log, 3);
         flip(log, damaged + 100);
         return damaged;
       },
       true,
       {}},
      {"a read batch damaged, a whole committed batch and a read behind it",
       [&](Bytes& log) {
         begin(log, 1), page_write(log, 1, 1), commit(log, 1);
         const size_t damaged = log.size();
         begin(log, 2), abort(log, 2);
         begin(log, 3), page_write(log, 3, 3), commit(log, 3);
         begin(log, 4), abort(log, 4);
         flip(log, damaged + 30);  // tx 2's Abort
         return damaged + 24;
       },
       true,
       {}},
      {"the Commit of a flushed batch damaged, the next batch whole behind it",
       [&](Bytes& log) {
         begin(log, 1), page_write(log, 1, 1), commit(log, 1);
         begin(log, 2), page_write(log, 2, 2);
         const size_t damaged = log.size();
         commit(log, 2);
         begin(log, 3), page_write(log, 3, 3), commit(log, 3);
         flip(log, damaged + 21);  // tx 2's Commit fails its CRC
         return damaged;
       },
       true,
       {}},
      {"behind a lost front sector, a Commit followed by its own Abort proves nothing",
       [](Bytes& log) {
         begin(log, 1), page_write(log, 1, 1), commit(log, 1);
         const size_t front = log.size();
         // tx 2's commit failed and went out again with its Abort; then
         // tx 3's batch.
         begin(log, 2), page_write(log, 2, 2), commit(log, 2), abort(log, 2);
         begin(log, 3), page_write(log, 3, 3), commit(log, 3);
         std::fill_n(log.begin() + static_cast<ptrdiff_t>(front), 512, 0);
         return front;
       },
       false,
       {1}},
      {"a failed commit sent again with its Abort, bad bytes from there into the next batch",
       [](Bytes& log) {
         begin(log, 1), commit(log, 1);
         begin(log, 2), page_write(log, 2, 2);
         commit(log, 2);
         const size_t lost = log.size();
         abort(log, 2);
         begin(log, 3), page_write(log, 3, 3), commit(log, 3);
         std::fill_n(log.begin() + static_cast<ptrdiff_t>(lost), 100, 0xa5);
         return lost;
       },
       // Nothing intact behind the bad bytes proves tx 3 acknowledged (its
       // Commit ends the log), so they are taken for a torn last append. tx
       // 2's commit failed and its Abort is lost: it is replayed whole, as
       // the outcome of a failed commit is not known to its caller.
       false,
       {2}},
      {"only the Abort of a failed commit lost, the next Begin intact behind it",
       [](Bytes& log) {
         begin(log, 1), commit(log, 1);
         begin(log, 2), page_write(log, 2, 2);
         commit(log, 2);
         const size_t lost = log.size();
         abort(log, 2);
         begin(log, 3), commit(log, 3);
         std::fill_n(log.begin() + static_cast<ptrdiff_t>(lost), 24, 0xa5);
         return lost;
       },
       // No crash loses just those 24 bytes; the batch behind them may have
       // been flushed on its own and acknowledged.
       true,
       {}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Bytes log;
    const size_t stop = test.build(log);
    fs.set_contents(kLog, log);
    const auto plan = wal.replay_plan();
    if (test.refused) {
      ASSERT_FALSE(plan.ok());
      EXPECT_EQ(plan.error().message(), damaged_text(stop));
      EXPECT_EQ(plan.error().io_error().category, IoCategory::InvalidData);
      continue;
    }
    ASSERT_TRUE(plan.ok()) << plan.error().message();
    EXPECT_EQ(replayed_tx_ids(*plan), test.replayed);
  }
}

TEST_F(WalTest, AcknowledgedCommitIsFoundBehindDamageAtAnyByteOffset) {
  Bytes batches;
  begin(batches, 7), commit(batches, 7);
  begin(batches, 8), abort(batches, 8);
  for (size_t junk : {1, 3, 23, 24, 25, 1000, 70000}) {
    SCOPED_TRACE(junk);
    Bytes log;
    begin(log, 6), page_write(log, 6, 1), commit(log, 6);
    log.insert(log.end(), junk, 0x51);  // 'Q' bytes, to tease the magic search
    log.insert(log.end(), batches.begin(), batches.end());
    fs.set_contents(kLog, log);
    EXPECT_FALSE(wal.replay_plan().ok());

    log[log.size() - 48 + 5] ^= 1;  // tx 8's Begin damaged: nothing intact follows tx 7's Commit
    fs.set_contents(kLog, log);
    const auto plan = wal.replay_plan();
    if (junk == 24) {  // exactly one short record's worth before tx 7's Begin
      EXPECT_FALSE(plan.ok());
      continue;
    }
    ASSERT_TRUE(plan.ok()) << plan.error().message();
    EXPECT_EQ(replayed_tx_ids(*plan), std::vector<uint64_t>{6});
  }
}

TEST_F(WalTest, BytesMadeToHoldHeadersEverywhereEndTheSearchBehindTheDamage) {
  // Behind one good batch, 8 MiB of headers every 24 bytes, each claiming a
  // payload up to the end of the log and failing its CRC: checking each in
  // full would read about 1.4 TB. The search gives up and refuses the log.
  Bytes log;
  begin(log, 1), page_write(log, 1, 1), commit(log, 1);
  const size_t damaged = log.size();
  const size_t size = damaged + (size_t{8} << 20);
  while (log.size() + 24 <= size) {
    const size_t at = log.size();
    encode_wal_record(log, 9, WalOp::PageWrite, {});
    store_le<uint32_t>(&log[at + 16], static_cast<uint32_t>(size - at - 24));
  }
  log.resize(size, 0);
  fs.set_contents(kLog, log);
  const auto plan = wal.replay_plan();
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error().message(), damaged_text(damaged));
}

// A file that counts the bytes read through it.
class CountingFile final : public File {
 public:
  CountingFile(std::unique_ptr<File> inner, uint64_t& read)
      : inner_(std::move(inner)), read_(read) {}
  Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buffer) override {
    auto count = inner_->read_at(offset, buffer);
    if (count.ok()) read_ += *count;
    return count;
  }
  Result<size_t> write_at(uint64_t offset, ByteView data) override {
    return inner_->write_at(offset, data);
  }
  Result<uint64_t> length() override { return inner_->length(); }
  Result<void> set_length(uint64_t length) override { return inner_->set_length(length); }
  Result<void> sync() override { return inner_->sync(); }

 private:
  std::unique_ptr<File> inner_;
  uint64_t& read_;
};

TEST(WalSearchTest, HeadersRefusedBeforeTheirCrcCostTheSearchAboutOneReadOfTheLog) {
  // 4 MiB of record headers, one every 24 bytes, each refused before its CRC
  // is checked, from byte 0 or behind a committed batch. Nothing intact lies
  // behind the stop: the rest is taken for a torn last append, and what was
  // committed before it is replayed. Looking at every header must not cost
  // a read of its own: planning the replay reads the log about once.
  struct Case {
    const char* name;
    bool committed_before;
    std::function<void(Bytes& log, size_t at)> refuse;  // the header at `at`
  };
  const Case cases[] = {
      {"op 0, from byte 0", false, [](Bytes& log, size_t at) { log[at + 12] = 0; }},
      {"a payload past the end, from byte 0", false,
       [](Bytes& log, size_t at) { store_le<uint32_t>(&log[at + 16], 0xffffffff); }},
      {"op 0, behind a committed batch", true, [](Bytes& log, size_t at) { log[at + 12] = 0; }},
      {"a payload past the end, behind a committed batch", true,
       [](Bytes& log, size_t at) { store_le<uint32_t>(&log[at + 16], 0xffffffff); }},
  };
  constexpr size_t kLogSize = size_t{4} << 20;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Bytes log;
    if (test.committed_before) begin(log, 1), page_write(log, 1, 1), commit(log, 1);
    while (log.size() + kWalHeaderSize <= kLogSize) {
      const size_t at = log.size();
      begin(log, 2);
      test.refuse(log, at);
    }
    FaultFileSystem fs;
    fs.set_contents(kLog, log);
    uint64_t read = 0;
    auto file = open_wal(fs, kLog);
    auto lock = lock_wal(fs, kLog);
    ASSERT_TRUE(file.ok() && lock.ok());
    Wal wal(kLog, std::make_unique<CountingFile>(std::move(file).value(), read),
            std::move(lock).value());
    const auto plan = wal.replay_plan();
    ASSERT_TRUE(plan.ok()) << plan.error().message();
    EXPECT_EQ(replayed_tx_ids(*plan),
              test.committed_before ? std::vector<uint64_t>{1} : std::vector<uint64_t>{});
    EXPECT_LE(read, 2 * log.size());
  }
}

TEST_F(WalTest, ReplayPlanPointsAtTheImagesOfCommittedTransactions) {
  Bytes log;
  begin(log, 2), page_write(log, 2, 5), commit(log, 2);
  begin(log, 1), page_write(log, 1, 3), page_write(log, 1, 4), commit(log, 1);
  begin(log, 3), page_write(log, 3, 6), abort(log, 3);
  fs.set_contents(kLog, log);
  const auto plan = wal.replay_plan();
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->transactions, 2u);
  ASSERT_EQ(plan->pages.size(), 3u);
  std::vector<uint64_t> page_ids;
  for (const LoggedPage& page : plan->pages) {
    const auto image = wal.read_logged_image(page);
    ASSERT_TRUE(image.ok());
    page_ids.push_back(Page::decode(*image)->page_id);
  }
  EXPECT_EQ(page_ids, (std::vector<uint64_t>{3, 4, 5}));  // ascending tx_ids, log order within

  // An image whose header names another page than its record is not
  // replayed: this program never logs one.
  Bytes misplaced;
  Bytes far_image = page_image(1, 1);
  store_le<uint64_t>(&far_image[8], 65280);  // outside the page's CRC
  begin(misplaced, 1),
      encode_wal_record(misplaced, 1, WalOp::PageWrite, page_write_payload(1, far_image));
  commit(misplaced, 1);
  fs.set_contents(kLog, misplaced);
  const auto misplaced_plan = wal.replay_plan();
  ASSERT_TRUE(misplaced_plan.ok());
  EXPECT_EQ(wal.read_logged_image(misplaced_plan->pages.front()).error().message(),
            "I/O error: write-ahead log db.qv-wal holds an image of page 65280 logged as page 1 at "
            "byte 24");

  // An image that changed after the plan was made is not replayed.
  Bytes changed = log;
  changed[24 + 24 + 8 + 200] ^= 0x04;
  fs.set_contents(kLog, changed);
  EXPECT_EQ(wal.read_logged_image(plan->pages.back()).error().message(), damaged_text(24));
}

TEST_F(WalTest, ReplayPlanCountsTransactionsWithoutPagesAndRefusesShortImages) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> build;
    uint64_t transactions;
    std::vector<uint64_t> replayed;
  };
  const Case cases[] = {
      {"reads and page-less commits",
       [](Bytes& log) {
         begin(log, 1), abort(log, 1);
         begin(log, 2), commit(log, 2);
         begin(log, 3);
         begin(log, 4), commit(log, 4), abort(log, 4);
         begin(log, 5), abort(log, 5), commit(log, 5);
       },
       2,
       {}},
      {"the last Commit or Abort decides, pages or not",
       [](Bytes& log) {
         begin(log, 1), commit(log, 1);
         begin(log, 2), page_write(log, 2, 2), commit(log, 2), abort(log, 2);
         begin(log, 3), abort(log, 3), page_write(log, 3, 3), commit(log, 3);
         begin(log, 4), commit(log, 4), page_write(log, 4, 4);
       },
       3,
       {3, 4}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Bytes log;
    test.build(log);
    fs.set_contents(kLog, log);
    const auto plan = wal.replay_plan();
    ASSERT_TRUE(plan.ok()) << plan.error().message();
    EXPECT_EQ(plan->transactions, test.transactions);
    EXPECT_EQ(replayed_tx_ids(*plan), test.replayed);
  }

  // This program logs whole pages only: a short image, committed or not,
  // refuses the replay, and the log is kept by its caller.
  Bytes short_image;
  begin(short_image, 1);
  raw_record(short_image, 1, 2, page_write_payload(5, Bytes(10, 4)));
  abort(short_image, 1);
  fs.set_contents(kLog, short_image);
  EXPECT_EQ(wal.replay_plan().error().message(), "invalid page size: expected 8192 bytes, got 10");
}

TEST_F(WalTest, FailedCutBackBreaksTheLogUntilItIsReopened) {
  const uint64_t done = wal.begin();
  ASSERT_TRUE(wal.commit(done).ok());
  const uint64_t torn = wal.begin();
  ASSERT_TRUE(wal.log_page_write(torn, 1, page_image(1, 1)).ok());
  fs.set_max_io_bytes(100, kLog);
  fs.fail_after(FaultOp::Write, 1, kLog);  // 100 bytes reach the file
  fs.fail_next(FaultOp::SetLength, kLog, 1, EROFS);
  const auto failed = wal.commit(torn);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().io_error().os_code, EIO);  // the append's own error
  fs.set_max_io_bytes(0);
  const Bytes log = fs.contents(kLog);
  EXPECT_EQ(log.size(), 48u + 100u);

  ASSERT_TRUE(wal.broken().has_value());
  const std::string broken_text =
      "I/O error: write-ahead log db.qv-wal is in an unknown state after a failed write "
      "(Input/output error (os error 5)); reopen the database";
  EXPECT_EQ(wal.broken()->message(), broken_text);
  const Bytes pending = wal.pending();
  const uint64_t later = wal.begin();
  EXPECT_EQ(wal.commit(later).error().message(), broken_text);
  EXPECT_EQ(wal.abort(torn).error().message(), broken_text);
  EXPECT_EQ(wal.clear().error().message(), broken_text);
  EXPECT_EQ(fs.contents(kLog), log);  // nothing appended behind the torn bytes, nothing cut
  EXPECT_EQ(wal.commit(99).error().kind(), ErrorKind::WalUnknownTx);

  // A reopened log finds the torn bytes at its very end.
  { Wal closing = std::move(wal); }
  Wal reopened = open(fs);
  EXPECT_FALSE(reopened.broken().has_value());
  const auto plan = reopened.replay_plan();
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  EXPECT_EQ(plan->transactions, 1u);
}

TEST_F(WalTest, APowerLossTearingTheLastAppendAtAnySectorsNeverHidesOrInventsACommit) {
  // A read whose abort failed (and which is dropped), then a commit of two
  // pages; the power goes before its fsync. Whatever set of its sectors
  // reached the disk, the earlier commit is replayed, the torn one only when
  // every sector arrived, and the log is never refused.
  using testing::SectorFate;
  struct Tear {
    const char* name;
    std::function<bool(int sector, int sectors)> kept;
  };
  const Tear tears[] = {
      {"front lost", [](int sector, int) { return sector != 0; }},
      {"middle lost", [](int sector, int sectors) { return sector != sectors / 2; }},
      {"back lost", [](int sector, int sectors) { return sector != sectors - 1; }},
      {"only the back kept", [](int sector, int sectors) { return sector == sectors - 1; }},
      {"every other sector", [](int sector, int) { return sector % 2 == 1; }},
      {"nothing kept", [](int, int) { return false; }},
      {"everything kept", [](int, int) { return true; }},
  };
  for (const Tear& tear : tears) {
    for (const SectorFate lost : {SectorFate::Lost, SectorFate::Garbage}) {
      SCOPED_TRACE(std::string(tear.name) + (lost == SectorFate::Lost ? ", zeros" : ", garbage"));
      FaultFileSystem fs;
      {
        Wal wal = open(fs);
        const uint64_t first = wal.begin();
        ASSERT_TRUE(wal.log_page_write(first, 1, page_image(1, 1)).ok());
        ASSERT_TRUE(wal.commit(first).ok());
        const uint64_t read = wal.begin();
        fs.write_zero_next(kLog);
        ASSERT_FALSE(wal.abort(read).ok());  // cut back, dropped
        ASSERT_TRUE(wal.pending().empty());
        const uint64_t second = wal.begin();
        ASSERT_TRUE(wal.log_page_write(second, 2, page_image(2, 2)).ok());
        ASSERT_TRUE(wal.log_page_write(second, 3, page_image(3, 3)).ok());
        // The write goes out, the process dies before its fsync.
        fs.freeze_after_next(FaultOp::Write, kLog);
        ASSERT_FALSE(wal.commit(second).ok());
      }
      const uint64_t start = 8224 + 48;
      const uint64_t size = 24 + 2 * 8224 + 24;
      const int first_sector = static_cast<int>(start / testing::kSectorSize);
      const int sectors =
          static_cast<int>((start + size - 1) / testing::kSectorSize) - first_sector + 1;
      testing::CrashPlan plan;
      plan.seed = 7;
      plan.sectors = [&](const testing::UnsyncedWrite&, uint64_t sector_offset) {
        const int sector = static_cast<int>(sector_offset / testing::kSectorSize) - first_sector;
        return tear.kept(sector, sectors) ? SectorFate::Kept : lost;
      };
      fs.crash(plan);
      Wal wal = open(fs);
      const auto replay = wal.replay_plan();
      ASSERT_TRUE(replay.ok()) << replay.error().message();
      const bool whole = std::string(tear.name) == "everything kept";
      EXPECT_EQ(replayed_tx_ids(*replay),
                (whole ? std::vector<uint64_t>{1, 3} : std::vector<uint64_t>{1}));
    }
  }
}

// A transaction whose commit reached the file but not its fsync, and whose
// abort then failed too, is dropped; the next batch is written at the same
// offset. Its pages end in zeros, as real pages do, so a sector of the new
// batch that does not arrive can leave the new bytes readable and uncover
// the old ones behind them. Were the cut of the failed commit not flushed
// before the next append, a power loss could keep the dropped transaction's
// last page and Commit behind the new batch: half a transaction answered as
// failed, replayed. Whatever sectors of the new batch arrive, no page of the
// dropped transaction is replayed.
TEST_F(WalTest, ADroppedTransactionNeverComesBackBehindTheNextBatch) {
  using testing::SectorFate;
  const auto zero_tailed = [](uint64_t page_id, uint8_t fill) {
    Page page = Page::make(page_id, PageType::Data);
    page.body.assign(BODY_SIZE, 0);
    std::fill_n(page.body.begin(), 100, fill);
    return page.encode();
  };
  const uint64_t start = 8224 + 48;  // behind the first, flushed batch
  const int sectors =
      static_cast<int>((24 + 2 * 8224 + 24 + testing::kSectorSize - 1) / testing::kSectorSize) + 1;
  // -1: every sector of the new batch arrives; -2: none does.
  for (int fated = -2; fated < sectors; ++fated) {
    for (const SectorFate fate : {SectorFate::Lost, SectorFate::Garbage}) {
      SCOPED_TRACE("sector " + std::to_string(fated) +
                   (fate == SectorFate::Lost ? " lost" : " garbage"));
      FaultFileSystem fs;
      {
        Wal wal = open(fs);
        const uint64_t first = wal.begin();
        ASSERT_TRUE(wal.log_page_write(first, 1, zero_tailed(1, 1)).ok());
        ASSERT_TRUE(wal.commit(first).ok());
        const uint64_t dropped = wal.begin();
        for (uint64_t page : {2, 3, 4}) {
          ASSERT_TRUE(wal.log_page_write(dropped, page, zero_tailed(page, 2)).ok());
        }
        fs.fail_next(FaultOp::Sync, kLog);
        ASSERT_FALSE(wal.commit(dropped).ok());  // written, not flushed, cut back
        fs.fail_next(FaultOp::Write, kLog);
        ASSERT_FALSE(wal.abort(dropped).ok());
        ASSERT_TRUE(wal.pending().empty());
        const uint64_t next = wal.begin();
        ASSERT_TRUE(wal.log_page_write(next, 5, zero_tailed(5, 5)).ok());
        ASSERT_TRUE(wal.log_page_write(next, 6, zero_tailed(6, 6)).ok());
        fs.freeze_after_next(FaultOp::Write, kLog);
        ASSERT_FALSE(wal.commit(next).ok());
      }
      testing::CrashPlan plan;
      plan.seed = 11;
      plan.sectors = [&](const testing::UnsyncedWrite& write, uint64_t sector_offset) {
        if (write.size != 24 + 2 * 8224 + 24) return SectorFate::Kept;  // the failed commit, whole
        const int sector =
            static_cast<int>((sector_offset - start / testing::kSectorSize * testing::kSectorSize) /
                             testing::kSectorSize);
        if (fated == -2 || sector == fated) return fate;
        return SectorFate::Kept;
      };
      fs.crash(plan);
      Wal wal = open(fs);
      const auto replay = wal.replay_plan();
      ASSERT_TRUE(replay.ok()) << replay.error().message();
      const std::vector<uint64_t> replayed = replayed_tx_ids(*replay);
      EXPECT_TRUE(replayed == std::vector<uint64_t>{1} || replayed == (std::vector<uint64_t>{1, 3}))
          << ::testing::PrintToString(replayed);
      if (fated == -1) {
        EXPECT_EQ(replayed, (std::vector<uint64_t>{1, 3}));
      }
    }
  }
}

}  // namespace
}  // namespace qv
