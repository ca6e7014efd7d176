// CRC-32 (IEEE 802.3, reflected, initial value and final XOR all ones), the
// checksum of pages and log records. Crc32 accumulates over several pieces.
//
// Every page read and written is checksummed whole, so this is on the path of
// every record read: on x86-64 processors with carry-less multiplication the
// bulk of the input is folded 64 bytes at a time with PCLMULQDQ, and zlib's
// table-driven crc32 takes the rest and serves every other processor. Both
// give the same value for every input.
#pragma once

#include <cstdint>

#include "core/util/bytes.h"

namespace qv {

// The CRC of `data` continued from `crc`, the CRC of what came before it (0
// for nothing), exactly as zlib's crc32(crc, data, size).
[[nodiscard]] uint32_t crc32_update(uint32_t crc, ByteView data);

namespace internal {
// zlib's crc32 alone, for the test that compares the two.
[[nodiscard]] uint32_t crc32_portable(uint32_t crc, ByteView data);
}  // namespace internal

class Crc32 {
 public:
  Crc32& update(ByteView data) {
    value_ = crc32_update(value_, data);
    return *this;
  }
  [[nodiscard]] uint32_t value() const { return value_; }

 private:
  uint32_t value_ = 0;
};

inline uint32_t crc32_of(ByteView data) { return crc32_update(0, data); }

}  // namespace qv
