/*
 * Tests the write-ahead log: path naming, open and lock errors, the byte layout of one record, and
 * the in-memory batch that commit and abort append with one sync. Record headers are 24 bytes:
 * magic "QVWL", little-endian tx id at 4, op at 12, three reserved bytes, payload length at 16 and
 * a CRC at 20 over bytes 0–19 plus the payload. Parsing stops silently at the first bad record,
 * committed_transactions groups records by tx, a failed append is cut back, and replay tells a
 * torn tail from damage followed by valid records. The fixture routes every call through a
 * FaultFileSystem, so tests set the file's bytes directly and inject faults per operation.
 */
#include "core/wal.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/crc32.h"
#include "core/page.h"
#include "core/testing/fault_file_system.h"
#include "core/testing/temp_dir.h"

namespace qv {
namespace {

using testing::FaultFileSystem;
using testing::FaultOp;

// Log path shared by the fixture's Wal and every hand-made log below.
constexpr const char* kLog = "db.qv-wal";

// A complete encoded page whose body bytes all equal fill; its encoding is the 8192 bytes
// log_page_write demands.
Bytes page_image(uint64_t page_id, uint8_t fill) {
  Page page = Page::make(page_id, PageType::Data);
  page.body.assign(BODY_SIZE, fill);
  return page.encode();
}

// PageWrite payload: 8-byte little-endian page id, then the image, so a full page gives 8 + 8192 =
// 8200 bytes.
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
// Always logs a full page image filled with 1, so each PageWrite record is 24 + 8200 = 8224 bytes.
void page_write(Bytes& log, uint64_t tx, uint64_t page_id) {
  encode_wal_record(log, tx, WalOp::PageWrite, page_write_payload(page_id, page_image(page_id, 1)));
}
// A record with any op byte and a correct CRC.
void raw_record(Bytes& log, uint64_t tx, uint8_t op, ByteView payload) {
  // Encodes as Begin, then overwrites the op byte at offset 12. That byte lies inside the CRC
  // range, so the CRC is recomputed over bytes 0–19 and everything from 24 on, skipping the CRC
  // field itself.
  const size_t start = log.size();
  encode_wal_record(log, tx, WalOp::Begin, payload);
  log[start + 12] = op;
  const ByteView record(log.data() + start, log.size() - start);
  store_le<uint32_t>(&log[start + 20],
                     Crc32().update(record.first(20)).update(record.subspan(24)).value());
}

// Takes each group's first record, so every group passed in must be non-empty.
std::vector<uint64_t> tx_ids(const std::vector<std::vector<WalRecord>>& transactions) {
  std::vector<uint64_t> ids;
  for (const auto& records : transactions) ids.push_back(records.front().tx_id);
  return ids;
}

// fs is declared before wal, so it is built first and open(fs) in the initializer sees a live file
// system.
class WalTest : public ::testing::Test {
 protected:
  WalTest() : wal(open(fs)) {}

  static Wal open(FileSystem& fs) {
    auto file = open_wal(fs, kLog);
    auto lock = lock_wal(fs, kLog);
    EXPECT_TRUE(file.ok() && lock.ok());
    return Wal(kLog, std::move(file).value(), std::move(lock).value());
  }

  // Replaces the log's bytes under the already open Wal and reads them back, letting one test
  // parse many logs.
  std::vector<WalRecord> records_of(const Bytes& log) {
    fs.set_contents(kLog, log);
    auto records = wal.read_records();
    EXPECT_TRUE(records.ok());
    return std::move(records).value();
  }

  FaultFileSystem fs;
  Wal wal;
};

// The log name appends "-wal" to the database path, and the lock name appends ".lock" to the log
// path.
TEST(WalPathTest, LogAndLockFileNames) {
  EXPECT_EQ(wal_path("mynotes.qv"), "mynotes.qv-wal");
  EXPECT_EQ(wal_lock_path("mynotes.qv-wal"), "mynotes.qv-wal.lock");
}

TEST(WalOpenTest, FailuresCarryTheirTextAndCategory) {
  FaultFileSystem fs;
  // Makes the next open of a path containing "-wal" fail with EACCES; the error keeps both the OS
  // text and code 13.
  fs.fail_next(FaultOp::Open, "-wal", 1, EACCES);
  const auto file = open_wal(fs, kLog);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().message(),
            "I/O error: failed to open WAL db.qv-wal: Permission denied (os error 13)");
  EXPECT_EQ(file.error().io_error().os_code, EACCES);

  // The lock is exclusive: a second attempt while it is held fails with EAGAIN (11), and releasing
  // the first one makes locking succeed again.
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

// With the real POSIX file system the lock still excludes a second holder in the same process,
// while the log file itself opens freely.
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
  // The leading 0xee byte shows encode_wal_record appends rather than overwrites.
  Bytes log = {0xee};  // records append after whatever the buffer holds
  encode_wal_record(log, 0x0102030405060708, WalOp::Commit, {});
  ASSERT_EQ(log.size(), 1u + 24u);
  const uint8_t* record = log.data() + 1;
  EXPECT_EQ(as_text(ByteView(record, 4)), "QVWL");
  EXPECT_EQ(load_le<uint64_t>(record + 4), 0x0102030405060708u);
  // Commit's op byte is 3; bytes 13–15 are reserved zeros and the length field is 0 for an empty
  // payload.
  EXPECT_EQ(record[12], 3);
  EXPECT_EQ(Bytes(record + 13, record + 16), Bytes(3, 0));
  EXPECT_EQ(load_le<uint32_t>(record + 16), 0u);
  EXPECT_EQ(load_le<uint32_t>(record + 20), crc32_of(ByteView(record, 20)));

  Bytes with_payload;
  const Bytes payload = page_write_payload(9, page_image(9, 2));
  encode_wal_record(with_payload, 4, WalOp::PageWrite, payload);
  // 24 header bytes plus the 8200-byte payload.
  ASSERT_EQ(with_payload.size(), 8224u);
  EXPECT_EQ(load_le<uint32_t>(&with_payload[16]), 8200u);
  // The CRC chains the first 20 header bytes with the payload.
  EXPECT_EQ(load_le<uint32_t>(&with_payload[20]),
            Crc32().update(ByteView(with_payload).first(20)).update(payload).value());
}

// begin numbers txs from 1 and only queues a 24-byte Begin record each (2 × 24 = 48), with no
// write and an empty file.
TEST_F(WalTest, BeginsCollectInMemoryOnly) {
  EXPECT_EQ(wal.begin(), 1u);
  EXPECT_EQ(wal.begin(), 2u);
  EXPECT_EQ(wal.active_txs(), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(wal.pending().size(), 48u);
  EXPECT_EQ(*wal.file_length(), 0u);
  EXPECT_EQ(fs.calls(FaultOp::Write), 0);
}

// Commit writes the queued records plus its own Commit record as one append, syncs once, then
// forgets the tx.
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

  // After commit the tx is no longer active, so both a second commit and an abort fail with
  // WalUnknownTx carrying the tx id.
  for (const auto& again : {wal.commit(tx), wal.abort(tx)}) {
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().kind(), ErrorKind::WalUnknownTx);
    EXPECT_EQ(again.error().first(), tx);
  }
  EXPECT_EQ(fs.contents(kLog), expected);  // an unknown tx changes nothing
  EXPECT_TRUE(wal.pending().empty());
}

// Each batch lands after the previous one: Begin/Commit of tx 1, then Begin/Abort of tx 2.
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

// With a known tx a 100-byte image fails the size check; with an unknown tx the same image reports
// the tx, so the tx is checked first. Neither failure touches pending.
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

// Begin and Commit come back with page_id 0 and an empty image; PageWrite splits its payload into
// id and image.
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
  // How many records read_records should return after the damage.
  size_t records_kept;
};

TEST_F(WalTest, ParsingStopsSilentlyAtTheFirstBadRecord) {
  Bytes good;
  begin(good, 1);
  page_write(good, 1, 3);
  commit(good, 1);
  // The PageWrite follows tx 1's 24-byte Begin.
  const size_t page_write_at = 24;
  // Fewer than 24 trailing bytes cannot form a header, and 24 zero bytes fail the magic, so both
  // leave the three good records.
  const ParseCase cases[] = {
      {"nothing wrong", [](Bytes&) {}, 3},
      {"empty log", [](Bytes& log) { log.clear(); }, 0},
      {"last record cut by one byte", [](Bytes& log) { log.pop_back(); }, 2},
      {"23 stray bytes", [](Bytes& log) { log.insert(log.end(), 23, 0xab); }, 3},
      {"24 stray zero bytes", [](Bytes& log) { log.insert(log.end(), 24, 0); }, 3},
      {"op 0", [](Bytes& log) { raw_record(log, 1, 0, {}); }, 3},
      {"op 5 before intact records",
       [](Bytes& log) {
         // The bad op stops parsing, so the intact tx 3 behind it is dropped too.
         raw_record(log, 2, 5, {});
         begin(log, 3);
         commit(log, 3);
       },
       3},
      {"payload longer than the file",
       [](Bytes& log) {
         begin(log, 2);
         // Sets the length field (offset 16 of the last 24-byte record) to 1000, past the end of
         // the file.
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
  // Each case damages a fresh copy of the good log.
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Bytes log = good;
    test.damage(log);
    EXPECT_EQ(records_of(log).size(), test.records_kept);
  }
}

// Bytes 13–15 are CRC-covered but not validated: a record with 0xff there and a matching CRC still
// parses.
TEST_F(WalTest, ReservedHeaderBytesAreNotExamined) {
  Bytes log;
  raw_record(log, 1, 1, {});
  // With an empty payload the CRC covers only the first 20 bytes.
  log[13] = 0xff;  // inside the CRC, so fix it after the change
  store_le<uint32_t>(&log[20], crc32_of(ByteView(log).first(20)));
  EXPECT_EQ(records_of(log).size(), 1u);
}

// Reading does not check the image length: a 10-byte image is returned as it is.
TEST_F(WalTest, PageWriteImageKeepsWhateverLengthItHas) {
  Bytes log;
  raw_record(log, 1, 2, page_write_payload(77, Bytes(10, 4)));
  const auto records = records_of(log);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].page_id, 77u);
  EXPECT_EQ(records[0].image, Bytes(10, 4));
}

// A failed read is an Io error, unlike bad bytes, which end parsing silently.
TEST_F(WalTest, ReadFailureIsAnError) {
  Bytes log;
  begin(log, 1);
  fs.set_contents(kLog, log);
  fs.fail_next(FaultOp::Read, kLog);
  const auto records = wal.read_records();
  ASSERT_FALSE(records.ok());
  EXPECT_EQ(records.error().kind(), ErrorKind::Io);
}

// Each I/O call moves at most 100 bytes, so the reader must loop until the whole 8272-byte log is
// in.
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
  // Tx ids expected as committed, in ascending order.
  std::vector<uint64_t> committed;
};

TEST_F(WalTest, GroupingKeepsCommittedTransactionsAscending) {
  // Across these cases, the later of a tx's Commit and Abort decides: commit-then-abort is not
  // committed, abort-then-commit is. No Begin is needed, and ids come back sorted whatever the
  // file order.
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

// Interleaved records are split by tx and keep file order inside each group; tx 1 sorts first
// although it committed last.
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
  // Installs the fault just before the commit whose append it should break.
  std::function<void(FaultFileSystem&)> arrange;
};

TEST_F(WalTest, FailedAppendKeepsPendingAndCutsTheLogBack) {
  const AppendFailure failures[] = {
      {"fsync fails", [](FaultFileSystem& fs) { fs.fail_next(FaultOp::Sync, kLog); }},
      {"write fails half way",
       [](FaultFileSystem& fs) {
         // Each write call moves at most 4096 bytes and the second call fails, so the append
         // leaves a partial batch that must be cut off.
         fs.set_max_io_bytes(4096, kLog);
         fs.fail_after(FaultOp::Write, 1, kLog);  // the first 4096 bytes go out
       }},
      {"write reports zero bytes", [](FaultFileSystem& fs) { fs.write_zero_next(kLog); }},
      {"length cannot be read", [](FaultFileSystem& fs) { fs.fail_next(FaultOp::Length, kLog); }},
  };
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.name);
    FaultFileSystem fs;
    // A fresh file system and Wal per case keep faults and state from leaking between cases.
    Wal wal = open(fs);
    // An earlier committed batch makes the cut back stop at its end rather than emptying the file.
    const uint64_t done = wal.begin();
    ASSERT_TRUE(wal.commit(done).ok());
    const Bytes before = fs.contents(kLog);

    const uint64_t tx = wal.begin();
    ASSERT_TRUE(wal.log_page_write(tx, 1, page_image(1, 1)).ok());
    ASSERT_TRUE(wal.log_page_write(tx, 2, page_image(2, 2)).ok());
    Bytes expected_pending = wal.pending();
    commit(expected_pending, tx);
    failure.arrange(fs);
    const auto failed = wal.commit(tx);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
    // The log is back to its length before the append, with no torn bytes.
    EXPECT_EQ(fs.contents(kLog), before);
    // Pending still holds the batch including the new Commit record.
    EXPECT_EQ(wal.pending(), expected_pending);
    EXPECT_EQ(wal.active_txs(), std::vector<uint64_t>{tx});
    fs.set_max_io_bytes(0);

    // The next append carries the kept records; the failed commit's abort
    // then makes the transaction not committed, and the log parses whole.
    ASSERT_TRUE(wal.abort(tx).ok());
    const uint64_t next = wal.begin();
    ASSERT_TRUE(wal.commit(next).ok());
    const auto records = wal.read_records();
    ASSERT_TRUE(records.ok());
    // done's Begin and Commit, the failed tx's Begin, two PageWrites, Commit and Abort, then
    // next's Begin and Commit.
    EXPECT_EQ(records->size(), 2u + 5u + 2u);
    EXPECT_EQ(tx_ids(*wal.committed_transactions()), (std::vector<uint64_t>{done, next}));
  }
}

// The write moves 10 bytes, then fails; the truncation that should remove them fails with EROFS.
TEST_F(WalTest, CutBackIsBestEffort) {
  const uint64_t tx = wal.begin();
  fs.set_max_io_bytes(10, kLog);
  fs.fail_after(FaultOp::Write, 1, kLog);
  fs.fail_next(FaultOp::SetLength, kLog, 1, EROFS);
  const auto failed = wal.commit(tx);
  ASSERT_FALSE(failed.ok());
  // The append's EIO is returned, not the cut's error, and the 10 torn bytes stay in the file.
  EXPECT_EQ(failed.error().io_error().os_code, EIO);  // the append's error, not the cut's
  EXPECT_EQ(fs.contents(kLog).size(), 10u);
}

TEST_F(WalTest, ClearEmptiesTheFileThenForgetsPendingAndActive) {
  const uint64_t committed = wal.begin();
  ASSERT_TRUE(wal.commit(committed).ok());
  const uint64_t open_tx = wal.begin();

  // A failed sync makes clear fail and keeps the open tx and its queued Begin.
  fs.fail_next(FaultOp::Sync, kLog);
  ASSERT_FALSE(wal.clear().ok());
  EXPECT_EQ(wal.active_txs(), std::vector<uint64_t>{open_tx});
  EXPECT_FALSE(wal.pending().empty());

  const int syncs = fs.calls(FaultOp::Sync, kLog);
  // A successful clear empties the file with one sync, then drops pending and active txs.
  ASSERT_TRUE(wal.clear().ok());
  EXPECT_TRUE(fs.contents(kLog).empty());
  EXPECT_EQ(fs.calls(FaultOp::Sync, kLog), syncs + 1);
  EXPECT_TRUE(wal.pending().empty());
  EXPECT_TRUE(wal.active_txs().empty());
  EXPECT_EQ(wal.begin(), 3u);  // tx ids keep counting within one open
}

TEST_F(WalTest, ReplayAcceptsATornTail) {
  Bytes log;
  begin(log, 1);
  page_write(log, 1, 1);
  commit(log, 1);
  Bytes torn;
  begin(torn, 2);
  page_write(torn, 2, 2);
  commit(torn, 2);
  // Keeps tx 2's Begin and 5000 bytes of its 8224-byte PageWrite, so the damage is at the very
  // end.
  log.insert(log.end(), torn.begin(), torn.begin() + 24 + 5000);  // cut inside the PageWrite
  fs.set_contents(kLog, log);
  const auto replay = wal.transactions_to_replay();
  ASSERT_TRUE(replay.ok()) << replay.error().message();
  // The torn tail is accepted; only tx 1 is replayed.
  EXPECT_EQ(tx_ids(*replay), std::vector<uint64_t>{1});
}

TEST_F(WalTest, ReplayRefusesALogDamagedBeforeACompleteTransaction) {
  Bytes log;
  begin(log, 1);
  commit(log, 1);
  const size_t damaged_at = log.size();
  begin(log, 2);
  page_write(log, 2, 2);
  commit(log, 2);
  begin(log, 3);
  commit(log, 3);
  // Offset 100 into tx 2's PageWrite falls in its image, breaking the CRC while tx 3 stays valid
  // behind it.
  log[damaged_at + 24 + 100] ^= 1;  // inside tx 2's PageWrite; tx 3 stays whole behind it
  fs.set_contents(kLog, log);
  EXPECT_EQ(records_of(log).size(), 3u);  // the plain read still stops silently
  const auto replay = wal.transactions_to_replay();
  ASSERT_FALSE(replay.ok());
  // The reported offset is the start of the first bad record, the PageWrite after tx 2's 24-byte
  // Begin.
  EXPECT_EQ(replay.error().message(),
            "I/O error: write-ahead log db.qv-wal is damaged at byte " +
                std::to_string(damaged_at + 24) + " and holds records after the damage");
  EXPECT_EQ(replay.error().io_error().category, IoCategory::InvalidData);
}

TEST_F(WalTest, AHoleInsideTheLastBatchIsATornTail) {
  // A crash during the last append may keep the batch's Commit and lose a
  // page before it: that batch was never acknowledged.
  Bytes log;
  begin(log, 1);
  commit(log, 1);
  begin(log, 2);
  const size_t hole = log.size();
  page_write(log, 2, 2);
  page_write(log, 2, 3);
  commit(log, 2);
  // Zeroes the first 4096 bytes of tx 2's first PageWrite, destroying its header while the second
  // PageWrite and the Commit remain valid behind it.
  std::fill(log.begin() + static_cast<ptrdiff_t>(hole),
            log.begin() + static_cast<ptrdiff_t>(hole + 4096), 0);
  fs.set_contents(kLog, log);
  const auto replay = wal.transactions_to_replay();
  ASSERT_TRUE(replay.ok()) << replay.error().message();
  ASSERT_EQ(replay->size(), 1u);
  EXPECT_EQ((*replay)[0].front().tx_id, 1u);
}

TEST(WalScanTest, ACommittedTransactionIsFoundAtAnyByteOffset) {
  Bytes batch;
  begin(batch, 7);
  commit(batch, 7);
  for (size_t shift : {0, 1, 3, 23, 24, 1000}) {
    SCOPED_TRACE(shift);
    // Shifts 1, 3, 23 and 1000 put the batch off any multiple of 24, so the search must try every
    // byte offset.
    Bytes log(shift, 0x51);  // 'Q' bytes, to tease the magic search
    log.insert(log.end(), batch.begin(), batch.end());
    EXPECT_TRUE(holds_committed_transaction(log, 0));
    // Starting one byte past the batch's start misses its Begin; a Commit on its own does not
    // count.
    EXPECT_FALSE(holds_committed_transaction(log, shift + 1));
    // With an empty payload the batch's last byte is the top byte of the Commit's CRC field.
    log.back() ^= 1;  // the Commit's CRC no longer matches
    EXPECT_FALSE(holds_committed_transaction(log, 0));
  }
  Bytes aborted;
  begin(aborted, 8);
  abort(aborted, 8);
  EXPECT_FALSE(holds_committed_transaction(aborted, 0));
  Bytes commit_alone;
  commit(commit_alone, 9);
  EXPECT_FALSE(holds_committed_transaction(commit_alone, 0));
  EXPECT_FALSE(holds_committed_transaction(Bytes{}, 0));
  // A start offset past the end finds nothing.
  EXPECT_FALSE(holds_committed_transaction(batch, 100));
}

}  // namespace
}  // namespace qv
