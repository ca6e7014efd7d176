/*
 * Drives transactions, checkpoints and recoveries against an in-memory fault file system, then
 * checks the log's records, the page file's pages and the number of file calls each step made.
 * Each fixture test gets a fresh file system and a PageStore over empty files. A test can fail the
 * next call of one operation on one path, or crash the file system, and reopen a store over what
 * is left to model the next open. Hand-made log images, built with the engine's own record
 * encoder, let a test set up committed, aborted, torn or damaged logs directly. Tests named
 * InvariantN check the invariants numbered in transaction.h.
 */
#include "core/storage/transaction.h"

#include <gtest/gtest.h>

#include "core/io/testing/fault_file_system.h"

namespace qv {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;
using testing::FaultFileSystem;
using testing::FaultOp;

// Fault injections and call counts are keyed by these paths, and the error messages checked below
// quote the log's name.
constexpr const char* kPages = "db.qv";
constexpr const char* kLog = "db.qv-wal";

// Every body byte is `fill`, so comparing a whole body tells which write of a page reached the
// page file.
Page data_page(uint64_t page_id, uint8_t fill) {
  Page page = Page::make(page_id, PageType::Data);
  page.body.assign(BODY_SIZE, fill);
  return page;
}

// Failures are only recorded here, not fatal. The store is heap-held so that a test can destroy it
// and open a new one over the same files, as a reopen after a crash does.
std::unique_ptr<PageStore> open_store(FaultFileSystem& fs) {
  auto pager = Pager::open(fs, kPages);
  auto file = open_wal(fs, kLog);
  auto lock = lock_wal(fs, kLog);
  EXPECT_TRUE(pager.ok() && file.ok() && lock.ok());
  return std::make_unique<PageStore>(std::move(pager).value(),
                                     Wal(kLog, std::move(file).value(), std::move(lock).value()));
}

// Keeps only the op of each record the parse reaches before the first bad one, so a test can check
// the order of records without comparing page images.
std::vector<WalOp> logged_ops(PageStore& store) {
  const auto records = store.wal.read_records();
  EXPECT_TRUE(records.ok());
  std::vector<WalOp> ops;
  for (const WalRecord& record : *records) ops.push_back(record.op);
  return ops;
}

// A hand-made log: transaction `tx_id` writes `pages` and ends with `end`.
void append_batch(Bytes& log, uint64_t tx_id, const std::vector<Page>& pages, WalOp end) {
  // Encodes as Wal::log_page_write does: an 8-byte little-endian page id, then the encoded page.
  // encode_wal_record computes each CRC, so the image parses as intact unless a test damages it.
  encode_wal_record(log, tx_id, WalOp::Begin, {});
  for (const Page& page : pages) {
    Bytes payload;
    payload.reserve(8 + PAGE_SIZE);
    append_le<uint64_t>(payload, page.page_id);
    append_bytes(payload, page.encode());
    encode_wal_record(log, tx_id, WalOp::PageWrite, payload);
  }
  encode_wal_record(log, tx_id, end, {});
}

class TransactionTest : public ::testing::Test {
 protected:
  // Members are initialized in declaration order, and fs is declared first, so open_store gets a
  // constructed file system.
  TransactionTest() : store(open_store(fs)) {}

  Transaction begin() {
    auto tx = begin_transaction(*store);
    EXPECT_TRUE(tx.ok()) << tx.error().message();
    return std::move(tx).value();
  }

  // The pages are taken by value so each one can be moved into write_page.
  void commit_pages(std::vector<Page> pages) {
    Transaction tx = begin();
    for (Page& page : pages) ASSERT_TRUE(tx.write_page(std::move(page)).ok());
    ASSERT_TRUE(tx.commit().ok());
  }

  // The page as the page file holds it, or its error.
  Result<Page> on_disk(uint64_t page_id) { return store->pager.read_page(page_id); }

  // Declared before store, so store is destroyed first and never outlives the file system its
  // files came from.
  FaultFileSystem fs;
  std::unique_ptr<PageStore> store;
};

// Truncates to whole seconds: 1500 ms gives 1000 and 2999 ms gives 2000. Any time before the
// epoch, 1 ms or 1500 ms early, gives 0.
TEST(ClockTest, WholeSecondsTimesAThousandAndZeroBeforeTheEpoch) {
  const system_clock::time_point epoch{};
  EXPECT_EQ(millis_from_clock(epoch), 0);
  EXPECT_EQ(millis_from_clock(epoch + milliseconds(1500)), 1000);
  EXPECT_EQ(millis_from_clock(epoch + milliseconds(2999)), 2000);
  EXPECT_EQ(millis_from_clock(epoch - milliseconds(1)), 0);
  EXPECT_EQ(millis_from_clock(epoch - milliseconds(1500)), 0);
  const int64_t now = now_millis();
  EXPECT_GT(now, 0);
  EXPECT_EQ(now % 1000, 0);
}

// The page file is given 0xaa directly. A committed write of 0xbb stays only in the log until the
// checkpoint replays it and empties the log.
TEST_F(TransactionTest, Invariant1_CommitLeavesThePageFileToTheCheckpoint) {
  ASSERT_TRUE(store->pager.write_page(data_page(1, 0xaa)).ok());
  commit_pages({data_page(1, 0xbb)});
  EXPECT_EQ(on_disk(1)->body, Bytes(BODY_SIZE, 0xaa));
  {
    // Another transaction before the checkpoint reads the page file's content.
    Transaction reader = begin();
    EXPECT_EQ(reader.read_page(1)->body, Bytes(BODY_SIZE, 0xaa));
  }
  ASSERT_TRUE(checkpoint(*store).ok());
  EXPECT_EQ(on_disk(1)->body, Bytes(BODY_SIZE, 0xbb));
  EXPECT_EQ(*store->wal.file_length(), 0u);
}

// Two writes of page 2 take write sequence numbers 1 and 2; the overlay answers with the second.
TEST_F(TransactionTest, OverlayReadsTheTransactionsOwnLatestWrite) {
  Transaction tx = begin();
  ASSERT_TRUE(tx.write_page(data_page(2, 1)).ok());
  ASSERT_TRUE(tx.write_page(data_page(2, 2)).ok());
  const auto read = tx.read_page(2);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->body, Bytes(BODY_SIZE, 2));
  EXPECT_EQ(read->write_seq, 2u);
  const auto missing = tx.read_page(3);  // not written anywhere: the page file's answer
  ASSERT_FALSE(missing.ok());
  // The page file holds nothing, so the pager cannot fill a whole page and its error comes back
  // unchanged.
  EXPECT_EQ(missing.error().message(), "I/O error: failed to fill whole buffer");
  ASSERT_TRUE(tx.commit().ok());

  EXPECT_EQ(logged_ops(*store),
            (std::vector<WalOp>{WalOp::Begin, WalOp::PageWrite, WalOp::PageWrite, WalOp::Commit}));
  ASSERT_TRUE(checkpoint(*store).ok());
  EXPECT_EQ(on_disk(2)->body, Bytes(BODY_SIZE, 2));
  // Both images are replayed in log order, so the page file ends with the later one, sequence 2.
  EXPECT_EQ(on_disk(2)->write_seq, 2u);
}

// Invariant2 checks that the writes leave the log at length 0. The release then appends all four
// records with one write and one fsync. Replaying a log that holds only an aborted batch writes
// and syncs nothing in the page file.
TEST_F(TransactionTest, Invariant2_EachTransactionIsOneAppendAndOneSync) {
  const int syncs = fs.calls(FaultOp::Sync, kLog);
  {
    Transaction tx = begin();
    ASSERT_TRUE(tx.write_page(data_page(1, 1)).ok());
    ASSERT_TRUE(tx.write_page(data_page(2, 1)).ok());
    EXPECT_EQ(*store->wal.file_length(), 0u);  // nothing written before the end
  }                                            // released without a commit
  EXPECT_EQ(logged_ops(*store),
            (std::vector<WalOp>{WalOp::Begin, WalOp::PageWrite, WalOp::PageWrite, WalOp::Abort}));
  EXPECT_EQ(fs.calls(FaultOp::Sync, kLog), syncs + 1);
  EXPECT_EQ(fs.calls(FaultOp::Write, kLog), 1);

  ASSERT_TRUE(checkpoint(*store).ok());
  EXPECT_EQ(*store->pager.file_length(), 0u);  // the aborted pages never arrive
  EXPECT_EQ(fs.calls(FaultOp::Sync, kPages), 0);
  EXPECT_EQ(*store->wal.file_length(), 0u);

  {
    Transaction reader = begin();
    (void)reader.read_page(0);
  }
  // Begin and Abort carry no payload, so each is one 24-byte header: 4 magic bytes, 8 of tx id,
  // the op, 3 padding bytes, 4 of length and 4 of CRC, giving 2 × 24 = 48.
  EXPECT_EQ(*store->wal.file_length(), 48u);  // a read-only transaction: Begin and Abort
}

// Once commit succeeds the transaction is inactive, so its destructor appends nothing more.
TEST_F(TransactionTest, SuccessfulCommitAppendsNoAbortOnRelease) {
  {
    Transaction tx = begin();
    ASSERT_TRUE(tx.commit().ok());
    EXPECT_FALSE(tx.active());
  }
  EXPECT_EQ(logged_ops(*store), (std::vector<WalOp>{WalOp::Begin, WalOp::Commit}));
}

// The move leaves `first` inactive, so only `second`'s destructor aborts, giving exactly one
// Abort.
TEST_F(TransactionTest, MovedTransactionIsAbortedOnce) {
  {
    Transaction first = begin();
    Transaction second = std::move(first);
    EXPECT_FALSE(first.active());  // NOLINT: the moved-from state is the point
    EXPECT_TRUE(second.active());
  }
  EXPECT_EQ(logged_ops(*store), (std::vector<WalOp>{WalOp::Begin, WalOp::Abort}));
}

// Pages 1 and 2 take numbers 1 and 2, and page 3 takes 3. After the commit the log no longer knows
// the tx id, so the late write fails, yet it has already taken 4, leaving the counter at 5. A
// reopened store starts again at 1.
TEST_F(TransactionTest, Invariant6_WriteSequenceNumbersCountAcrossTransactionsFromOneAtOpen) {
  commit_pages({data_page(1, 1), data_page(2, 1)});
  {
    Transaction tx = begin();
    ASSERT_TRUE(tx.write_page(data_page(3, 1)).ok());
    EXPECT_EQ(tx.read_page(3)->write_seq, 3u);
    ASSERT_TRUE(tx.commit().ok());
    // A write that fails to log still uses up its number.
    const auto late = tx.write_page(data_page(4, 1));
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().kind(), ErrorKind::WalUnknownTx);
    EXPECT_EQ(store->next_write_seq, 5u);
  }
  ASSERT_TRUE(checkpoint(*store).ok());
  EXPECT_EQ(on_disk(1)->write_seq, 1u);
  EXPECT_EQ(on_disk(2)->write_seq, 2u);

  store.reset();
  store = open_store(fs);
  commit_pages({data_page(9, 1)});
  ASSERT_TRUE(checkpoint(*store).ok());
  EXPECT_EQ(on_disk(9)->write_seq, 1u);
}

// Failing the log's fsync fails the commit. The append is cut back, and the abort that follows
// writes Begin, PageWrite and Abort without the Commit.
TEST_F(TransactionTest, Invariant3_FailedCommitIsAbortedAndLaterBatchesStayReadable) {
  {
    Transaction tx = begin();
    ASSERT_TRUE(tx.write_page(data_page(1, 0x11)).ok());
    fs.fail_next(FaultOp::Sync, kLog);
    const auto committed = tx.commit();
    ASSERT_FALSE(committed.ok());
    EXPECT_EQ(committed.error().message(), "I/O error: Input/output error (os error 5)");
    EXPECT_FALSE(tx.active());
  }
  // The abort wrote the batch without the Commit that failed: a Commit sent
  // again could outlive its Abort in a power loss.
  EXPECT_EQ(logged_ops(*store), (std::vector<WalOp>{WalOp::Begin, WalOp::PageWrite, WalOp::Abort}));
  EXPECT_TRUE(store->wal.committed_transactions()->empty());

  commit_pages({data_page(2, 0x22)});
  const auto committed = store->wal.committed_transactions();
  ASSERT_EQ(committed->size(), 1u);
  // The failed transaction took id 1, and the next begin takes 2: ids are not handed out again.
  EXPECT_EQ(committed->front().front().tx_id, 2u);
  ASSERT_TRUE(checkpoint(*store).ok());
  EXPECT_FALSE(on_disk(1).ok());
  EXPECT_EQ(on_disk(2)->body, Bytes(BODY_SIZE, 0x22));
}

// Covers four cases: a failing write or a failing fsync, each for a read-only transaction and for
// one that wrote a page. The destructor ignores the abort's error. The cut leaves the log empty,
// and because only one transaction was active, pending and the active list are emptied too, so the
// next batch holds three records of its own.
TEST(TransactionAbortTest, FailedAbortOnReleaseIsIgnoredAndLeavesNothingForTheNextBatch) {
  // A read, and a transaction that wrote a page; the abort's write or its
  // fsync fails. An aborted transaction is never replayed: nothing of it
  // goes out with the next batch, which is the next transaction's alone.
  for (const FaultOp failing : {FaultOp::Write, FaultOp::Sync}) {
    for (const bool wrote : {false, true}) {
      SCOPED_TRACE(std::string(failing == FaultOp::Write ? "write" : "fsync") +
                   (wrote ? " fails, a page written" : " fails, a read"));
      FaultFileSystem fs;
      auto store = open_store(fs);
      {
        auto tx = begin_transaction(*store);
        ASSERT_TRUE(tx.ok());
        if (wrote) {
          ASSERT_TRUE(tx->write_page(data_page(3, 3)).ok());
        }
        fs.fail_next(failing, kLog);
      }
      EXPECT_EQ(*store->wal.file_length(), 0u);
      EXPECT_TRUE(store->wal.pending().empty());
      EXPECT_TRUE(store->wal.active_txs().empty());
      {
        auto tx = begin_transaction(*store);
        ASSERT_TRUE(tx.ok());
        ASSERT_TRUE(tx->write_page(data_page(4, 4)).ok());
        ASSERT_TRUE(tx->commit().ok());
      }
      EXPECT_EQ(logged_ops(*store),
                (std::vector<WalOp>{WalOp::Begin, WalOp::PageWrite, WalOp::Commit}));
    }
  }
}

// A log of exactly 4194304 bytes is left alone, and one byte more triggers a checkpoint. The zero
// tail holds no magic, so the parse treats it as a torn end rather than as damage.
TEST_F(TransactionTest, CheckpointThresholdIsStrictlyMoreThan4MiB) {
  for (const uint64_t length : {WAL_CHECKPOINT_THRESHOLD, WAL_CHECKPOINT_THRESHOLD + 1}) {
    SCOPED_TRACE(length);
    FaultFileSystem fs;
    Bytes log;
    append_batch(log, 7, {data_page(3, 0x33)}, WalOp::Commit);
    log.resize(length, 0);  // a zero tail, as a torn append would leave
    fs.set_contents(kLog, log);
    auto store = open_store(fs);
    {
      auto tx = begin_transaction(*store);
      ASSERT_TRUE(tx.ok()) << tx.error().message();
    }
    const bool checkpointed = length > WAL_CHECKPOINT_THRESHOLD;
    EXPECT_EQ(store->pager.read_page(3).ok(), checkpointed);
    // Checkpointed, the log is emptied and the released transaction's Begin and Abort make 48
    // bytes. Otherwise those 48 bytes land behind the zero tail.
    EXPECT_EQ(*store->wal.file_length(), checkpointed ? 48u : length + 48u);
  }
}

// The checkpoint fails at the page file's fsync. The begin fails with it, the log keeps every
// byte, and no Begin is pending and no transaction active.
TEST_F(TransactionTest, BeginWhoseCheckpointFailsLeavesNothingBehind) {
  Bytes log;
  append_batch(log, 7, {data_page(3, 0x33)}, WalOp::Commit);
  log.resize(WAL_CHECKPOINT_THRESHOLD + 1, 0);
  fs.set_contents(kLog, log);
  fs.fail_next(FaultOp::Sync, kPages);
  const auto tx = begin_transaction(*store);
  ASSERT_FALSE(tx.ok());
  EXPECT_EQ(tx.error().kind(), ErrorKind::Io);
  EXPECT_EQ(fs.contents(kLog), log);
  EXPECT_TRUE(store->wal.pending().empty());
  EXPECT_TRUE(store->wal.active_txs().empty());

  // A failing length query of the log, made before any Begin, also refuses the begin without
  // leaving a Begin behind.
  fs.fail_next(FaultOp::Length, kLog);
  EXPECT_FALSE(begin_transaction(*store).ok());
  EXPECT_TRUE(store->wal.pending().empty());
}

// An empty log replays nothing, so the page file is neither written nor synced, yet the time is
// still set in whole seconds.
TEST_F(TransactionTest, CheckpointOfAnEmptyLogWritesNothingAndSetsTheTime) {
  ASSERT_EQ(store->last_checkpoint, 0);
  ASSERT_TRUE(checkpoint(*store).ok());
  EXPECT_GT(store->last_checkpoint, 0);
  EXPECT_EQ(store->last_checkpoint % 1000, 0);
  EXPECT_EQ(*store->wal.file_length(), 0u);
  EXPECT_EQ(fs.calls(FaultOp::Write, kPages), 0);
  EXPECT_EQ(fs.calls(FaultOp::Sync, kPages), 0);
}

// The log holds tx 5's batch before tx 2's, but replay goes by ascending tx id, so tx 5's 0x55
// overwrites tx 2's 0x22 on page 1. The checkpoint also drops the open transaction's pending
// Begin.
TEST_F(TransactionTest, CheckpointReplaysAscendingTxIdsAndDiscardsPending) {
  Bytes log;
  append_batch(log, 5, {data_page(1, 0x55)}, WalOp::Commit);
  append_batch(log, 2, {data_page(1, 0x22), data_page(2, 0x22)}, WalOp::Commit);
  fs.set_contents(kLog, log);
  Transaction open_tx = begin();  // its Begin waits in pending
  ASSERT_TRUE(checkpoint(*store).ok());
  EXPECT_EQ(on_disk(1)->body, Bytes(BODY_SIZE, 0x55));  // tx 5 replays after tx 2
  EXPECT_EQ(on_disk(2)->body, Bytes(BODY_SIZE, 0x22));
  EXPECT_TRUE(store->wal.pending().empty());
  EXPECT_TRUE(store->wal.active_txs().empty());
}

TEST_F(TransactionTest, CommittedImageThatDoesNotDecodeFailsTheCheckpointAndKeepsTheLog) {
  Bytes log;
  append_batch(log, 1, {data_page(1, 1)}, WalOp::Commit);
  Bytes bad_payload(8 + PAGE_SIZE, 0);  // page id 0 and an all-zero image
  encode_wal_record(log, 2, WalOp::PageWrite, bad_payload);
  encode_wal_record(log, 2, WalOp::Commit, {});
  fs.set_contents(kLog, log);
  // The all-zero image passes the record's CRC and length checks but fails the page decode. By
  // then tx 1, replayed first, is already in the page file. The log and last_checkpoint stay as
  // they were.
  const auto result = checkpoint(*store);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "invalid magic bytes: got [0, 0, 0, 0]");
  EXPECT_EQ(*store->wal.file_length(), log.size());
  EXPECT_EQ(store->last_checkpoint, 0);
  EXPECT_TRUE(on_disk(1).ok());  // pages before the failure stay written
}

// One failure case: its trace name, plus the operation and path that fail once.
struct CheckpointFailure {
  const char* name;
  FaultOp op;
  const char* path;
};

// Each of the four failing steps fails the checkpoint, leaves the log byte for byte and leaves the
// time unset. Running the checkpoint again over the same log then succeeds. A fresh file system
// per case keeps faults and counts from carrying over.
TEST_F(TransactionTest, Invariant4_FailedCheckpointKeepsTheLogAndCanRunAgain) {
  const CheckpointFailure failures[] = {
      {"page write", FaultOp::Write, kPages},
      {"page file sync", FaultOp::Sync, kPages},
      {"log cut", FaultOp::SetLength, kLog},
      {"log read", FaultOp::Read, kLog},
  };
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.name);
    FaultFileSystem fs;
    auto store = open_store(fs);
    {
      auto tx = begin_transaction(*store);
      ASSERT_TRUE(tx->write_page(data_page(4, 0x44)).ok());
      ASSERT_TRUE(tx->commit().ok());
    }
    const Bytes log = fs.contents(kLog);
    fs.fail_next(failure.op, failure.path);
    EXPECT_FALSE(checkpoint(*store).ok());
    EXPECT_EQ(fs.contents(kLog), log);
    EXPECT_EQ(store->last_checkpoint, 0);
    ASSERT_TRUE(checkpoint(*store).ok());
    EXPECT_EQ(store->pager.read_page(4)->body, Bytes(BODY_SIZE, 0x44));
    EXPECT_TRUE(fs.contents(kLog).empty());
  }
}

// A page the page file refuses: one past what the file system holds (the
// in-memory one takes 1 GiB, as ext4 takes 16 TiB), or a write failing for
// any other reason. The checkpoint and the recovery name the page, keep the
// cause's code, and leave the log as it is, so that nothing is lost and a
// later try can succeed.
TEST_F(TransactionTest, Invariant4_APageThePageFileRefusesIsNamedAndTheLogKept) {
  struct Case {
    const char* name;
    uint64_t page_id;
    bool forced;  // the fault file system fails the write once
  };
  // Page 200000 lies past what the in-memory file system holds. Page 2 is an ordinary page whose
  // write is made to fail with EFBIG, so both cases expect the same message and code.
  const Case cases[] = {{"a page past what the file system holds", 200000, false},
                        {"a write failing once", 2, true}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    FaultFileSystem fs;
    auto store = open_store(fs);
    {
      auto tx = begin_transaction(*store);
      ASSERT_TRUE(tx->write_page(data_page(1, 0x11)).ok());
      ASSERT_TRUE(tx->write_page(data_page(test.page_id, 0x22)).ok());
      ASSERT_TRUE(tx->commit().ok());
    }
    const Bytes log = fs.contents(kLog);
    const std::string text = "I/O error: write-ahead log db.qv-wal holds page " +
                             std::to_string(test.page_id) +
                             ", which the page file did not take (File too large (os error 27)); "
                             "the log is kept as it is";
    // A checkpoint on the open store runs first, then a recovery on a freshly reopened one. Each
    // must fail the same way and leave the log as it was. The reopened store then replaces the old
    // one.
    for (const bool at_open : {false, true}) {
      SCOPED_TRACE(at_open ? "recovery" : "checkpoint");
      // Lets the first page write (page 1) through and fails the next, page 2's.
      if (test.forced) fs.fail_after(FaultOp::Write, 1, kPages, EFBIG);
      std::unique_ptr<PageStore> reopened;
      if (at_open) {
        store.reset();
        reopened = open_store(fs);
      }
      PageStore& used = at_open ? *reopened : *store;
      // Starts as success and takes recover's error, because recover returns a count rather than
      // void.
      Result<void> replayed = success();
      if (at_open) {
        const auto recovered = recover(used);
        if (!recovered.ok()) replayed = recovered.error();
      } else {
        replayed = checkpoint(used);
      }
      ASSERT_FALSE(replayed.ok());
      EXPECT_EQ(replayed.error().message(), text);
      EXPECT_EQ(replayed.error().io_error().os_code, EFBIG);
      EXPECT_EQ(fs.contents(kLog), log);
      if (at_open) store = std::move(reopened);
    }
    // Only the forced failure was one-off, so only that case can now recover, writing page 2 and
    // emptying the log. The oversized page would be refused again.
    if (test.forced) {
      ASSERT_TRUE(recover(*store).ok());
      EXPECT_EQ(store->pager.read_page(2)->body, Bytes(BODY_SIZE, 0x22));
      EXPECT_TRUE(fs.contents(kLog).empty());
    }
  }
}

// The page file is synced but the log cut fails, and the crash follows. The reopened page file
// already holds page 1, and recovery replays the same committed batch again, counting 1 and
// rewriting the same image.
TEST_F(TransactionTest, Invariant4_PageFileIsSyncedBeforeTheLogIsCut) {
  commit_pages({data_page(1, 1)});
  // A crash right after the page file's sync, before the log is emptied:
  // the replay is harmless and nothing is lost.
  fs.fail_next(FaultOp::SetLength, kLog);
  EXPECT_FALSE(checkpoint(*store).ok());
  fs.crash();
  store = open_store(fs);
  EXPECT_EQ(on_disk(1)->body, Bytes(BODY_SIZE, 1));
  EXPECT_EQ(*recover(*store), 1u);
}

// Recovery counts tx 1 (committed with a page) and tx 3 (committed without pages), for 2. Aborted
// tx 2 is skipped. The page file is synced once, and last_checkpoint keeps its value.
TEST_F(TransactionTest, RecoverCountsCommittedTransactionsAndEmptiesTheLog) {
  Bytes log;
  append_batch(log, 1, {data_page(1, 1)}, WalOp::Commit);
  append_batch(log, 2, {data_page(2, 2)}, WalOp::Abort);
  append_batch(log, 3, {}, WalOp::Commit);
  fs.set_contents(kLog, log);
  store->last_checkpoint = 123000;
  const auto count = recover(*store);
  ASSERT_TRUE(count.ok()) << count.error().message();
  EXPECT_EQ(*count, 2u);
  EXPECT_TRUE(fs.contents(kLog).empty());
  EXPECT_EQ(on_disk(1)->body, Bytes(BODY_SIZE, 1));
  EXPECT_FALSE(on_disk(2).ok());
  EXPECT_EQ(fs.calls(FaultOp::Sync, kPages), 1);
  EXPECT_EQ(store->last_checkpoint, 123000);
}

// With no committed transaction there is nothing to replay, yet the log is still cut to zero.
TEST_F(TransactionTest, RecoverOfOnlyAbortedTransactionsStillEmptiesTheLog) {
  Bytes log;
  append_batch(log, 1, {data_page(1, 1)}, WalOp::Abort);
  fs.set_contents(kLog, log);
  EXPECT_EQ(*recover(*store), 0u);
  EXPECT_TRUE(fs.contents(kLog).empty());
  EXPECT_EQ(fs.calls(FaultOp::Write, kPages), 0);
  EXPECT_EQ(fs.calls(FaultOp::Sync, kPages), 0);
}

// Emptying the log is a length change plus one fsync of the log and no writes. When that fsync
// fails, the recovery fails.
TEST_F(TransactionTest, RecoverOfAnEmptyLogOnlyFlushesItsLength) {
  // An earlier open may have emptied the log and died before the fsync: the
  // length is made durable before anything is appended.
  EXPECT_EQ(*recover(*store), 0u);
  EXPECT_EQ(fs.calls(FaultOp::Write), 0);
  EXPECT_EQ(fs.calls(FaultOp::Sync, kPages), 0);
  EXPECT_EQ(fs.calls(FaultOp::Sync, kLog), 1);

  fs.fail_next(FaultOp::Sync, kLog);
  EXPECT_FALSE(recover(*store).ok());
}

// With one byte missing, tx 2's Commit header claims more than the 23 bytes left, so the parse
// stops there. Nothing holding the magic follows, so it is a torn end: tx 2 has no Commit, only tx
// 1 is replayed, and the log is emptied.
TEST_F(TransactionTest, Invariant5_TornTailIsEmptiedAfterTheReplay) {
  Bytes log;
  append_batch(log, 1, {data_page(1, 1)}, WalOp::Commit);
  Bytes torn;
  append_batch(torn, 2, {data_page(2, 2)}, WalOp::Commit);
  log.insert(log.end(), torn.begin(), torn.end() - 1);  // the last byte never arrived
  fs.set_contents(kLog, log);
  EXPECT_EQ(*recover(*store), 1u);
  EXPECT_TRUE(fs.contents(kLog).empty());
  EXPECT_TRUE(on_disk(1).ok());
  EXPECT_FALSE(on_disk(2).ok());
}

// The parse stops at tx 2's Begin. The search behind it meets intact records, and a Commit
// followed by a record of another transaction proves a flushed batch. The plan fails before any
// page is written, so both calls refuse and the log is kept.
TEST_F(TransactionTest, Invariant5_LogDamagedBeforeIntactRecordsIsNeverEmptied) {
  Bytes log;
  append_batch(log, 1, {data_page(1, 1)}, WalOp::Commit);
  const size_t damaged_at = log.size();
  append_batch(log, 2, {data_page(2, 2)}, WalOp::Commit);
  append_batch(log, 3, {data_page(3, 3)}, WalOp::Commit);
  log[damaged_at + 1] ^= 0x20;  // tx 2's Begin loses its magic
  fs.set_contents(kLog, log);
  const std::string message = "I/O error: write-ahead log db.qv-wal is damaged at byte " +
                              std::to_string(damaged_at) + " and holds records after the damage";
  const auto recovered = recover(*store);
  ASSERT_FALSE(recovered.ok());
  EXPECT_EQ(recovered.error().message(), message);
  const auto checkpointed = checkpoint(*store);
  ASSERT_FALSE(checkpointed.ok());
  EXPECT_EQ(checkpointed.error().message(), message);
  EXPECT_EQ(fs.contents(kLog), log);
  EXPECT_EQ(*store->pager.file_length(), 0u);  // nothing replayed, not even tx 1
}

// The commit's fsync made the batch durable, so it survives the crash and is replayed at the
// reopen.
TEST_F(TransactionTest, CrashAfterCommitIsReplayedAtTheNextOpen) {
  commit_pages({data_page(6, 0x66)});
  fs.crash();
  store = open_store(fs);
  EXPECT_EQ(*recover(*store), 1u);
  EXPECT_EQ(on_disk(6)->body, Bytes(BODY_SIZE, 0x66));
  EXPECT_TRUE(fs.contents(kLog).empty());
}

// The second batch never reached the log, so recovery replays only the first commit.
TEST_F(TransactionTest, CrashBeforeCommitLosesTheTransaction) {
  commit_pages({data_page(1, 1)});
  {
    Transaction tx = begin();
    ASSERT_TRUE(tx.write_page(data_page(1, 2)).ok());
    ASSERT_TRUE(tx.write_page(data_page(2, 2)).ok());
    fs.crash();
  }  // the abort on release meets a dead file and is ignored
  store = open_store(fs);
  EXPECT_EQ(*recover(*store), 1u);
  EXPECT_EQ(on_disk(1)->body, Bytes(BODY_SIZE, 1));
  EXPECT_FALSE(on_disk(2).ok());
}

// The failed fsync and the failed cut leave the batch's bytes unacknowledged. After the crash and
// reopen, only the first transaction counts as committed.
TEST_F(TransactionTest, CrashDuringTheCommitsAppendLosesOnlyThatTransaction) {
  commit_pages({data_page(1, 1)});
  {
    Transaction tx = begin();
    ASSERT_TRUE(tx.write_page(data_page(2, 2)).ok());
    // The batch reaches the file but its fsync never happens.
    fs.fail_next(FaultOp::Sync, kLog, 1, EIO);
    fs.fail_next(FaultOp::SetLength, kLog);  // nor does the cut-back
    EXPECT_FALSE(tx.commit().ok());
    fs.crash();
  }
  store = open_store(fs);
  EXPECT_EQ(*recover(*store), 1u);
  EXPECT_TRUE(on_disk(1).ok());
  EXPECT_FALSE(on_disk(2).ok());
}

// The checkpoint synced the page file and emptied the log, so recovery replays nothing and the
// page is still there.
TEST_F(TransactionTest, CrashAfterCheckpointKeepsThePages) {
  commit_pages({data_page(1, 1)});
  ASSERT_TRUE(checkpoint(*store).ok());
  fs.crash();
  store = open_store(fs);
  EXPECT_EQ(*recover(*store), 0u);
  EXPECT_EQ(on_disk(1)->body, Bytes(BODY_SIZE, 1));
}

// The commit's write gets part of the batch onto the log and then fails, and the cut fails too, so
// the log is broken. Begin and checkpoint both refuse with the same reopen message, and neither
// file changes.
TEST_F(TransactionTest, Invariant3_BrokenLogTakesNoTransactionAndIsNotCheckpointed) {
  commit_pages({data_page(1, 1)});
  {
    Transaction tx = begin();
    ASSERT_TRUE(tx.write_page(data_page(2, 2)).ok());
    fs.set_max_io_bytes(100, kLog);
    fs.fail_after(FaultOp::Write, 1, kLog);
    fs.fail_next(FaultOp::SetLength, kLog);
    EXPECT_FALSE(tx.commit().ok());
    fs.set_max_io_bytes(0);
  }
  const Bytes log = fs.contents(kLog);
  const auto refused = begin_transaction(*store);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("reopen the database"), std::string::npos);
  EXPECT_EQ(checkpoint(*store).error().message(), refused.error().message());
  EXPECT_EQ(fs.contents(kLog), log);
  EXPECT_EQ(*store->pager.file_length(), 0u);

  // The next open replays what was acknowledged and drops the torn tail.
  store.reset();
  store = open_store(fs);
  // Reopening clears the broken state. The torn batch lies at the end with no commit behind it, so
  // recovery replays tx 1 alone, empties the log, and transactions can begin again.
  EXPECT_EQ(*recover(*store), 1u);
  EXPECT_TRUE(on_disk(1).ok());
  EXPECT_FALSE(on_disk(2).ok());
  EXPECT_TRUE(fs.contents(kLog).empty());
  EXPECT_TRUE(begin_transaction(*store).ok());
}

TEST_F(TransactionTest, OpeningTheLogSyncsItsDirectory) {
  // Opening the fixture's log synced its directory, the current one, once. A failing directory
  // sync fails open_wal, its error prefixed with the log's path.
  EXPECT_EQ(fs.calls(FaultOp::SyncDirectory, "."), 1);
  fs.fail_next(FaultOp::SyncDirectory);
  const auto failed = open_wal(fs, "other.qv-wal");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(),
            "I/O error: failed to open WAL other.qv-wal: Input/output error (os error 5)");
}

}  // namespace
}  // namespace qv
