// The meta page: page 0, the one page whose body is stored in the clear.
//
// Body layout (little-endian, packed), 8064 bytes in all:
//
//   offset  width  content
//   0       4      magic "QVMT"
//   4       4      format_version, 1
//   8       4      schema_version, 1
//   12      8      next_id
//   20      32     salt
//   52      4      m_cost
//   56      4      t_cost
//   60      4      p_cost
//   64      8000   zero
//
// The page itself is written with page_type Meta, page_id 0, format version 1
// and flags 0; its write_seq is stamped by the transaction that writes it.
#pragma once

#include <cstdint>

#include "core/crypto.h"
#include "core/page.h"
#include "core/result.h"

namespace qv {

inline constexpr uint32_t META_FORMAT_VERSION = 1;
inline constexpr uint32_t SCHEMA_VERSION = 1;

struct DbMeta {
  uint64_t next_id = 1;
  uint32_t format_version = META_FORMAT_VERSION;
  uint32_t schema_version = SCHEMA_VERSION;
  std::array<uint8_t, 32> salt{};
  uint32_t m_cost = 0;
  uint32_t t_cost = 0;
  uint32_t p_cost = 0;

  [[nodiscard]] KdfParams kdf_params() const { return {salt, m_cost, t_cost, p_cost}; }
  bool operator==(const DbMeta&) const = default;
};

[[nodiscard]] Page encode_meta_page(const DbMeta& meta);
// Checks, in order: Meta page type, page id 0, "QVMT", meta format 1,
// schema 1. next_id and the costs are taken as stored.
[[nodiscard]] Result<DbMeta> decode_meta_page(const Page& page);

}  // namespace qv
