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
#include <optional>
#include <string>

#include "core/storage/page.h"
#include "core/util/crypto.h"
#include "core/util/result.h"

namespace qv {

inline constexpr uint32_t kMetaFormatVersion = 1;
inline constexpr uint32_t kSchemaVersion = 1;

struct DbMeta {
  uint64_t next_id = 1;
  uint32_t format_version = kMetaFormatVersion;
  uint32_t schema_version = kSchemaVersion;
  std::array<uint8_t, 32> salt{};
  uint32_t m_cost = 0;
  uint32_t t_cost = 0;
  uint32_t p_cost = 0;

  [[nodiscard]] KdfParams kdf_params() const { return {salt, m_cost, t_cost, p_cost}; }
  bool operator==(const DbMeta&) const = default;
};

// Bounds on what a stored meta page may ask for, checked at open after
// decode_meta_page and before anything is derived or sized from it. Every
// database this program creates uses KdfParams' defaults, 3 passes over 64
// MiB; a page asking for far more is damaged or crafted, and deriving from it
// could run for hours or exhaust the machine's memory.
//
// Argon2id work, passes times KiB of memory: the defaults' work, and the most
// a meta page may ask for, 16 times that (about 16 times the default open's
// derivation time; for instance 1 GiB with 3 passes, or 64 MiB with 48).
inline constexpr uint64_t kDefaultKdfWork = uint64_t{65536} * 3;
inline constexpr uint64_t kMaxKdfWork = 16 * kDefaultKdfWork;

// Why a database with these costs is not opened on a machine with
// `machine_memory_bytes` of memory, or nothing: memory of more than half the
// machine (the rest is the program's and everyone else's), or work above
// kMaxKdfWork. The costs' own checks (derive_master_key) come after this.
[[nodiscard]] std::optional<std::string> kdf_cost_refusal(const KdfParams& params,
                                                          uint64_t machine_memory_bytes);

// MetaInvalid for a next_id that no database of this program holds: 0 (ids
// start at 1, and a counter of 0 would hand out id 0, which no read finds),
// or one past the largest storable record id (whose page the page file
// cannot take: a record stored there would commit and then never reach the
// page file). `max_record_id` is that largest id.
[[nodiscard]] Result<void> check_next_id(const DbMeta& meta, uint64_t max_record_id);

[[nodiscard]] Page encode_meta_page(const DbMeta& meta);
// Checks, in order: Meta page type, page id 0, "QVMT", meta format 1,
// schema 1. next_id and the costs are taken as stored.
[[nodiscard]] Result<DbMeta> decode_meta_page(const Page& page);

}  // namespace qv
