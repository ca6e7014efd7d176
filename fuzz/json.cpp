// Fuzz target: the engine's JSON reader and writer.
//
// Properties: a parsed document written compact and pretty reads back to a
// document that writes the same compact text; a refused text gives a place
// inside it (line and column counted as the reader says).
#include "core/util/json.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = qv::parse_json(text);
  if (parsed.index() == 1) {
    const qv::JsonError& error = std::get<1>(parsed);
    FUZZ_CHECK(error.line >= 1 && !error.message.empty());
    FUZZ_CHECK(error.column <= size);
    return 0;
  }
  const std::string compact = qv::to_compact_json(std::get<0>(parsed));
  auto again = qv::parse_json(compact);
  FUZZ_CHECK(again.index() == 0);
  FUZZ_CHECK(qv::to_compact_json(std::get<0>(again)) == compact);
  auto pretty = qv::parse_json(qv::to_pretty_json(std::get<0>(parsed)));
  FUZZ_CHECK(pretty.index() == 0 && qv::to_compact_json(std::get<0>(pretty)) == compact);
  return 0;
}
