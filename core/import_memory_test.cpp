// The import's memory estimate against what an import really allocates: the
// heap is counted here, allocation by allocation, and an import may use no
// more than its estimate beyond the records it read from its document.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <new>
#include <string>

#include "core/database.h"
#include "core/export.h"
#include "core/testing/database_fixture.h"
#include "core/testing/temp_dir.h"

// See core/database_committed_test.cpp: GCC mistakes malloc and free in the
// replacements below for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {
long long live_bytes = 0;
long long peak_bytes = 0;
}  // namespace

void* operator new(std::size_t size) {
  void* memory = std::malloc(size == 0 ? 1 : size);
  if (memory == nullptr) throw std::bad_alloc();
  live_bytes += static_cast<long long>(malloc_usable_size(memory));
  if (live_bytes > peak_bytes) peak_bytes = live_bytes;
  return memory;
}
void operator delete(void* memory) noexcept {
  if (memory != nullptr) live_bytes -= static_cast<long long>(malloc_usable_size(memory));
  std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept { operator delete(memory); }
// The other forms go through the two above, so that none of them is left to
// a sanitizer's own allocator while its release comes here.
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return operator new(size, std::nothrow);
}
void operator delete[](void* memory) noexcept { operator delete(memory); }
void operator delete[](void* memory, std::size_t) noexcept { operator delete(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { operator delete(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { operator delete(memory); }

namespace qv {
namespace {

std::string document(uint64_t records, size_t payload) {
  std::string text = R"({"format":"quelvarin-export","version":1,"exported_at":"x","records":[)";
  for (uint64_t id = 1; id <= records; ++id) {
    if (id > 1) text += ',';
    text += R"({"id":)" + std::to_string(id) +
            R"(,"collection":"notes","version":1,"created_at":1000,"updated_at":2000,)"
            R"("deleted":false,"payload":")" +
            std::string(payload, 'x') + "\"}";
  }
  return text + "]}";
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
    const long long before = live_bytes;
    peak_bytes = live_bytes;
    ASSERT_EQ(*db->import_json(text), 1030u);
    const auto used = static_cast<uint64_t>(peak_bytes - before);
    const uint64_t estimate = import_memory_needed(records);
    EXPECT_LE(used, estimate + read_bytes) << payload;
    // And not wildly above it: the estimate should not refuse imports that fit.
    EXPECT_GE(used * 2, estimate) << payload;
  }
}

}  // namespace
}  // namespace qv
