/*
 * Seals a record's encoding under its key, with its id as associated data, and opens it again. It
 * also recovers a sealed record from a zero-filled page body that stores no length.
 * open_record_from_body first trims the fill with length_without_trailing_zeros, then widens the
 * candidate length one byte at a time until the tag verifies. record_data_page places the sealed
 * bytes at the start of page id + 1.
 */
#include "core/db/sealed_record.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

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
  // The wipe runs before every later return, including a decode failure; the record already holds
  // its own copies of the fields.
  if (!record.ok()) return std::move(record).error();
  // The associated data already bound the id; this check also rejects an encoding whose own id
  // field differs.
  if (record->id != expected_id) {
    return CoreError::serialization("record id mismatch: expected " + std::to_string(expected_id) +
                                    ", found " + std::to_string(record->id));
  }
  return record;
}

size_t length_without_trailing_zeros(ByteView bytes) {
  // Eight bytes at a time: a data page's body is mostly zero fill, and this
  // runs for every record read from the page file.
  size_t end = bytes.size();
  while (end >= sizeof(uint64_t)) {
    uint64_t word;
    std::memcpy(&word, bytes.data() + end - sizeof word, sizeof word);
    if (word != 0) break;
    end -= sizeof word;
  }
  while (end > 0 && bytes[end - 1] == 0) --end;
  return end;
}

Result<Record> open_record_from_body(ByteView body, const SecretKey& record_key, uint64_t id) {
  const size_t length = length_without_trailing_zeros(body);
  Result<Record> first = open_record(body.first(length), record_key, id);
  if (first.ok()) return first;
  const auto retryable = [](const CoreError& error) {
    return error.kind() == ErrorKind::DecryptionFailed ||
           error.kind() == ErrorKind::CiphertextTooShort;
  };
  // Any other error, such as a decode failure after the tag verified, means the length was already
  // right, so longer lengths cannot help.
  if (!retryable(first.error())) return first;
  // Each step puts back one more zero of the fill, up to the whole body; lengths below
  // kSealOverhead are skipped.
  for (size_t longer = std::max(length + 1, kSealOverhead); longer <= body.size(); ++longer) {
    Result<Record> attempt = open_record(body.first(longer), record_key, id);
    if (attempt.ok() || !retryable(attempt.error())) return attempt;
  }
  return first;
}

Result<Page> record_data_page(uint64_t id, ByteView sealed) {
  if (sealed.size() > BODY_SIZE) return CoreError::payload_too_large(sealed.size(), BODY_SIZE);
  Page page = Page::make(id + 1, PageType::Data);
  std::copy(sealed.begin(), sealed.end(), page.body.begin());
  return page;
}

}  // namespace qv
