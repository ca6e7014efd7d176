// The engine's single error type.
//
// Every engine operation that can fail returns a Result<T> (core/util/result.h)
// holding either its value or one CoreError. A CoreError has a kind (24 of
// them, numbered in the order below) and the values of that kind; message()
// renders the kind's fixed English template with those values. The message is
// the only form in which an engine error leaves the engine.
//
// I/O errors carry a category and a text. Operating-system errors are turned
// into an IoError in exactly one place, the POSIX file layer (posix_file.cpp);
// texts the engine builds itself ("page offset overflow", ...) are made with
// IoError::engine().
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>

namespace qv {

enum class ErrorKind : uint8_t {
  InvalidMagic = 0,
  UnsupportedFormatVersion = 1,
  InvalidPageType = 2,
  InvalidPageSize = 3,
  BufferTooSmall = 4,
  ChecksumMismatch = 5,
  WalInvalidOpCode = 6,
  WalInvalidMagic = 7,
  WalTruncated = 8,
  WalChecksumMismatch = 9,
  WalUnknownTx = 10,
  KeyDerivation = 11,
  CiphertextTooShort = 12,
  DecryptionFailed = 13,
  PayloadTooLarge = 14,
  CollectionNameTooLong = 15,
  UnknownCollection = 16,
  RecordNotFound = 17,
  MetaInvalid = 18,
  SchemaVersionMismatch = 19,
  Serialization = 20,
  ExportFormat = 21,
  ImportFormat = 22,
  Io = 23,
};

// What kind of I/O failure an IoError is. `Os` carries the errno in `os_code`;
// the others are the categories of the errors the engine builds itself.
enum class IoCategory : uint8_t {
  Os,
  InvalidData,
  InvalidInput,
  UnexpectedEof,
  WriteZero,
};

struct IoError {
  IoCategory category = IoCategory::Os;
  int os_code = 0;   // errno, for IoCategory::Os (kept when the text is wrapped)
  std::string text;  // the full rendered text

  // "Resource temporarily unavailable (os error 11)".
  static IoError from_errno(int code);
  static IoError engine(IoCategory category, std::string text);
  // The same category and code with a new text, e.g. "failed to lock {}: {}".
  [[nodiscard]] IoError wrapped(std::string new_text) const;

  bool operator==(const IoError&) const = default;
};

class CoreError {
 public:
  using Magic = std::array<uint8_t, 4>;

  static CoreError invalid_magic(Magic found);
  static CoreError unsupported_format_version(uint16_t found);
  static CoreError invalid_page_type(uint8_t tag);
  static CoreError invalid_page_size(uint64_t expected, uint64_t found);
  static CoreError buffer_too_small(uint64_t needed, uint64_t found);
  static CoreError checksum_mismatch(uint64_t page_id, uint32_t stored, uint32_t computed);
  static CoreError wal_invalid_op_code(uint8_t op);
  static CoreError wal_invalid_magic(Magic found);
  static CoreError wal_truncated();
  static CoreError wal_checksum_mismatch(uint32_t stored, uint32_t computed);
  static CoreError wal_unknown_tx(uint64_t tx_id);
  static CoreError key_derivation();
  static CoreError ciphertext_too_short(uint64_t needed, uint64_t found);
  static CoreError decryption_failed();
  static CoreError payload_too_large(uint64_t size, uint64_t max);
  static CoreError collection_name_too_long(uint64_t length, uint64_t max);
  static CoreError unknown_collection(std::string name);
  static CoreError record_not_found(uint64_t id);
  static CoreError meta_invalid(std::string reason);
  static CoreError schema_version_mismatch(uint32_t stored, uint32_t expected);
  static CoreError serialization(std::string reason);
  static CoreError export_format(std::string reason);
  static CoreError import_format(std::string reason);
  static CoreError io(IoError error);

  [[nodiscard]] ErrorKind kind() const { return kind_; }
  // The kind's template with its values filled in; nothing added.
  [[nodiscard]] std::string message() const;

  // The values, for callers and tests that look inside. Which of them a kind
  // uses follows the template order: first(), second(), third() for numbers,
  // text() for the kinds with a text, magic() for the two magic kinds.
  [[nodiscard]] uint64_t first() const { return numbers_[0]; }
  [[nodiscard]] uint64_t second() const { return numbers_[1]; }
  [[nodiscard]] uint64_t third() const { return numbers_[2]; }
  [[nodiscard]] const std::string& text() const { return text_; }
  [[nodiscard]] Magic magic() const;
  [[nodiscard]] const IoError& io_error() const { return io_; }

  bool operator==(const CoreError&) const = default;

 private:
  CoreError(ErrorKind kind, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0)
      : kind_(kind), numbers_{a, b, c} {}

  ErrorKind kind_;
  std::array<uint64_t, 3> numbers_;
  std::string text_;
  IoError io_;
};

// "[1, 2, 3, 4]": the list form of four magic bytes, shared with the meta page.
std::string format_byte_list(const std::array<uint8_t, 4>& bytes);

}  // namespace qv
