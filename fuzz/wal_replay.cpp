// Fuzz target: the write-ahead log, parsed and replayed at open.
//
// Input: byte 0 holds flags, the rest is a log file image.
//   bit 0: first make every record's CRC right (and the CRC of each 8192-byte
//          page image a PageWrite carries), so that mutations reach the
//          grouping and the replay instead of stopping at the first CRC.
//
// Properties:
//   - parse_wal stops inside the image and its records encode back to at
//     most as many bytes and parse again to the same records;
//   - Database::open over an in-memory page file (an empty database with the
//     cheapest key-derivation costs) and this log never crashes; when it
//     succeeds, a second open of what it left succeeds and reads the same
//     records.
//
// The open is skipped for logs that write pages far out (the in-memory twin
// would allocate the whole file) or a meta page with large key-derivation
// costs (allowed up to 16 times the default work, so such inputs only
// measure how long a large derivation takes).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/db/database.h"
#include "core/io/testing/fault_file_system.h"
#include "core/storage/meta.h"
#include "core/storage/pager.h"
#include "core/storage/wal.h"
#include "core/testing/database_fixture.h"
#include "core/util/crc32.h"
#include "fuzz/fuzz_check.h"

namespace {

constexpr uint64_t kMaxReplayedPageId = 16;
constexpr uint32_t kMaxCost = 64;

void repair_crcs(qv::Bytes& log) {
  size_t at = 0;
  while (log.size() - at >= qv::kWalHeaderSize &&
         std::memcmp(log.data() + at, qv::kWalMagic, sizeof qv::kWalMagic) == 0) {
    const uint32_t payload_len = qv::load_le<uint32_t>(log.data() + at + 16);
    if (payload_len > log.size() - at - qv::kWalHeaderSize) break;
    uint8_t* payload = log.data() + at + qv::kWalHeaderSize;
    if (log[at + 12] == 2 && payload_len == qv::kWalPageIdSize + qv::PAGE_SIZE) {
      uint8_t* image = payload + qv::kWalPageIdSize;
      qv::store_le<uint32_t>(image + qv::kPageCrcOffset,
                             qv::crc32_of(qv::ByteView(image + qv::kPageCrcCoverageStart,
                                                       qv::PAGE_SIZE - qv::kPageCrcCoverageStart)));
    }
    const uint32_t crc = qv::Crc32()
                             .update(qv::ByteView(log.data() + at, qv::kWalCrcOffset))
                             .update(qv::ByteView(payload, payload_len))
                             .value();
    qv::store_le<uint32_t>(log.data() + at + qv::kWalCrcOffset, crc);
    at += qv::kWalHeaderSize + payload_len;
  }
}

bool worth_opening(const std::vector<qv::WalRecord>& records) {
  for (const auto& record : records) {
    if (record.op != qv::WalOp::PageWrite) continue;
    if (record.page_id > kMaxReplayedPageId) return false;
    if (record.page_id == 0 && record.image.size() == qv::PAGE_SIZE) {
      const uint8_t* body = record.image.data() + qv::HEADER_SIZE;
      for (size_t offset : {52, 56, 60}) {
        if (qv::load_le<uint32_t>(body + offset) > kMaxCost) return false;
      }
    }
  }
  return true;
}

void check_parse(qv::ByteView log) {
  const qv::WalParse parse = qv::parse_wal(log);
  FUZZ_CHECK(parse.end <= log.size());
  qv::Bytes again;
  for (const auto& record : parse.records) {
    qv::Bytes payload;
    if (record.op == qv::WalOp::PageWrite) {
      payload.resize(qv::kWalPageIdSize);
      qv::store_le<uint64_t>(payload.data(), record.page_id);
      payload.insert(payload.end(), record.image.begin(), record.image.end());
    }
    qv::encode_wal_record(again, record.tx_id, record.op, payload);
  }
  // Begin, Commit and Abort records are read whatever payload they carry,
  // and the payload is dropped, so the records may encode shorter.
  FUZZ_CHECK(again.size() <= parse.end);
  const qv::WalParse reparsed = qv::parse_wal(again);
  FUZZ_CHECK(reparsed.end == again.size() && reparsed.records == parse.records);
}

std::vector<qv::Record> read_all(qv::Database& db) {
  auto records = db.all_records();
  return records.ok() ? std::move(records).value() : std::vector<qv::Record>{};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  qv::Bytes log(data + 1, data + size);
  if ((data[0] & 1) != 0) repair_crcs(log);
  check_parse(log);
  if (!worth_opening(qv::parse_wal(log).records)) return 0;

  qv::testing::FaultFileSystem fs;
  const std::string path = "/fuzz/db.qv";
  if (!qv::testing::write_cheap_database(fs, path).ok()) return 0;
  fs.set_contents(qv::wal_path(path), log);
  std::vector<qv::Record> first;
  {
    auto db = qv::Database::open(fs, path, qv::as_bytes("secret"));
    if (!db.ok()) return 0;
    first = read_all(**db);
    (void)(*db)->search("note");
  }
  auto again = qv::Database::open(fs, path, qv::as_bytes("secret"));
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(read_all(**again) == first);
  return 0;
}
