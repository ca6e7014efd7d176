// Pages: the fixed-size unit of the page file.
//
// A page is 8192 bytes: a 128-byte header and a body of BODY_SIZE bytes. Page n
// lies at byte n * 8192 of the page file (core/storage/pager.h). This file owns the
// page layout; all integers are little-endian:
//
//   offset size field
//        0    4 magic           "QVPG"
//        4    2 format_version  1
//        6    1 page_type       PageType tag (0..4)
//        7    1 flags           written as the Page holds it (0 by every builder)
//        8    8 page_id         the page's own number
//       16    8 write_seq       stamped by the transaction that wrote the page
//       24    4 crc             CRC-32 of bytes 32..8191
//       28  100 zero
//      128 8064 body
//
// The CRC covers bytes 32..8191 only (the last 96 header bytes and the body):
// magic, version, type, flags, page_id, write_seq and bytes 28..31 are outside
// it, so changing page_id or write_seq does not fail decoding.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/util/bytes.h"
#include "core/util/result.h"

namespace qv {

inline constexpr size_t PAGE_SIZE = 8192;
inline constexpr size_t HEADER_SIZE = 128;
inline constexpr size_t BODY_SIZE = PAGE_SIZE - HEADER_SIZE;  // 8064
static_assert(BODY_SIZE == 8064);

inline constexpr uint8_t kPageMagic[4] = {'Q', 'V', 'P', 'G'};
inline constexpr uint16_t kPageFormatVersion = 1;
inline constexpr size_t kPageCrcOffset = 24;
inline constexpr size_t kPageCrcCoverageStart = 32;

enum class PageType : uint8_t { Free = 0, Data = 1, Index = 2, Overflow = 3, Meta = 4 };

// "Free", "Data", "Index", "Overflow", "Meta".
const char* page_type_name(PageType type);

struct Page {
  Bytes body;  // always BODY_SIZE bytes
  uint64_t page_id = 0;
  uint64_t write_seq = 0;
  uint16_t format_version = kPageFormatVersion;
  uint8_t flags = 0;
  PageType page_type = PageType::Free;

  // A zero body, version 1, flags 0, write_seq 0 (the transaction stamps it).
  static Page make(uint64_t page_id, PageType type);

  // The 8192-byte image. A body of any other length than BODY_SIZE is a
  // programming error: it stops the process with "page body must be BODY_SIZE".
  [[nodiscard]] Bytes encode() const;

  // Checks, in this order: the length (InvalidPageSize), the magic
  // (InvalidMagic), the version (UnsupportedFormatVersion), the type tag
  // (InvalidPageType), the CRC (ChecksumMismatch). Flags of any value are kept.
  [[nodiscard]] static Result<Page> decode(ByteView image);
  // The same checks; the body reuses the image's buffer.
  [[nodiscard]] static Result<Page> decode(Bytes&& image);
};

}  // namespace qv
