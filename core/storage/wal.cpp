#include "core/storage/wal.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>

#include "core/storage/page.h"
#include "core/util/crc32.h"

namespace qv {
namespace {

CoreError with_context(const CoreError& error, const std::string& context) {
  if (error.kind() != ErrorKind::Io) return error;
  return CoreError::io(error.io_error().wrapped(context + ": " + error.io_error().text));
}

uint32_t record_crc(ByteView record_header, ByteView payload) {
  return Crc32().update(record_header.first(kWalCrcOffset)).update(payload).value();
}

bool valid_op(uint8_t op) { return op >= 1 && op <= 4; }

CoreError damaged_log(const std::string& path, uint64_t offset) {
  return CoreError::io(IoError::engine(
      IoCategory::InvalidData, "write-ahead log " + path + " is damaged at byte " +
                                   std::to_string(offset) + " and holds records after the damage"));
}

// A read-only File over bytes already in memory, so that a log image and the
// log file are parsed by the same code.
class ImageFile final : public File {
 public:
  explicit ImageFile(ByteView image) : image_(image) {}
  Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buffer) override {
    if (offset >= image_.size()) return size_t{0};
    const size_t count = std::min<uint64_t>(buffer.size(), image_.size() - offset);
    std::copy_n(image_.begin() + static_cast<ptrdiff_t>(offset), count, buffer.begin());
    return count;
  }
  Result<size_t> write_at(uint64_t, ByteView) override { return read_only(); }
  Result<uint64_t> length() override { return uint64_t{image_.size()}; }
  Result<void> set_length(uint64_t) override { return read_only(); }
  Result<void> sync() override { return success(); }

 private:
  static CoreError read_only() {
    return CoreError::io(IoError::engine(IoCategory::InvalidInput, "log image is read-only"));
  }
  ByteView image_;
};

// Reads the log through a window of a fixed size, so that a parse costs few
// system calls and holds no more of the log than the window, however long
// the log is.
constexpr size_t kWindowSize = size_t{1} << 20;

class LogReader {
 public:
  LogReader(File& file, uint64_t length) : file_(file), length_(length) {}

  [[nodiscard]] uint64_t length() const { return length_; }
  // Every byte read from the file so far, windows read again included.
  [[nodiscard]] uint64_t bytes_read() const { return bytes_read_; }

  // The log's bytes [offset, offset + size); the range must lie inside the
  // log. Valid until the next call.
  [[nodiscard]] Result<ByteView> bytes(uint64_t offset, size_t size) {
    if (offset < start_ || offset + size > start_ + window_.size()) {
      QV_TRY(fill(offset, size));
    }
    return ByteView(window_).subspan(static_cast<size_t>(offset - start_), size);
  }

  // The log's bytes from `offset` to the end of the window, at least
  // `least` of them, or up to the log's end when fewer remain; the window
  // moves to `offset` only when it holds too few. A scan that walks forward
  // through these reads each part of the log once. Valid until the next
  // call.
  [[nodiscard]] Result<ByteView> bytes_from(uint64_t offset, size_t least) {
    const size_t wanted = static_cast<size_t>(std::min<uint64_t>(least, length_ - offset));
    if (offset < start_ || offset + wanted > start_ + window_.size()) {
      QV_TRY(fill(offset, wanted));
    }
    return ByteView(window_).subspan(static_cast<size_t>(offset - start_));
  }

 private:
  Result<void> fill(uint64_t offset, size_t size) {
    window_.resize(
        static_cast<size_t>(std::min<uint64_t>(std::max(size, kWindowSize), length_ - offset)));
    start_ = offset;
    bytes_read_ += window_.size();
    auto read = read_exact_at(file_, offset, window_);
    // A window half read holds nothing to trust.
    if (!read.ok()) window_.clear();
    return read;
  }

  File& file_;
  uint64_t length_;
  Bytes window_;
  uint64_t start_ = 0;
  uint64_t bytes_read_ = 0;
};

// One intact record, as the parse found it.
struct ScannedRecord {
  uint64_t offset = 0;
  uint64_t tx_id = 0;
  WalOp op = WalOp::Begin;
  uint32_t payload_len = 0;

  [[nodiscard]] uint64_t end() const { return offset + kWalHeaderSize + payload_len; }
};

// The record at `offset` when it is intact, by the checks of the parse in
// their order; nothing when it is not. Each payload byte checked is counted
// in `checked` when given.
Result<std::optional<ScannedRecord>> intact_record(LogReader& log, uint64_t offset,
                                                   uint64_t* checked = nullptr) {
  const std::optional<ScannedRecord> bad;
  if (log.length() - offset < kWalHeaderSize) return bad;  // too short
  uint8_t header[kWalHeaderSize];
  {
    QV_ASSIGN_OR_RETURN(const ByteView view, log.bytes(offset, kWalHeaderSize));
    std::copy(view.begin(), view.end(), header);
  }
  if (std::memcmp(header, kWalMagic, sizeof kWalMagic) != 0) return bad;  // magic
  if (!valid_op(header[12])) return bad;                                  // op code
  const uint32_t payload_len = load_le<uint32_t>(header + 16);
  if (payload_len > log.length() - offset - kWalHeaderSize) return bad;  // truncated
  if (checked != nullptr) *checked += payload_len;
  // The payload may be of any length a damaged header claims: check it a
  // window at a time.
  Crc32 crc;
  crc.update(ByteView(header, kWalCrcOffset));
  for (uint64_t done = 0; done < payload_len;) {
    QV_ASSIGN_OR_RETURN(const ByteView view, log.bytes_from(offset + kWalHeaderSize + done, 1));
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(payload_len - done, view.size()));
    crc.update(view.first(chunk));
    done += chunk;
  }
  if (load_le<uint32_t>(header + kWalCrcOffset) != crc.value()) return bad;  // checksum
  const auto op = static_cast<WalOp>(header[12]);
  if (op == WalOp::PageWrite && payload_len < kWalPageIdSize) return bad;
  return std::optional<ScannedRecord>(
      ScannedRecord{offset, load_le<uint64_t>(header + 4), op, payload_len});
}

// Hands every record up to the first bad one to `visit`, in file order, and
// gives the offset where parsing stopped.
template <typename Visit>
Result<uint64_t> scan_records(LogReader& log, Visit visit) {
  uint64_t at = 0;
  while (at < log.length()) {
    // Why parsing stops (bad magic, op, length or CRC) is dropped on
    // purpose: a damaged or torn tail is not an error of the read.
    QV_ASSIGN_OR_RETURN(const auto record, intact_record(log, at));
    if (!record) break;
    QV_TRY(visit(*record));
    at = record->end();
  }
  return at;
}

// The first offset at or after `from` where the log holds the magic, or the
// log's length when there is none.
//
// It searches what the window already holds from `from` on: asking for a
// whole window's worth at `from` would read the log again from there, once
// for every header the search passes.
Result<uint64_t> next_magic(LogReader& log, uint64_t from) {
  while (log.length() - from >= sizeof kWalMagic) {
    QV_ASSIGN_OR_RETURN(const ByteView view, log.bytes_from(from, sizeof kWalMagic));
    const auto found =
        std::search(view.begin(), view.end(), std::begin(kWalMagic), std::end(kWalMagic));
    if (found != view.end()) return from + static_cast<uint64_t>(found - view.begin());
    from += view.size() - (sizeof kWalMagic - 1);  // a magic may straddle two windows
  }
  return log.length();
}

// Whether the bytes behind `damaged_at` prove a commit that was flushed and
// acknowledged (see the top of wal.h for why these are the proofs).
//
// The search looks at every offset that holds the magic, and each look checks
// the CRC of whatever payload the header there claims. Damaged bytes hold the
// magic about never, but bytes made to hold it at every turn, each claiming a
// long payload, would make the search run for hours. Its work is counted:
// every payload byte a CRC is checked over, and every byte read from the
// file (a look that fails its CRC sends the search back to just behind the
// header, and the window back with it). Past a budget of a few times the
// bytes searched, the search gives up and the log is refused, which keeps it
// as it is.
Result<bool> acknowledged_commit_behind(LogReader& log, uint64_t damaged_at) {
  const uint64_t budget = 4 * (log.length() - damaged_at) + (uint64_t{64} << 20);
  const uint64_t read_before = log.bytes_read();
  uint64_t checked = 0;
  // A Begin exactly one short record behind the bad bytes: the record lost
  // ended the batch before that Begin's, which was flushed before the Begin
  // was written, so no crash can have torn it. It is damage, and the record
  // lost may have been that batch's Commit.
  if (log.length() - damaged_at > kWalHeaderSize) {
    QV_ASSIGN_OR_RETURN(const auto next, intact_record(log, damaged_at + kWalHeaderSize));
    if (next && next->op == WalOp::Begin) return true;
  }
  std::optional<ScannedRecord> previous;  // the intact record ending at `at`
  uint64_t at = damaged_at + 1;
  while (at < log.length()) {
    if (checked + (log.bytes_read() - read_before) > budget) return true;
    QV_ASSIGN_OR_RETURN(const auto record, intact_record(log, at, &checked));
    if (record) {
      if (previous && previous->op == WalOp::Commit && previous->tx_id != record->tx_id) {
        return true;
      }
      previous = record;
      at = record->end();
      continue;
    }
    previous.reset();
    QV_ASSIGN_OR_RETURN(at, next_magic(log, at + 1));
  }
  return false;
}

// Reads the records up to the first bad one into memory, images included.
Result<WalParse> parse_records(LogReader& log) {
  WalParse parse;
  QV_ASSIGN_OR_RETURN(
      parse.end, scan_records(log, [&](const ScannedRecord& scanned) -> Result<void> {
        WalRecord record;
        record.tx_id = scanned.tx_id;
        record.op = scanned.op;
        if (record.op == WalOp::PageWrite) {
          QV_ASSIGN_OR_RETURN(const ByteView payload,
                              log.bytes(scanned.offset + kWalHeaderSize, scanned.payload_len));
          record.page_id = load_le<uint64_t>(payload.data());
          record.image.assign(payload.begin() + kWalPageIdSize, payload.end());
        }
        parse.records.push_back(std::move(record));
        return success();
      }));
  return parse;
}

}  // namespace

std::string wal_path(const std::string& page_file_path) { return page_file_path + "-wal"; }
std::string wal_lock_path(const std::string& wal_path) { return wal_path + ".lock"; }

void encode_wal_record(Bytes& out, uint64_t tx_id, WalOp op, ByteView payload) {
  const size_t start = out.size();
  append_bytes(out, ByteView(kWalMagic, sizeof kWalMagic));
  append_le<uint64_t>(out, tx_id);
  out.push_back(static_cast<uint8_t>(op));
  out.insert(out.end(), 3, 0);
  append_le<uint32_t>(out, static_cast<uint32_t>(payload.size()));
  append_le<uint32_t>(out, 0);  // the CRC, filled in below
  append_bytes(out, payload);
  const ByteView record(out.data() + start, out.size() - start);
  store_le<uint32_t>(out.data() + start + kWalCrcOffset,
                     record_crc(record, record.subspan(kWalHeaderSize)));
}

WalParse parse_wal(ByteView log) {
  ImageFile file(log);
  LogReader reader(file, log.size());
  // Reading memory cannot fail.
  return std::move(parse_records(reader)).value();
}

std::vector<std::vector<WalRecord>> group_committed(std::vector<WalRecord> records) {
  struct Group {
    std::vector<WalRecord> records;
    bool committed = false;
  };
  std::map<uint64_t, Group> groups;  // ordered: the result is ascending by tx_id
  for (auto& record : records) {
    Group& group = groups[record.tx_id];
    if (record.op == WalOp::Commit) group.committed = true;
    if (record.op == WalOp::Abort) group.committed = false;
    group.records.push_back(std::move(record));
  }
  std::vector<std::vector<WalRecord>> committed;
  for (auto& [tx_id, group] : groups) {
    if (group.committed) committed.push_back(std::move(group.records));
  }
  return committed;
}

Result<std::unique_ptr<File>> open_wal(FileSystem& fs, const std::string& wal_path) {
  auto file = fs.open(wal_path);
  if (!file.ok()) return with_context(file.error(), "failed to open WAL " + wal_path);
  // The log and the page file beside it may have just been created: their
  // names must be on disk before anything is committed into them, or a crash
  // could lose both files with every commit flushed into them.
  auto synced = fs.sync_directory(parent_directory(wal_path));
  if (!synced.ok()) return with_context(synced.error(), "failed to open WAL " + wal_path);
  return file;
}

Result<std::unique_ptr<File>> lock_wal(FileSystem& fs, const std::string& wal_path) {
  const std::string lock_path = wal_lock_path(wal_path);
  auto file = fs.open_exclusive(lock_path);
  if (!file.ok()) return with_context(file.error(), "failed to lock WAL " + lock_path);
  return file;
}

Wal::Wal(std::string path, std::unique_ptr<File> file, std::unique_ptr<File> lock_file)
    : path_(std::move(path)), lock_file_(std::move(lock_file)), file_(std::move(file)) {}

uint64_t Wal::begin() {
  const uint64_t tx_id = next_tx_id_++;
  make_room(kWalHeaderSize + kWalHeaderSize);
  encode_wal_record(pending_, tx_id, WalOp::Begin, {});
  active_txs_.push_back(tx_id);
  return tx_id;
}

bool Wal::is_active(uint64_t tx_id) const {
  return std::find(active_txs_.begin(), active_txs_.end(), tx_id) != active_txs_.end();
}

Result<void> Wal::log_page_write(uint64_t tx_id, uint64_t page_id, ByteView image) {
  if (!is_active(tx_id)) return CoreError::wal_unknown_tx(tx_id);
  if (image.size() != PAGE_SIZE) return CoreError::invalid_page_size(PAGE_SIZE, image.size());
  Bytes payload;
  payload.reserve(kWalPageIdSize + image.size());
  append_le<uint64_t>(payload, page_id);
  append_bytes(payload, image);
  make_room(kWalHeaderSize + payload.size() + kWalHeaderSize);
  encode_wal_record(pending_, tx_id, WalOp::PageWrite, payload);
  return success();
}

void Wal::make_room(size_t bytes) {
  const size_t needed = pending_.size() + bytes;
  if (needed > pending_.capacity()) pending_.reserve(std::max(needed, 2 * pending_.capacity()));
}

void Wal::forget_pending() {
  // A large batch (an import's) gives its memory back; a small one keeps it
  // for the next transaction.
  constexpr size_t kKeptCapacity = size_t{1} << 20;
  if (pending_.capacity() > kKeptCapacity) {
    Bytes().swap(pending_);
  } else {
    pending_.clear();
  }
}

Result<void> Wal::commit(uint64_t tx_id) { return finish(tx_id, WalOp::Commit); }
Result<void> Wal::abort(uint64_t tx_id) { return finish(tx_id, WalOp::Abort); }

Result<void> Wal::finish(uint64_t tx_id, WalOp op) {
  if (!is_active(tx_id)) return CoreError::wal_unknown_tx(tx_id);
  if (broken_) return *broken_;
  // The record takes the room kept for it. A Commit whose append fails
  // leaves that room to the Abort that follows.
  const size_t before = pending_.size();
  encode_wal_record(pending_, tx_id, op, {});
  if (auto appended = append_pending(); !appended.ok()) {
    // The caller is told the commit failed, so its Commit must not reach
    // the log later. Sent again with the abort that follows, it could
    // outlive the Abort behind it in a sector a power loss keeps, and the
    // failed change would be replayed at the next open. The abort writes
    // the batch without it (and first flushes the cut of this append, which
    // takes off any Commit the failed fsync may have left on disk).
    if (op == WalOp::Commit) pending_.resize(before);
    // An aborted transaction is never replayed, so its records need not go
    // out again. Carried in front of the next batch, they would put an Abort
    // directly in front of a Begin inside one batch, where a torn sector
    // reads as damage to a batch flushed before (see the top of wal.h).
    // With other transactions active their records cannot be told apart in
    // pending, and all of it stays.
    if (op == WalOp::Abort && active_txs_.size() == 1) {
      forget_pending();
      active_txs_.clear();
    }
    return appended;
  }
  forget_pending();
  std::erase(active_txs_, tx_id);
  return success();
}

Result<void> Wal::append_pending() {
  if (length_unsynced_) {
    // The log was emptied or cut back, but that may not be on disk yet: a
    // batch written over the bytes cut off could end up, after a power loss,
    // mixed with them or in front of the rest of them, and read as damage in
    // the middle of the log or as a transaction put together from two.
    QV_TRY(file_->sync());
    length_unsynced_ = false;
  }
  QV_ASSIGN_OR_RETURN(const uint64_t old_length, file_->length());
  auto written = write_all_at(*file_, old_length, pending_);
  if (written.ok()) written = file_->sync();
  if (!written.ok()) {
    // Part of the batch may have reached the file. Left there, those torn
    // bytes would end every later parse in the middle of the log and hide
    // the batches appended after them, committed ones included. Cut them off.
    // The cut is flushed before the next append (which may write other
    // bytes at this offset); until then the torn bytes can only be the end
    // of the log.
    if (file_->set_length(old_length).ok()) {
      length_unsynced_ = true;
    } else {
      // The torn bytes stay. Appending behind them would hand out commits
      // that no parse can reach, so nothing is appended until the database
      // is reopened; its recovery meets them at the very end of the log.
      const IoError& cause = written.error().io_error();
      broken_ = CoreError::io(cause.wrapped("write-ahead log " + path_ +
                                            " is in an unknown state after a failed write (" +
                                            cause.text + "); reopen the database"));
    }
    return written;
  }
  return success();
}

Result<std::vector<WalRecord>> Wal::read_records() {
  QV_ASSIGN_OR_RETURN(const uint64_t length, file_->length());
  LogReader log(*file_, length);
  QV_ASSIGN_OR_RETURN(WalParse parse, parse_records(log));
  return std::move(parse.records);
}

Result<std::vector<std::vector<WalRecord>>> Wal::committed_transactions() {
  QV_ASSIGN_OR_RETURN(auto records, read_records());
  return group_committed(std::move(records));
}

Result<ReplayPlan> Wal::replay_plan() {
  QV_ASSIGN_OR_RETURN(const uint64_t length, file_->length());
  LogReader log(*file_, length);
  // Kept: where each page image of a transaction that logged pages lies
  // (24 bytes for every 8224 of log), so that the memory a replay needs
  // follows the images, not the records. A transaction that logged no page
  // is only counted: the log holds its records in one run (one transaction
  // at a time), and the last Commit or Abort of the run decides.
  struct Transaction {
    bool committed = false;
    std::vector<LoggedPage> pages;
  };
  std::map<uint64_t, Transaction> with_pages;  // ordered: replayed ascending by tx_id
  struct Run {
    uint64_t tx_id = 0;
    bool open = false;
    bool committed = false;
  } run;
  uint64_t committed_without_pages = 0;
  const auto end_run = [&] {
    if (run.open && run.committed) ++committed_without_pages;
    run.open = false;
  };
  const auto visit = [&](const ScannedRecord& record) -> Result<void> {
    auto found = with_pages.find(record.tx_id);
    if (record.op == WalOp::PageWrite) {
      // This program logs whole pages only. An image of another length could
      // never be replayed; it is refused here, so that records made to be
      // short cannot make the plan large.
      if (record.payload_len != kWalPageIdSize + PAGE_SIZE) {
        return CoreError::invalid_page_size(PAGE_SIZE,
                                            uint64_t{record.payload_len} - kWalPageIdSize);
      }
      if (found == with_pages.end()) {
        found = with_pages.try_emplace(record.tx_id).first;
        if (run.open && run.tx_id == record.tx_id) {
          found->second.committed = run.committed;
          run.open = false;
        }
      }
      found->second.pages.push_back({record.tx_id, record.offset, record.payload_len});
      return success();
    }
    bool* committed = nullptr;
    if (found != with_pages.end()) {
      committed = &found->second.committed;
    } else {
      if (!run.open || run.tx_id != record.tx_id) {
        end_run();
        run = Run{record.tx_id, true, false};
      }
      committed = &run.committed;
    }
    if (record.op == WalOp::Commit) *committed = true;
    if (record.op == WalOp::Abort) *committed = false;
    return success();
  };
  QV_ASSIGN_OR_RETURN(const uint64_t end, scan_records(log, visit));
  end_run();
  if (end < length) {
    QV_ASSIGN_OR_RETURN(const bool acknowledged, acknowledged_commit_behind(log, end));
    if (acknowledged) return damaged_log(path_, end);
  }
  ReplayPlan plan;
  plan.transactions = committed_without_pages;
  for (auto& [tx_id, transaction] : with_pages) {
    if (!transaction.committed) continue;
    ++plan.transactions;
    plan.pages.insert(plan.pages.end(), transaction.pages.begin(), transaction.pages.end());
  }
  return plan;
}

Result<Bytes> Wal::read_logged_image(const LoggedPage& page) {
  const uint64_t image_size = uint64_t{page.payload_len} - kWalPageIdSize;
  // An image of the wrong length can only fail to decode: say so without
  // reading however many bytes its record claims.
  if (image_size != PAGE_SIZE) return CoreError::invalid_page_size(PAGE_SIZE, image_size);
  Bytes record(kWalHeaderSize + page.payload_len);
  QV_TRY(read_exact_at(*file_, page.offset, record));
  const ByteView header(record.data(), kWalHeaderSize);
  if (load_le<uint32_t>(header.data() + kWalCrcOffset) !=
      record_crc(header, ByteView(record).subspan(kWalHeaderSize))) {
    return damaged_log(path_, page.offset);  // changed since it was parsed
  }
  // The image goes where its own header says. This program always logs an
  // image under its own page id; one that names another page was not
  // written here, and the page id in its header, outside the page's CRC,
  // could send it anywhere in the page file.
  const uint64_t logged_page_id = load_le<uint64_t>(record.data() + kWalHeaderSize);
  const uint64_t image_page_id =
      load_le<uint64_t>(record.data() + kWalHeaderSize + kWalPageIdSize + 8);
  if (logged_page_id != image_page_id) {
    return CoreError::io(IoError::engine(IoCategory::InvalidData,
                                         "write-ahead log " + path_ + " holds an image of page " +
                                             std::to_string(image_page_id) + " logged as page " +
                                             std::to_string(logged_page_id) + " at byte " +
                                             std::to_string(page.offset)));
  }
  return Bytes(record.begin() + kWalHeaderSize + kWalPageIdSize, record.end());
}

Result<uint64_t> Wal::file_length() { return file_->length(); }

Result<void> Wal::clear() {
  if (broken_) return *broken_;
  QV_TRY(file_->set_length(0));
  if (auto synced = file_->sync(); !synced.ok()) {
    length_unsynced_ = true;
    return synced;
  }
  length_unsynced_ = false;
  forget_pending();
  active_txs_.clear();
  return success();
}

}  // namespace qv
