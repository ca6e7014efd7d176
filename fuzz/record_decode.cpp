// Fuzz target: record_from_bytes of any bytes.
//
// A record that decodes must encode to exactly the bytes it was read from
// (the encoding has one form; bytes after the payload are ignored).
#include <algorithm>
#include <cstdint>

#include "core/db/record.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto record = qv::record_from_bytes(qv::ByteView(data, size));
  if (!record.ok()) return 0;
  auto bytes = qv::record_to_bytes(*record);
  FUZZ_CHECK(bytes.ok());
  FUZZ_CHECK(bytes->size() ==
             qv::kRecordFixedSize + record->collection.size() + record->payload.size());
  FUZZ_CHECK(bytes->size() <= size);
  FUZZ_CHECK(std::equal(bytes->begin(), bytes->end(), data));
  auto again = qv::record_from_bytes(*bytes);
  FUZZ_CHECK(again.ok() && *again == *record);
  return 0;
}
