// Wal: the write-ahead log of one database and its lock file.
//
// Every page change passes through the log first. A transaction's records
// collect in `pending` and reach the log file in one positioned append
// followed by one fsync, when it commits or aborts. The log is read back only
// as a whole, by the checkpoint and the recovery (core/storage/transaction.h),
// which replay its committed transactions into the page file and then empty
// it.
//
// tx_ids count from 1 at every open; the recovery at open empties the log so
// that they never meet records of an earlier open. One caller at a time.
//
// --- Files -------------------------------------------------------------------
//
// The log is "<page file path>-wal", its lock file "<log path>.lock". The
// lock file is held open exclusively for as long as the Wal lives; it is
// created empty when absent, never written, never removed.
//
// --- Log file format ---------------------------------------------------------
//
// A plain sequence of records, no file header. Each record is a 24-byte
// header and its payload; integers little-endian:
//
//   offset size field
//        0    4 magic        "QVWL"
//        4    8 tx_id
//       12    1 op           WalOp: 1 Begin, 2 PageWrite, 3 Commit, 4 Abort
//       13    3 zero         written as zero, not examined when reading
//       16    4 payload_len
//       20    4 crc          CRC-32 of header bytes 0..19, then the payload
//       24    payload_len    Begin/Commit/Abort: none;
//                            PageWrite: page_id (8 bytes) + 8192-byte image
//
// Begin, Commit and Abort records are 24 bytes, a PageWrite record 8224.
// Parsing stops at the first record that is short, has a bad magic or op,
// overruns the file or fails its CRC.
//
// --- How batches are written -------------------------------------------------
//
// Each batch is flushed before the next one is written.
//
// A failed append is cut back, and an emptying or a cut is flushed before the
// next batch is written over the bytes it took away. The recovery at open
// flushes the log's length even when the log reads empty, for a cut or an
// emptying an earlier handle did not flush. After a failed append that could
// not be cut back, the handle appends nothing more (see Wal::broken).
//
// One transaction is active at a time (core/storage/transaction.h), and a
// batch holds only its records. A transaction whose commit failed is
// aborted: its records go out again with an Abort, and without the Commit,
// which is never written again once its append failed. A transaction whose
// Abort could not be written is dropped from `pending`, as an aborted
// transaction is never replayed.
//
// --- What the log on disk then holds -----------------------------------------
//
//   1. Only the last batch of a log can be torn. A crash may tear it at any
//      set of its 512-byte sectors, losing a front sector and keeping later
//      ones.
//   2. A Begin is always the first record of its batch.
//   3. A Commit record that is directly followed by an intact record of
//      another transaction closed a batch that was flushed, and its commit
//      was acknowledged.
//
// --- Reading a damaged log ---------------------------------------------------
//
// When parsing stops before the end of the file, the rest is searched at
// every byte offset for intact records:
//   - an intact Commit directly followed by an intact record of another
//     transaction proves an acknowledged commit behind the bad bytes: the
//     damage lies in the middle of the log, and replaying nothing is the only
//     safe answer (checkpoint and recovery fail, the log stays as it is);
//   - so does an intact Begin exactly one short record (24 bytes) behind the
//     point where parsing stopped: the Begin opened its batch, so the record
//     lost there was the last one of the batch before, flushed before that
//     Begin was written and so out of reach of a crash, and it may have been
//     its Commit;
//   - otherwise the rest is the torn tail of the last append, which was never
//     acknowledged: the transactions committed before it are replayed and the
//     log is emptied as usual.
//
// What the bytes cannot tell:
//   - A Commit behind the bad bytes that nothing intact follows, at the very
//     end of the log, is what a torn last append leaves when it loses a front
//     sector and keeps its last; it is also what damage to the last flushed
//     batch after its flush would leave. It is taken for the torn append,
//     since a crash must never make a database unopenable.
//   - Whether a failed commit's Commit reached the disk. When the append's
//     write failed, the batch stopped short of its Commit, and the change
//     stays failed. When only its fsync failed, the Commit may be on disk.
//     The abort that follows flushes the cut before it writes anything, and
//     once that flush succeeds the Commit is gone for good; when the cut or
//     that flush fails too, the next open may find the Commit and replay the
//     transaction whole. Its caller was told the commit failed; after a
//     failed fsync the outcome is unknown, but never partial.
//
// --- Bounds ------------------------------------------------------------------
//
// The search behind the bad bytes is bounded. It counts its work: every
// payload byte it checks a CRC over, and every byte it reads from the file.
// Past a few times the bytes it searches (bytes made to hold headers
// everywhere, each claiming a long payload), it gives up and the log is
// refused, that is kept. It reads the log through a window that it walks
// forward, so headers refused before their CRC is checked cost it one read
// of the log in all, not one window each.
//
// Checkpoint and recovery never hold the log in memory: a first pass reads
// it in windows and keeps where each page image lies, a second reads the
// images of the committed transactions one at a time. A transaction that
// logged no page costs nothing to remember, so the memory they need follows
// the page images in the log, not its records.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/io/file.h"
#include "core/util/bytes.h"
#include "core/util/result.h"

namespace qv {

inline constexpr uint8_t kWalMagic[4] = {'Q', 'V', 'W', 'L'};
inline constexpr size_t kWalHeaderSize = 24;
inline constexpr size_t kWalCrcOffset = 20;
inline constexpr size_t kWalPageIdSize = 8;

// "<page file path>-wal".
std::string wal_path(const std::string& page_file_path);
// "<log path>.lock".
std::string wal_lock_path(const std::string& wal_path);

enum class WalOp : uint8_t { Begin = 1, PageWrite = 2, Commit = 3, Abort = 4 };

struct WalRecord {
  uint64_t tx_id = 0;
  WalOp op = WalOp::Begin;
  uint64_t page_id = 0;  // PageWrite only
  Bytes image;           // PageWrite only: the payload after the page_id

  bool operator==(const WalRecord&) const = default;
};

// Appends one encoded record to `out`.
void encode_wal_record(Bytes& out, uint64_t tx_id, WalOp op, ByteView payload);

// The outcome of parsing a log image: the records up to the first bad one,
// and the offset where parsing stopped (the image's size when none was bad).
struct WalParse {
  std::vector<WalRecord> records;
  uint64_t end = 0;
};
WalParse parse_wal(ByteView log);

// Where one PageWrite record of the log file lies.
struct LoggedPage {
  uint64_t tx_id = 0;
  uint64_t offset = 0;  // of the record's header
  uint32_t payload_len = 0;
};

// What checkpoint and recovery replay: the PageWrite records of the committed
// transactions, ascending by tx_id and in file order within one, and the
// number of committed transactions.
struct ReplayPlan {
  std::vector<LoggedPage> pages;
  uint64_t transactions = 0;
};

// Opens the log file (created when absent, never truncated);
// "failed to open WAL {path}: {error}" on failure.
[[nodiscard]] Result<std::unique_ptr<File>> open_wal(FileSystem& fs, const std::string& wal_path);
// Opens the log's lock file exclusively;
// "failed to lock WAL {lock path}: {error}" on failure.
[[nodiscard]] Result<std::unique_ptr<File>> lock_wal(FileSystem& fs, const std::string& wal_path);

class Wal {
 public:
  Wal(std::string path, std::unique_ptr<File> file, std::unique_ptr<File> lock_file);
  Wal(Wal&&) noexcept = default;
  Wal& operator=(Wal&&) noexcept = default;
  Wal(const Wal&) = delete;
  Wal& operator=(const Wal&) = delete;
  ~Wal() = default;

  // A new tx_id; its Begin record goes into `pending`. Writes nothing.
  uint64_t begin();
  // Adds a PageWrite record to `pending`: WalUnknownTx for a tx_id that is
  // not active, InvalidPageSize for an image that is not 8192 bytes.
  [[nodiscard]] Result<void> log_page_write(uint64_t tx_id, uint64_t page_id, ByteView image);
  // Adds a Commit (Abort) record and writes all of `pending` in one append,
  // then fsyncs; a cut or emptying not flushed yet is flushed first. On
  // failure the log file is cut back to its length before the append (when
  // that cut fails too, the log is broken), and after a failed commit
  // `pending` keeps every record but the Commit, which is never sent again,
  // and the tx_id stays active; after a failed abort of the only active
  // transaction, its records are dropped and it is no longer active. A broken log appends
  // nothing and fails with the broken() error. Room for the Abort is kept
  // with every record: with one transaction at a time, an abort never needs
  // memory.
  [[nodiscard]] Result<void> commit(uint64_t tx_id);
  [[nodiscard]] Result<void> abort(uint64_t tx_id);

  // Every record of the log file up to the first bad one.
  [[nodiscard]] Result<std::vector<WalRecord>> read_records();
  // The committed transactions, ascending by tx_id, each as its records in
  // file order. The last Commit or Abort of a tx_id decides.
  [[nodiscard]] Result<std::vector<std::vector<WalRecord>>> committed_transactions();
  // What a caller that empties the log afterwards may replay: the committed
  // transactions before the point where parsing stopped. A PageWrite whose
  // image is not one page long fails with InvalidPageSize. When the bytes
  // behind that point prove an acknowledged commit (see the top of this
  // file), fails with Io (InvalidData) "write-ahead log {path} is damaged at
  // byte {offset} and holds records after the damage" rather than let it be
  // emptied.
  [[nodiscard]] Result<ReplayPlan> replay_plan();
  // The image of one page of a replay plan, its record checked again.
  [[nodiscard]] Result<Bytes> read_logged_image(const LoggedPage& page);

  [[nodiscard]] Result<uint64_t> file_length();
  // Sets the log file's length to 0 and fsyncs it, then forgets `pending`
  // and the active tx_ids. On failure the in-memory state is kept. A broken
  // log is not emptied: its torn end is left for the next open.
  [[nodiscard]] Result<void> clear();

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] const Bytes& pending() const { return pending_; }
  [[nodiscard]] const std::vector<uint64_t>& active_txs() const { return active_txs_; }
  // Set for good once an append failed and its bytes could not be cut off
  // again: the log may end in torn bytes, and a batch appended behind them
  // would be hidden from every later parse. Until the database is reopened
  // (whose recovery treats the torn end as usual) every append and every
  // emptying of the log fails with this error.
  [[nodiscard]] const std::optional<CoreError>& broken() const { return broken_; }

 private:
  [[nodiscard]] bool is_active(uint64_t tx_id) const;
  [[nodiscard]] Result<void> finish(uint64_t tx_id, WalOp op);
  [[nodiscard]] Result<void> append_pending();
  // Makes room in `pending` for `bytes` more before a record goes in, so
  // that running out of memory leaves it as it was: half a record in it
  // would end every later parse of the log. Each record asks for room for
  // itself and for the record that will end its transaction.
  void make_room(size_t bytes);
  void forget_pending();

  std::string path_;
  Bytes pending_;
  std::vector<uint64_t> active_txs_;
  // Declared before file_ so that the lock is released only after the log
  // file is closed.
  std::unique_ptr<File> lock_file_;
  std::unique_ptr<File> file_;
  uint64_t next_tx_id_ = 1;
  std::optional<CoreError> broken_;
  // Set when the log was emptied or cut back but not flushed since; the
  // next append flushes the length before it writes.
  bool length_unsynced_ = false;
};

// Groups records by tx_id (the first record of a tx_id opens its group) and
// keeps the committed groups, ascending by tx_id.
std::vector<std::vector<WalRecord>> group_committed(std::vector<WalRecord> records);

}  // namespace qv
