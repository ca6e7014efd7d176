/*
 * Seals a Record into a blob tied to its id, opens such a blob back into a Record, and places a
 * sealed blob in the body of the record's Data page. seal_record passes record.id to record_aad,
 * and open_record passes expected_id the same way, then also checks the decoded id against it.
 */
#include "core/sealed_record.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace qv {

Result<Bytes> seal_record(const Record& record, const SecretKey& record_key) {
  QV_ASSIGN_OR_RETURN(const Bytes encoding, record_to_bytes(record));
  return seal(record_key, encoding, record_aad(record.id));
}

Result<Record> open_record(ByteView sealed, const SecretKey& record_key, uint64_t expected_id) {
  QV_ASSIGN_OR_RETURN(Bytes plaintext, open_sealed(record_key, sealed, record_aad(expected_id)));
  auto record = record_from_bytes(plaintext);
  // The plaintext is the record itself; don't leave a copy behind in freed memory.
  OPENSSL_cleanse(plaintext.data(), plaintext.size());
  // The check runs after the cleanse, so the plaintext is wiped even when decoding failed.
  if (!record.ok()) return std::move(record).error();
  if (record->id != expected_id) {
    return CoreError::serialization("record id mismatch: expected " + std::to_string(expected_id) +
                                    ", found " + std::to_string(record->id));
  }
  return record;
}

Result<Page> record_data_page(uint64_t id, ByteView sealed) {
  if (sealed.size() > BODY_SIZE) return CoreError::payload_too_large(sealed.size(), BODY_SIZE);
  // Record id n is stored on page n + 1, because page 0 is the meta page.
  Page page = Page::make(id + 1, PageType::Data);
  std::copy(sealed.begin(), sealed.end(), page.body.begin());
  return page;
}

}  // namespace qv
