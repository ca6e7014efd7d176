// Fuzz target: the export-document reader and the import built on it.
//
// Input: any text, read as an export document.
//
// Properties:
//   - export_from_json and records_from_export never crash;
//   - the records of a document, written as a new document and read again,
//     are the same records;
//   - importing a document into an empty in-memory database either fails
//     before writing anything or returns its record count, after which every
//     record it names reads back as the document's last record of that id
//     (and a deleted one as not found).
//
// The import is tried for documents of at most 32 records with ids up to 64
// only: a larger id is allowed, but the in-memory file system copies the
// whole page file at every write, so such inputs say nothing about the
// reader and time the run out.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/database.h"
#include "core/db/export.h"
#include "core/io/testing/fault_file_system.h"
#include "core/storage/meta.h"
#include "core/storage/pager.h"
#include "core/testing/database_fixture.h"
#include "core/util/error.h"
#include "fuzz/fuzz_check.h"

namespace {

constexpr size_t kMaxImportedRecords = 32;
constexpr uint64_t kMaxImportedId = 64;

void check_import(std::string_view text, const std::vector<qv::Record>& records) {
  if (records.size() > kMaxImportedRecords) return;
  for (const auto& record : records) {
    if (record.id > kMaxImportedId) return;
  }
  qv::testing::FaultFileSystem fs;
  const std::string path = "/fuzz/db.qv";
  if (!qv::testing::write_cheap_database(fs, path).ok()) return;
  auto db = qv::Database::open(fs, path, qv::as_bytes("secret"));
  FUZZ_CHECK(db.ok());
  auto imported = (*db)->import_json(text);
  if (!imported.ok()) {
    FUZZ_CHECK((*db)->meta_record().next_id == 1);
    auto all = (*db)->all_records();
    FUZZ_CHECK(all.ok() && all->empty());
    return;
  }
  FUZZ_CHECK(*imported == records.size());
  std::map<uint64_t, const qv::Record*> last;
  for (const auto& record : records) last[record.id] = &record;
  for (const auto& [id, record] : last) {
    auto got = (*db)->get(id);
    if (record->deleted) {
      FUZZ_CHECK(!got.ok() && got.error().kind() == qv::ErrorKind::RecordNotFound);
    } else {
      FUZZ_CHECK(got.ok() && *got == *record);
    }
  }
  FUZZ_CHECK((*db)->checkpoint().ok());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto file = qv::export_from_json(text);
  if (!file.ok()) {
    FUZZ_CHECK(file.error().kind() == qv::ErrorKind::ImportFormat);
    return 0;
  }
  auto records = qv::records_from_export(std::move(file).value());
  if (!records.ok()) {
    FUZZ_CHECK(records.error().kind() == qv::ErrorKind::ImportFormat);
    return 0;
  }

  auto written = qv::export_to_json(qv::build_export(*records, 1700000000));
  FUZZ_CHECK(written.ok());
  auto reread = qv::export_from_json(*written);
  FUZZ_CHECK(reread.ok());
  auto records_again = qv::records_from_export(std::move(reread).value());
  FUZZ_CHECK(records_again.ok() && *records_again == *records);

  check_import(text, *records);
  return 0;
}
