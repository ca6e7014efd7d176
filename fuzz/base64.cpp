// Fuzz target: the strict Base64 decoder and the export document's lenient
// one, on the same text.
//
// Properties: the strict decoder accepts exactly what the encoder writes
// (decoding then encoding gives the text back); every text the strict
// decoder accepts, the lenient one decodes to the same bytes; every fault of
// the strict decoder is one of its four texts; encoding the input bytes and
// decoding them strictly gives them back.
#include "core/util/base64.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/db/export.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto strict = qv::base64_decode_strict(text);
  auto lenient = qv::PayloadValue{qv::PayloadValue::Kind::Binary, std::string(text)}.to_bytes();
  if (strict.index() == 0) {
    const qv::Bytes& bytes = std::get<0>(strict);
    FUZZ_CHECK(qv::base64_encode(bytes) == text);
    FUZZ_CHECK(lenient.ok() && *lenient == bytes);
  } else {
    const std::string& fault = std::get<1>(strict);
    FUZZ_CHECK(fault.starts_with("Invalid symbol ") ||
               fault.starts_with("Invalid input length: ") ||
               fault.starts_with("Invalid last symbol ") || fault == "Invalid padding");
  }
  if (lenient.ok()) FUZZ_CHECK(lenient->size() <= size * 3 / 4);

  const qv::ByteView bytes(data, size);
  const std::string encoded = qv::base64_encode(bytes);
  FUZZ_CHECK(encoded.size() == 4 * ((size + 2) / 3));
  const auto decoded = qv::base64_decode_strict(encoded);
  FUZZ_CHECK(decoded.index() == 0 && std::get<0>(decoded) == qv::Bytes(data, data + size));
  return 0;
}
