// The import's memory estimate against what an import really allocates: the
// heap is counted here, allocation by allocation, and an import may use no
// more than its estimate beyond the records it read from its document.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "core/db/database.h"
#include "core/db/export.h"
#include "core/testing/database_fixture.h"
#include "core/testing/export_document.h"
#include "core/testing/heap.h"
#include "core/testing/temp_dir.h"

namespace qv {
namespace {

std::string document(uint64_t records, size_t payload) {
  std::string list;
  for (uint64_t id = 1; id <= records; ++id) {
    if (id > 1) list += ',';
    list += testing::export_record_json(id, std::string(payload, 'x'));
  }
  return testing::export_document(list);
}

TEST(ImportMemoryEstimateTest, CoversWhatAnImportAllocatesForSmallAndLargePayloads) {
  // 1030 pages: the log's pending batch doubles near its last page, its worst
  // moment. The largest payloads used to pass the estimate by a third.
  for (const size_t payload : {size_t{0}, size_t{7900}}) {
    const std::string text = document(1030, payload);
    const std::vector<Record> records = *records_from_export(*export_from_json(text));
    uint64_t read_bytes = 0;  // what the records read hold, kept through the commit
    for (const Record& record : records) {
      read_bytes += sizeof(Record) + record.collection.size() + record.payload.size();
    }

    testing::TempDir dir;
    auto db = testing::open_cheap_database(FileSystem::posix(), dir.file("notes.qv"));
    const long long before = testing::heap::live_bytes;
    testing::heap::peak_bytes = testing::heap::live_bytes;
    ASSERT_EQ(*db->import_json(text), 1030u);
    const auto used = static_cast<uint64_t>(testing::heap::peak_bytes - before);
    const uint64_t estimate = import_memory_needed(records);
    EXPECT_LE(used, estimate + read_bytes) << payload;
    // And not wildly above it: the estimate should not refuse imports that fit.
    EXPECT_GE(used * 2, estimate) << payload;
  }
}

}  // namespace
}  // namespace qv
