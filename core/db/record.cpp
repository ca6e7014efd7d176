/*
 * Encodes a Record into the layout described in record.h and decodes it back. record_to_bytes
 * appends the fields in layout order. record_from_bytes reads them in the same order through
 * Reader, which keeps a cursor and fails with a Serialization error naming the first field that
 * runs past the end. Decoding also checks that the collection is UTF-8 and that the deleted byte
 * is 0 or 1. It stops after the payload, so any trailing bytes are ignored.
 */
#include "core/db/record.h"

#include "core/util/utf8.h"

namespace qv {
namespace {

// Reads the fixed-width fields of an encoding front to back; every read that
// would run past the end fails the whole decode.
class Reader {
 public:
  explicit Reader(ByteView bytes) : bytes_(bytes) {}

  template <typename Int>
  [[nodiscard]] Result<Int> number(const char* field) {
    // Takes exactly sizeof(Int) bytes, so a uint8_t field consumes one byte and a uint64_t field
    // eight.
    QV_ASSIGN_OR_RETURN(const ByteView raw, take(sizeof(Int), field));
    return load_le<Int>(raw.data());
  }

  [[nodiscard]] Result<ByteView> take(uint64_t count, const char* field) {
    // Written as a subtraction because at_ never exceeds the size. With a corrupt length near
    // 2^64, count + at_ would wrap around and pass the check.
    if (count > bytes_.size() - at_) {
      return CoreError::serialization(std::string("record is cut short in its ") + field);
    }
    const ByteView out = bytes_.subspan(at_, count);
    at_ += count;
    return out;
  }

 private:
  ByteView bytes_;
  size_t at_ = 0;
};

}  // namespace

Result<Bytes> record_to_bytes(const Record& record) {
  Bytes out;
  // Reserves the exact size, 45 + L + P. The tests' sample record, with collection "notes" and
  // payload "hi", gives 52 bytes.
  out.reserve(kRecordFixedSize + record.collection.size() + record.payload.size());
  append_le<uint64_t>(out, record.id);
  append_le<uint64_t>(out, record.collection.size());
  append_bytes(out, as_bytes(record.collection));
  append_le<uint32_t>(out, record.version);
  append_le<int64_t>(out, record.created_at);
  append_le<int64_t>(out, record.updated_at);
  out.push_back(record.deleted ? 1 : 0);
  append_le<uint64_t>(out, record.payload.size());
  append_bytes(out, record.payload);
  return out;
}

Result<Record> record_from_bytes(ByteView bytes) {
  Reader reader(bytes);
  Record record;
  QV_ASSIGN_OR_RETURN(record.id, reader.number<uint64_t>("id"));
  QV_ASSIGN_OR_RETURN(const uint64_t collection_length,
                      reader.number<uint64_t>("collection length"));
  QV_ASSIGN_OR_RETURN(const ByteView collection, reader.take(collection_length, "collection"));
  if (const auto error = find_utf8_error(collection)) {
    return CoreError::serialization("record collection is not UTF-8: " + utf8_error_text(*error));
  }
  record.collection.assign(as_text(collection));
  QV_ASSIGN_OR_RETURN(record.version, reader.number<uint32_t>("version"));
  QV_ASSIGN_OR_RETURN(record.created_at, reader.number<int64_t>("created_at"));
  QV_ASSIGN_OR_RETURN(record.updated_at, reader.number<int64_t>("updated_at"));
  // Read as a raw byte so that values 2 to 255 fail instead of quietly becoming true.
  QV_ASSIGN_OR_RETURN(const uint8_t deleted, reader.number<uint8_t>("deleted flag"));
  if (deleted > 1) {
    return CoreError::serialization(
        "invalid value for the deleted flag: " + std::to_string(deleted) + ", expected 0 or 1");
  }
  record.deleted = deleted == 1;
  QV_ASSIGN_OR_RETURN(const uint64_t payload_length, reader.number<uint64_t>("payload length"));
  QV_ASSIGN_OR_RETURN(const ByteView payload, reader.take(payload_length, "payload"));
  // Copies the payload out of the input view, so the record outlives the buffer it was decoded
  // from.
  record.payload.assign(payload.begin(), payload.end());
  return record;
}

}  // namespace qv
