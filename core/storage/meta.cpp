/*
 * Encodes and decodes the meta page body at the fixed offsets given in its header, and holds the
 * two bounds applied to decoded values: the key-derivation cost limits and the next_id range.
 * decode_meta_page checks only page type, page id, magic and the two versions. next_id and the
 * costs are returned as stored, for check_next_id and kdf_cost_refusal to judge.
 */
#include "core/storage/meta.h"

#include <cstring>

namespace qv {
namespace {

constexpr uint8_t kMetaMagic[4] = {'Q', 'V', 'M', 'T'};

}  // namespace

std::optional<std::string> kdf_cost_refusal(const KdfParams& params,
                                            uint64_t machine_memory_bytes) {
  // m_cost is in KiB. It is widened to 64 bits before multiplying so that UINT32_MAX cannot
  // overflow.
  const uint64_t memory = uint64_t{params.m_cost} * 1024;
  // For example, 65536 KiB is 67108864 bytes, which is allowed on any machine with at least 128
  // MiB.
  if (memory > machine_memory_bytes / 2) {
    return "the key derivation asks for " + std::to_string(params.m_cost) +
           " KiB of memory, more than half of this machine's " +
           std::to_string(machine_memory_bytes / 1024) + " KiB";
  }
  // Both factors are 32-bit, so their product fits in 64 bits. The default of 3 passes over 65536
  // KiB equals kDefaultKdfWork, and 48 passes equal kMaxKdfWork exactly, which is still allowed
  // because the comparison is strict.
  const uint64_t work = uint64_t{params.t_cost} * params.m_cost;
  if (work > kMaxKdfWork) {
    return "the key derivation asks for " + std::to_string(params.t_cost) + " passes over " +
           std::to_string(params.m_cost) + " KiB, more than " + std::to_string(kMaxKdfWork) +
           " KiB-passes (16 times the default 3 passes over 65536 KiB)";
  }
  return std::nullopt;
}

Result<void> check_next_id(const DbMeta& meta, uint64_t max_record_id) {
  if (meta.next_id == 0) return CoreError::meta_invalid("next_id is 0");
  // next_id is nonzero here, so next_id - 1 cannot wrap. The accepted range is 1 through
  // max_record_id + 1.
  if (meta.next_id - 1 > max_record_id) {
    return CoreError::meta_invalid("next_id " + std::to_string(meta.next_id) +
                                   " is beyond the largest record id " +
                                   std::to_string(max_record_id));
  }
  return success();
}

Page encode_meta_page(const DbMeta& meta) {
  Page page = Page::make(0, PageType::Meta);
  uint8_t* body = page.body.data();
  std::memcpy(body, kMetaMagic, 4);
  store_le<uint32_t>(body + 4, meta.format_version);
  store_le<uint32_t>(body + 8, meta.schema_version);
  store_le<uint64_t>(body + 12, meta.next_id);
  std::memcpy(body + 20, meta.salt.data(), meta.salt.size());
  store_le<uint32_t>(body + 52, meta.m_cost);
  store_le<uint32_t>(body + 56, meta.t_cost);
  store_le<uint32_t>(body + 60, meta.p_cost);
  return page;
}

Result<DbMeta> decode_meta_page(const Page& page) {
  if (page.page_type != PageType::Meta) {
    return CoreError::meta_invalid(std::string("expected Meta page, got ") +
                                   page_type_name(page.page_type));
  }
  if (page.page_id != 0) {
    return CoreError::meta_invalid("expected page id 0, got " + std::to_string(page.page_id));
  }
  const uint8_t* body = page.body.data();
  if (std::memcmp(body, kMetaMagic, 4) != 0) {
    // The four stored bytes are listed as numbers, since damaged bytes need not be printable.
    return CoreError::meta_invalid("bad magic: got " +
                                   format_byte_list({body[0], body[1], body[2], body[3]}));
  }
  const auto format_version = load_le<uint32_t>(body + 4);
  if (format_version != kMetaFormatVersion) {
    return CoreError::meta_invalid("unsupported meta format version " +
                                   std::to_string(format_version));
  }
  const auto schema_version = load_le<uint32_t>(body + 8);
  if (schema_version != kSchemaVersion) {
    return CoreError::schema_version_mismatch(schema_version, kSchemaVersion);
  }
  // format_version and schema_version keep their defaults, which equal the values just checked.
  DbMeta meta;
  meta.next_id = load_le<uint64_t>(body + 12);
  std::memcpy(meta.salt.data(), body + 20, meta.salt.size());
  meta.m_cost = load_le<uint32_t>(body + 52);
  meta.t_cost = load_le<uint32_t>(body + 56);
  meta.p_cost = load_le<uint32_t>(body + 60);
  return meta;
}

}  // namespace qv
