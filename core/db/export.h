// The export document: the portable JSON text of a database's live records,
// and the conversions between it and records.
//
// Document (pretty JSON, two blanks of indent, keys in this order, no line
// break after the final brace):
//
//   {
//     "format": "quelvarin-export",          the format tag
//     "version": 1,                           the document version
//     "exported_at": "2024-01-31T12:00:00Z",  UTC, see format_utc_timestamp
//     "records": [                            ascending id; [] when empty
//       {
//         "id": 1,                            unsigned 64-bit, exact
//         "collection": "notes",
//         "version": 1,                       unsigned 32-bit
//         "created_at": 1700000000000,        signed 64-bit ms
//         "updated_at": 1700000000000,        signed 64-bit ms
//         "deleted": false,
//         "payload": "text"                   or {"__binary__": "//4="}
//       }
//     ]
//   }
//
// A payload that is valid UTF-8 is written as a string; any other payload as
// an object whose one member "__binary__" holds its standard Base64.
//
// Reading accepts each of the two record types as an object (members in any
// order, other keys skipped, each known key exactly once) or as an array of
// its fields in the order above. Faults are reported with the reader's
// wording and place ("missing field `version` at line 1 column 2"), all as
// ImportFormat. Reading touches no database; the caller writes only after
// records_from_export succeeded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/record.h"
#include "core/util/bytes.h"
#include "core/util/result.h"

namespace qv {

inline constexpr std::string_view kExportFormatTag = "quelvarin-export";
inline constexpr uint32_t kExportVersion = 1;

struct PayloadValue {
  enum class Kind { Text, Binary };
  Kind kind = Kind::Text;
  std::string text;  // the UTF-8 text, or the Base64 text of a Binary payload

  // Text when the bytes are valid UTF-8, else Binary with their Base64.
  static PayloadValue from_bytes(ByteView payload);
  // Text gives its bytes. Binary is decoded by base64_decode_lenient
  // (core/util/base64.h), whose fault fails with ImportFormat and its text,
  // "invalid base64 character: 'x'".
  [[nodiscard]] Result<Bytes> to_bytes() &&;

  bool operator==(const PayloadValue&) const = default;
};

struct ExportRecord {
  uint64_t id = 0;
  std::string collection;
  uint32_t version = 0;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  bool deleted = false;
  PayloadValue payload;

  bool operator==(const ExportRecord&) const = default;
};

struct ExportFile {
  std::string format;
  uint32_t version = 0;
  std::string exported_at;
  std::vector<ExportRecord> records;

  bool operator==(const ExportFile&) const = default;
};

// The document of `records` (taken in the order given), made at `now_seconds`.
[[nodiscard]] ExportFile build_export(std::vector<Record> records, int64_t now_seconds);

// The pretty JSON text of `file`; ExportFormat if the writer fails.
[[nodiscard]] Result<std::string> export_to_json(const ExportFile& file);

// Parses a document; ImportFormat with the reader's message on any fault.
// Neither the tag nor the version is checked here.
[[nodiscard]] Result<ExportFile> export_from_json(std::string_view text);

// The records of a document, in document order. Checks, in this order: the
// format tag ("unexpected format: {tag}"), the version ("unsupported export
// version: {n}"), then each payload. No other field is checked.
[[nodiscard]] Result<std::vector<Record>> records_from_export(ExportFile file);

// "YYYY-MM-DDTHH:MM:SSZ" in UTC, the year zero-padded to four digits and
// written in full beyond 9999. Negative times are taken as 0.
[[nodiscard]] std::string format_utc_timestamp(int64_t seconds);

// Whole seconds of the wall clock since the Unix epoch; 0 before the epoch.
[[nodiscard]] int64_t unix_seconds_now();

}  // namespace qv
