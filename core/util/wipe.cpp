#include "core/util/wipe.h"

#include <openssl/crypto.h>

namespace qv {

void wipe_text(std::string& text) noexcept {
  text.resize(text.capacity());  // within its capacity: nothing is allocated
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

void wipe_and_release(std::string& text) noexcept {
  wipe_text(text);
  text.shrink_to_fit();  // an empty text goes back to its inline buffer
}

}  // namespace qv
