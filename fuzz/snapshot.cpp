// Fuzz target: parse_snapshot of any bytes.
//
// Properties: a snapshot that is read back gives, written again with
// snapshot_text, a text that reads back to the same entry; the text of the
// input bytes taken as an old payload always reads back.
#include "core/db/snapshot.h"

#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const qv::ByteView input(data, size);
  const std::optional<qv::VersionEntry> entry = qv::parse_snapshot(input);
  if (entry) {
    const std::string text = qv::snapshot_text(entry->created_at, entry->original_collection,
                                               entry->payload, entry->record_id, entry->version);
    const auto again = qv::parse_snapshot(qv::as_bytes(text));
    FUZZ_CHECK(again && *again == *entry);
  }

  const std::string text = qv::snapshot_text(-5, "notes", input, 7, 3);
  const auto own = qv::parse_snapshot(qv::as_bytes(text));
  FUZZ_CHECK(own && own->payload == qv::Bytes(data, data + size) && own->record_id == 7 &&
             own->version == 3 && own->created_at == -5 && own->original_collection == "notes");
  return 0;
}
