// Transactions, the checkpoint and the recovery.
//
// A transaction is the only way the engine reads and changes pages. It stamps
// every page it writes with the store's next write sequence number, logs the
// page's full image in the write-ahead log and keeps the page in its overlay,
// so that it reads its own writes. Its commit makes the log durable with one
// fsync; a transaction released while still active is aborted. The pages of
// committed transactions reach the page file only through checkpoint() and
// recover().
//
// Invariants (the tests name them by number):
//   1. The page file is written only by checkpoint() and recover(), never by
//      a transaction.
//   2. A transaction's records reach the log file in one append followed by
//      one fsync, at its commit or its abort; nothing of it is written before.
//   3. A failed append leaves no bytes in the log: the log is cut back to its
//      length before the append, so later batches stay readable, and the cut
//      is flushed before the next append. When the cut fails too, the log is
//      broken: no transaction begins and nothing is appended or emptied until
//      the database is reopened. A commit whose append failed is aborted,
//      and its Commit record is never written again: the abort writes the
//      transaction's other records and an Abort. A transaction whose abort
//      fails leaves nothing behind for the next append: an aborted
//      transaction is never replayed.
//   4. The log is emptied only after every committed page it holds has been
//      written to the page file and the page file has been flushed; a failed
//      checkpoint or recovery leaves the log as it was.
//   5. A log whose bytes behind the point where its parse stopped prove an
//      acknowledged commit is never emptied (core/storage/wal.h tells a torn last
//      append from damage in the middle).
//   6. Each write sequence number is handed out once, in increasing order,
//      from 1 at every open, even when the write that took it fails.
//   7. At most one transaction exists at a time: it holds the store
//      exclusively for its whole life.
//
// No threads and no locks here: the store is used by one caller at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>

#include "core/storage/page.h"
#include "core/storage/pager.h"
#include "core/storage/wal.h"
#include "core/util/result.h"

namespace qv {

// A transaction begins with a checkpoint when the log is longer than this.
inline constexpr uint64_t WAL_CHECKPOINT_THRESHOLD = 4194304;

// The part of an open database that transactions use.
struct PageStore {
  PageStore(Pager pager, Wal wal);

  Pager pager;
  Wal wal;
  uint64_t next_write_seq = 1;
  int64_t last_checkpoint = 0;  // milliseconds since the Unix epoch
};

class Transaction {
 public:
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  // Aborts the transaction when it is still active, ignoring the abort's
  // failure (its records are then dropped: nothing of it is replayed).
  ~Transaction();

  // Stamps the page with the next write sequence number (used up even when
  // logging fails), logs its image and keeps it in the overlay.
  [[nodiscard]] Result<void> write_page(Page page);
  // The page this transaction wrote last under `page_id`, else the page
  // file's. Pages committed by earlier transactions but not yet
  // checkpointed are not visible here.
  [[nodiscard]] Result<Page> read_page(uint64_t page_id);
  // Appends the batch and fsyncs the log. On failure the transaction is
  // aborted at once (the abort's own failure ignored) and the commit's error
  // returned; either way the transaction is no longer active afterwards.
  [[nodiscard]] Result<void> commit();

  [[nodiscard]] uint64_t tx_id() const { return tx_id_; }
  [[nodiscard]] bool active() const { return active_; }

 private:
  friend Result<Transaction> begin_transaction(PageStore& store);
  Transaction(PageStore& store, uint64_t tx_id);
  void abort_quietly();

  PageStore* store_;
  // The pages written so far, latest per page_id, as where their images lie
  // in the log's pending batch: the batch must keep every image until the
  // commit anyway, so the overlay holds no second copy of it. The batch only
  // grows while a transaction lives (nothing empties it but a checkpoint,
  // which runs only when no transaction exists).
  std::map<uint64_t, size_t> overlay_;
  uint64_t tx_id_;
  bool active_ = true;
};

// Checkpoints first when the log is longer than WAL_CHECKPOINT_THRESHOLD.
[[nodiscard]] Result<Transaction> begin_transaction(PageStore& store);

// Replays every committed transaction of the log into the page file, flushes
// the page file, empties the log and sets last_checkpoint.
[[nodiscard]] Result<void> checkpoint(PageStore& store);

// The same replay at open; empties the log and flushes it, even when it
// reads empty, and gives the number of committed transactions replayed.
// Leaves last_checkpoint alone.
//
// A page the page file does not take (a file system refusing a page that
// far out) fails the checkpoint or the recovery with an Io error naming the
// page, in the cause's category; the log is left as it is.
[[nodiscard]] Result<uint64_t> recover(PageStore& store);

// The wall clock in whole seconds since the Unix epoch, times 1000; 0 before
// the epoch.
int64_t now_millis();
int64_t millis_from_clock(std::chrono::system_clock::time_point now);

}  // namespace qv
