// CRC-32 (IEEE 802.3, reflected, initial value and final XOR all ones), the
// checksum of pages and log records. Crc32 accumulates over several pieces.
#pragma once

#include <zlib.h>

#include "core/bytes.h"

namespace qv {

class Crc32 {
 public:
  Crc32& update(ByteView data) {
    // zlib takes a uInt length; pages and log records are far below 4 GiB,
    // but feed in chunks anyway so no length is ever truncated.
    while (!data.empty()) {
      const size_t chunk = std::min<size_t>(data.size(), 1u << 30);
      value_ = ::crc32(value_, data.data(), static_cast<uInt>(chunk));
      data = data.subspan(chunk);
    }
    return *this;
  }
  [[nodiscard]] uint32_t value() const { return static_cast<uint32_t>(value_); }

 private:
  uLong value_ = ::crc32(0L, Z_NULL, 0);
};

inline uint32_t crc32_of(ByteView data) { return Crc32().update(data).value(); }

}  // namespace qv
