// A record sealed under its own key, and the data page that carries it.
//
// Sealed record: seal() of the record's encoding (core/db/record.h) under the
// record key of its id, with the record associated data of its id:
//   12-byte nonce | ciphertext (45 + L + P bytes) | 16-byte tag
// 73 + L + P bytes in all. Record n lives in page n + 1: a Data page whose body
// holds the sealed record from byte 0, followed by zeros up to BODY_SIZE. The
// page stores no length, so a record fits when L + P is at most 7991.
#pragma once

#include "core/db/record.h"
#include "core/storage/page.h"
#include "core/util/crypto.h"

namespace qv {

// Sealing binds a record to its id twice: through the record key of the id
// and through the associated data naming it.
[[nodiscard]] Result<Bytes> seal_record(const Record& record, const SecretKey& record_key);
// Opens a sealed record as record `expected_id`; a record that decodes to
// another id fails with "record id mismatch: expected {}, found {}".
[[nodiscard]] Result<Record> open_record(ByteView sealed, const SecretKey& record_key,
                                         uint64_t expected_id);

// Opens the sealed record that a data page's body carries as record `id`.
// The page stores no length and a sealed record may itself end in zero bytes
// (its tag is random), so the zero fill is cut off and the zeros are put back
// one at a time until the tag verifies: only the true length verifies, and it
// is found on the first try unless the tag ends in a zero byte. Gives the
// first attempt's error when none verifies.
[[nodiscard]] Result<Record> open_record_from_body(ByteView body, const SecretKey& record_key,
                                                   uint64_t id);

// The length of `bytes` without its trailing zero bytes.
[[nodiscard]] size_t length_without_trailing_zeros(ByteView bytes);

// The data page of record `id`. A sealed record longer than the body fails
// with PayloadTooLarge (its length, BODY_SIZE).
[[nodiscard]] Result<Page> record_data_page(uint64_t id, ByteView sealed);

}  // namespace qv
