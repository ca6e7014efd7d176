// The version-snapshot text: what a record of the collection "_versions"
// holds about one earlier payload of another record.
//
// The text is one compact JSON object with exactly these members, in this
// order (ascending byte order of the keys), and no whitespace anywhere:
//
//   "created_at"           integer  when the snapshot was taken (ms since the epoch)
//   "original_collection"  string   the record's collection at that time
//   "payload"              string   the old payload, standard Base64 with padding
//   "record_id"            integer  the record the snapshot belongs to
//   "version"              integer  the snapshot's version number (unsigned 32-bit)
//
// e.g.
// {"created_at":1700000000000,"original_collection":"notes","payload":"aGk=","record_id":1,"version":1}
//
// Strings follow the writer's escaping rule (core/util/json.h). A snapshot text may
// be at most kMaxSnapshotText bytes; the caller checks that before writing.
// Nothing here touches the database: building and reading the text only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/bytes.h"

namespace qv {

inline constexpr std::string_view kVersionsCollection = "_versions";
inline constexpr size_t kMaxSnapshotText = 7972;

// One snapshot as history gives it. The snapshot record's own id and time
// stamps are not part of it.
struct VersionEntry {
  uint64_t record_id = 0;
  uint32_t version = 0;
  int64_t created_at = 0;
  std::string original_collection;
  Bytes payload;

  bool operator==(const VersionEntry&) const = default;
};

// The snapshot text of `old_payload` (any bytes).
[[nodiscard]] std::string snapshot_text(int64_t created_at, std::string_view original_collection,
                                        ByteView old_payload, uint64_t record_id, uint32_t version);

// Reads a snapshot record's payload. nullopt means "skip this snapshot": the
// payload is not UTF-8 or not one JSON document; "record_id" or "version" is
// missing or not a non-negative integer of at most 64 bits (no fraction or
// exponent); "payload" is missing, not a string, or not canonical Base64.
// Read leniently: "version" keeps its low 32 bits; "created_at" is 0 unless
// it is an integer that fits 64 signed bits; "original_collection" is empty
// unless it is a string. A value that is not an object has none of the
// members. Other members are ignored.
[[nodiscard]] std::optional<VersionEntry> parse_snapshot(ByteView payload);

}  // namespace qv
