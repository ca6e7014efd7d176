// Fuzz target: tokenize of any bytes (valid UTF-8 or not).
//
// Properties: the tokens are distinct and sorted bytewise, each 2 to 64
// bytes of valid UTF-8 and no stop word.
#include "core/db/tokenizer.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "core/util/utf8.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto tokens = qv::tokenize(text);
  FUZZ_CHECK(std::is_sorted(tokens.begin(), tokens.end()));
  FUZZ_CHECK(std::adjacent_find(tokens.begin(), tokens.end()) == tokens.end());
  for (const auto& token : tokens) {
    FUZZ_CHECK(token.size() >= qv::kMinTokenBytes && token.size() <= qv::kMaxTokenBytes);
    FUZZ_CHECK(qv::is_valid_utf8(qv::as_bytes(token)));
    FUZZ_CHECK(!qv::is_stop_word(token));
  }
  return 0;
}
