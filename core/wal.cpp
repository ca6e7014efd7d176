#include "core/wal.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>

#include "core/crc32.h"
#include "core/page.h"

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

// The payload of the record starting at `at` when its header and CRC are
// sound: the checks of the parse, in their order, short of the PageWrite
// length rule.
std::optional<ByteView> intact_payload(ByteView log, size_t at) {
  const ByteView rest = log.subspan(at);
  if (rest.size() < kWalHeaderSize) return std::nullopt;                         // too short
  if (std::memcmp(rest.data(), kWalMagic, sizeof kWalMagic) != 0) return std::nullopt;  // magic
  if (!valid_op(rest[12])) return std::nullopt;                                  // op code
  const uint32_t payload_len = load_le<uint32_t>(rest.data() + 16);
  if (payload_len > rest.size() - kWalHeaderSize) return std::nullopt;           // truncated
  const ByteView payload = rest.subspan(kWalHeaderSize, payload_len);
  if (load_le<uint32_t>(rest.data() + kWalCrcOffset) != record_crc(rest, payload)) {
    return std::nullopt;                                                         // checksum
  }
  return payload;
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
  WalParse parse;
  size_t at = 0;
  while (at < log.size()) {
    // The reason parsing stops (bad magic, op, length or CRC) is dropped on
    // purpose: a damaged or torn tail is not an error of the read.
    const auto payload = intact_payload(log, at);
    if (!payload) break;
    WalRecord record;
    record.tx_id = load_le<uint64_t>(log.data() + at + 4);
    record.op = static_cast<WalOp>(log[at + 12]);
    if (record.op == WalOp::PageWrite) {
      if (payload->size() < kWalPageIdSize) break;
      record.page_id = load_le<uint64_t>(payload->data());
      record.image.assign(payload->begin() + kWalPageIdSize, payload->end());
    }
    parse.records.push_back(std::move(record));
    at += kWalHeaderSize + payload->size();
  }
  parse.end = at;
  return parse;
}

bool holds_committed_transaction(ByteView log, uint64_t from) {
  size_t at = static_cast<size_t>(std::min<uint64_t>(from, log.size()));
  for (;;) {
    const auto found = std::search(log.begin() + static_cast<ptrdiff_t>(at), log.end(),
                                   std::begin(kWalMagic), std::end(kWalMagic));
    if (found == log.end()) return false;
    const size_t start = static_cast<size_t>(found - log.begin());
    if (intact_payload(log, start) && log[start + 12] == static_cast<uint8_t>(WalOp::Begin)) {
      WalParse run = parse_wal(log.subspan(start));
      const uint64_t tx_id = run.records.front().tx_id;
      for (const auto& group : group_committed(std::move(run.records))) {
        if (group.front().tx_id == tx_id) return true;
      }
      at = start + std::max<uint64_t>(run.end, 1);
    } else {
      at = start + 1;
    }
  }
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
  encode_wal_record(pending_, tx_id, WalOp::PageWrite, payload);
  return success();
}

Result<void> Wal::commit(uint64_t tx_id) { return finish(tx_id, WalOp::Commit); }
Result<void> Wal::abort(uint64_t tx_id) { return finish(tx_id, WalOp::Abort); }

Result<void> Wal::finish(uint64_t tx_id, WalOp op) {
  if (!is_active(tx_id)) return CoreError::wal_unknown_tx(tx_id);
  encode_wal_record(pending_, tx_id, op, {});
  QV_TRY(append_pending());
  pending_.clear();
  std::erase(active_txs_, tx_id);
  return success();
}

Result<void> Wal::append_pending() {
  QV_ASSIGN_OR_RETURN(const uint64_t old_length, file_->length());
  auto written = write_all_at(*file_, old_length, pending_);
  if (written.ok()) written = file_->sync();
  if (!written.ok()) {
    // Part of the batch may have reached the file. Left there, those torn
    // bytes would end every later parse in the middle of the log and hide
    // the batches appended after them, committed ones included. Cut them off;
    // the records stay in pending_ and go out again with the next append.
    // Best effort: when this fails too, the append's own error is the one
    // worth reporting.
    (void)file_->set_length(old_length);
    return written;
  }
  return success();
}

Result<Bytes> Wal::read_all() {
  QV_ASSIGN_OR_RETURN(const uint64_t length, file_->length());
  Bytes image(length);
  QV_TRY(read_exact_at(*file_, 0, image));
  return image;
}

Result<std::vector<WalRecord>> Wal::read_records() {
  QV_ASSIGN_OR_RETURN(const Bytes image, read_all());
  return parse_wal(image).records;
}

Result<std::vector<std::vector<WalRecord>>> Wal::committed_transactions() {
  QV_ASSIGN_OR_RETURN(auto records, read_records());
  return group_committed(std::move(records));
}

Result<std::vector<std::vector<WalRecord>>> Wal::transactions_to_replay() {
  QV_ASSIGN_OR_RETURN(const Bytes image, read_all());
  WalParse parse = parse_wal(image);
  // Bytes after the point where parsing stopped are normally the torn tail
  // of the append that a crash interrupted before its fsync returned: the
  // disk may have kept later pages of that batch and lost earlier ones, so
  // intact records of the same batch can follow the hole. They were never
  // acknowledged and may be emptied with the log. A whole transaction behind
  // the damage (its Begin through its Commit, all intact) cannot come from
  // that, since every batch before the last one was flushed before the next
  // was written: the damage then lies in the middle of the log, emptying it
  // could destroy acknowledged commits, so leave it for someone to look at.
  if (parse.end < image.size() && holds_committed_transaction(image, parse.end + 1)) {
    return CoreError::io(IoError::engine(
        IoCategory::InvalidData, "write-ahead log " + path_ + " is damaged at byte " +
                                     std::to_string(parse.end) +
                                     " and holds records after the damage"));
  }
  return group_committed(std::move(parse.records));
}

Result<uint64_t> Wal::file_length() { return file_->length(); }

Result<void> Wal::clear() {
  QV_TRY(file_->set_length(0));
  QV_TRY(file_->sync());
  pending_.clear();
  active_txs_.clear();
  return success();
}

}  // namespace qv
