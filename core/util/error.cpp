/*
 * Builds the engine's CoreError values and renders them as text. Each factory stores its kind with
 * either up to three numbers in template order, a text, or an IoError, and leaves the other fields
 * zero or empty, so defaulted equality compares only what the kind carries. message() then fills
 * that kind's fixed template from those fields. Magic bytes are packed into the first number and
 * unpacked by magic(). IoError builds its full text once, and wrapped() swaps that text while
 * keeping category and code.
 */
#include "core/util/error.h"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace qv {
namespace {

// Formats the low 32 bits as lowercase hex padded to at least eight digits, e.g. 255 becomes
// "0x000000ff" and 0xabcdef12 stays "0xabcdef12"; the longest result, ten characters plus the
// terminator, fits the buffer.
std::string hex32(uint64_t value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%08x", static_cast<unsigned>(value));
  return buffer;
}

// Packs the four bytes little-endian into one number, byte 0 lowest, so {1, 2, 3, 4} becomes
// 0x04030201; magic() undoes exactly this shift order to return the bytes in the order given.
uint64_t pack_magic(const CoreError::Magic& magic) {
  return uint64_t{magic[0]} | uint64_t{magic[1]} << 8 | uint64_t{magic[2]} << 16 |
         uint64_t{magic[3]} << 24;
}

}  // namespace

// The text is the system's message followed by the code, as in "No such file or directory (os
// error 2)", with category Os keeping the errno for callers that test it.
IoError IoError::from_errno(int code) {
  // strerror_r (GNU form) never fails; it may return a static string instead of
  // filling the buffer.
  char buffer[256];
  const char* message = strerror_r(code, buffer, sizeof buffer);
  return IoError{IoCategory::Os, code,
                 std::string(message) + " (os error " + std::to_string(code) + ")"};
}

// Engine-built errors carry no errno, so os_code is 0 whatever the category.
IoError IoError::engine(IoCategory category, std::string text) {
  return IoError{category, 0, std::move(text)};
}

// Only the text changes, so the errno stays testable after context is added in front of the old
// text.
IoError IoError::wrapped(std::string new_text) const {
  return IoError{category, os_code, std::move(new_text)};
}

// Prints each byte in decimal, separated by ", ": {1, 2, 3, 4} gives "[1, 2, 3, 4]".
std::string format_byte_list(const std::array<uint8_t, 4>& bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

// The magic is kept packed in the first number; message() and magic() read it back from there.
CoreError CoreError::invalid_magic(Magic found) {
  return {ErrorKind::InvalidMagic, pack_magic(found)};
}
CoreError CoreError::unsupported_format_version(uint16_t found) {
  return {ErrorKind::UnsupportedFormatVersion, found};
}
CoreError CoreError::invalid_page_type(uint8_t tag) { return {ErrorKind::InvalidPageType, tag}; }
CoreError CoreError::invalid_page_size(uint64_t expected, uint64_t found) {
  return {ErrorKind::InvalidPageSize, expected, found};
}
CoreError CoreError::buffer_too_small(uint64_t needed, uint64_t found) {
  return {ErrorKind::BufferTooSmall, needed, found};
}
// Page id, stored and computed checksum go into the three numbers in that order, matching "on page
// a: expected b, got c".
CoreError CoreError::checksum_mismatch(uint64_t page_id, uint32_t stored, uint32_t computed) {
  return {ErrorKind::ChecksumMismatch, page_id, stored, computed};
}
CoreError CoreError::wal_invalid_op_code(uint8_t op) { return {ErrorKind::WalInvalidOpCode, op}; }
CoreError CoreError::wal_invalid_magic(Magic found) {
  return {ErrorKind::WalInvalidMagic, pack_magic(found)};
}
// Kinds with no values keep all three numbers at zero, so any two errors of such a kind compare
// equal.
CoreError CoreError::wal_truncated() { return {ErrorKind::WalTruncated}; }
CoreError CoreError::wal_checksum_mismatch(uint32_t stored, uint32_t computed) {
  return {ErrorKind::WalChecksumMismatch, stored, computed};
}
CoreError CoreError::wal_unknown_tx(uint64_t tx_id) { return {ErrorKind::WalUnknownTx, tx_id}; }
CoreError CoreError::key_derivation() { return {ErrorKind::KeyDerivation}; }
CoreError CoreError::ciphertext_too_short(uint64_t needed, uint64_t found) {
  return {ErrorKind::CiphertextTooShort, needed, found};
}
CoreError CoreError::decryption_failed() { return {ErrorKind::DecryptionFailed}; }
CoreError CoreError::payload_too_large(uint64_t size, uint64_t max) {
  return {ErrorKind::PayloadTooLarge, size, max};
}
CoreError CoreError::collection_name_too_long(uint64_t length, uint64_t max) {
  return {ErrorKind::CollectionNameTooLong, length, max};
}
// Text kinds go through the private constructor with the numbers zeroed and set text_ afterwards,
// since the constructor takes numbers only.
CoreError CoreError::unknown_collection(std::string name) {
  CoreError error(ErrorKind::UnknownCollection);
  error.text_ = std::move(name);
  return error;
}
CoreError CoreError::record_not_found(uint64_t id) { return {ErrorKind::RecordNotFound, id}; }
CoreError CoreError::meta_invalid(std::string reason) {
  CoreError error(ErrorKind::MetaInvalid);
  error.text_ = std::move(reason);
  return error;
}
CoreError CoreError::schema_version_mismatch(uint32_t stored, uint32_t expected) {
  return {ErrorKind::SchemaVersionMismatch, stored, expected};
}
CoreError CoreError::serialization(std::string reason) {
  CoreError error(ErrorKind::Serialization);
  error.text_ = std::move(reason);
  return error;
}
CoreError CoreError::export_format(std::string reason) {
  CoreError error(ErrorKind::ExportFormat);
  error.text_ = std::move(reason);
  return error;
}
CoreError CoreError::import_format(std::string reason) {
  CoreError error(ErrorKind::ImportFormat);
  error.text_ = std::move(reason);
  return error;
}
// The IoError is kept whole, so io_error() still reports its category and errno, while message()
// shows only its text.
CoreError CoreError::io(IoError io) {
  CoreError error(ErrorKind::Io);
  error.io_ = std::move(io);
  return error;
}

// Reverses pack_magic: byte i comes from bits 8i to 8i+7 of the first number. This is meaningful
// only for the two magic kinds; other kinds give the low bytes of whatever their first number
// holds.
CoreError::Magic CoreError::magic() const {
  const uint64_t packed = numbers_[0];
  return {static_cast<uint8_t>(packed), static_cast<uint8_t>(packed >> 8),
          static_cast<uint8_t>(packed >> 16), static_cast<uint8_t>(packed >> 24)};
}

// Each case reads only the fields its factory filled; the numbers are copied out first so a, b and
// c name them in template order.
std::string CoreError::message() const {
  using std::to_string;
  const auto [a, b, c] = numbers_;
  switch (kind_) {
    case ErrorKind::InvalidMagic:
      return "invalid magic bytes: got " + format_byte_list(magic());
    case ErrorKind::UnsupportedFormatVersion:
      return "unsupported format version: " + to_string(a);
    case ErrorKind::InvalidPageType:
      return "invalid page type tag: " + to_string(a);
    case ErrorKind::InvalidPageSize:
      return "invalid page size: expected " + to_string(a) + " bytes, got " + to_string(b);
    case ErrorKind::BufferTooSmall:
      return "buffer too small: need at least " + to_string(a) + " bytes, got " + to_string(b);
    case ErrorKind::ChecksumMismatch:
      return "checksum mismatch on page " + to_string(a) + ": expected " + hex32(b) + ", got " +
             hex32(c);
    case ErrorKind::WalInvalidOpCode:
      return "WAL invalid op code: " + to_string(a);
    case ErrorKind::WalInvalidMagic:
      return "WAL invalid magic: got " + format_byte_list(magic());
    case ErrorKind::WalTruncated:
      return "WAL record is truncated";
    case ErrorKind::WalChecksumMismatch:
      // Here the two checksums sit in the first and second numbers, unlike page checksums, where
      // the page id comes first.
      return "WAL checksum mismatch: expected " + hex32(a) + ", got " + hex32(b);
    case ErrorKind::WalUnknownTx:
      return "WAL operation on unknown tx_id " + to_string(a);
    case ErrorKind::KeyDerivation:
      return "key derivation failed";
    case ErrorKind::CiphertextTooShort:
      return "ciphertext is too short: need at least " + to_string(a) + " bytes, got " +
             to_string(b);
    case ErrorKind::DecryptionFailed:
      return "decryption failed: authentication tag mismatch";
    case ErrorKind::PayloadTooLarge:
      return "record payload too large: " + to_string(a) + " bytes, max " + to_string(b);
    case ErrorKind::CollectionNameTooLong:
      return "collection name too long: " + to_string(a) + " bytes, max " + to_string(b);
    case ErrorKind::UnknownCollection:
      return "unknown collection: " + text_;
    case ErrorKind::RecordNotFound:
      return "record not found: id " + to_string(a);
    case ErrorKind::MetaInvalid:
      return "meta page is invalid: " + text_;
    case ErrorKind::SchemaVersionMismatch:
      return "schema version mismatch: db is v" + to_string(a) + ", code expects v" + to_string(b);
    case ErrorKind::Serialization:
      return "serialization error: " + text_;
    case ErrorKind::ExportFormat:
      return "export format error: " + text_;
    case ErrorKind::ImportFormat:
      return "import format error: " + text_;
    case ErrorKind::Io:
      // The IoError text is already complete, with its errno suffix or wrapping included, so
      // nothing is appended.
      return "I/O error: " + io_.text;
  }
  // Reached only for a kind value outside the enumerators, which yields an empty message.
  return {};
}

}  // namespace qv
