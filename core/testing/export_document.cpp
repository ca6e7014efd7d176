/*
 * Builds export JSON by plain string concatenation: one record object, and the document frame
 * around a list of them.
 */
#include "core/testing/export_document.h"

namespace qv::testing {

std::string export_document(const std::string& records) {
  return R"({"format":"quelvarin-export","version":1,"exported_at":"x","records":[)" + records +
         "]}";
}

std::string export_record_json(uint64_t id, const std::string& payload,
                               const std::string& collection) {
  // Collection and payload are pasted between quotes unescaped, so any quote or backslash in them
  // reaches the JSON as written.
  return R"({"id":)" + std::to_string(id) + R"(,"collection":")" + collection +
         R"(","version":1,"created_at":1000,"updated_at":2000,"deleted":false,"payload":")" +
         payload + "\"}";
}

}  // namespace qv::testing
