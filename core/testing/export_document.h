// Export documents for tests of import: the document's frame around records
// written as JSON, and one record of the collection "notes".
#pragma once

#include <cstdint>
#include <string>

namespace qv::testing {

// {"format":"quelvarin-export","version":1,"exported_at":"x","records":[...]}
// around `records`, a comma-separated list of records as JSON.
[[nodiscard]] std::string export_document(const std::string& records);

// One live record of `collection`, version 1, created at 1000 and updated at
// 2000, whose payload is `payload` as it stands between the JSON quotes.
[[nodiscard]] std::string export_record_json(uint64_t id, const std::string& payload,
                                             const std::string& collection = "notes");

}  // namespace qv::testing
