// A stored record and its byte encoding.
//
// Encoding (all integers little-endian), for a collection of L bytes and a
// payload of P bytes, 45 + L + P bytes in all:
//
//   offset   width  content
//   0        8      id
//   8        8      L
//   16       L      collection, UTF-8
//   16+L     4      version
//   20+L     8      created_at (signed)
//   28+L     8      updated_at (signed)
//   36+L     1      deleted: 0 or 1
//   37+L     8      P
//   45+L     P      payload
//
// Decoding fails with Serialization on a field cut short, a collection that is
// not UTF-8 or a deleted byte other than 0 and 1; bytes after the payload are
// ignored.
#pragma once

#include <cstdint>
#include <string>

#include "core/util/bytes.h"
#include "core/util/result.h"

namespace qv {

inline constexpr size_t kRecordFixedSize = 45;

struct Record {
  uint64_t id = 0;
  std::string collection;
  uint32_t version = 1;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  bool deleted = false;
  Bytes payload;

  bool operator==(const Record&) const = default;
};

[[nodiscard]] Result<Bytes> record_to_bytes(const Record& record);
[[nodiscard]] Result<Record> record_from_bytes(ByteView bytes);

}  // namespace qv
