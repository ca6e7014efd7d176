#include "core/util/wipe.h"

#include <openssl/crypto.h>

#include <algorithm>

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

void append_wiping(std::string& text, std::string_view more) {
  if (more.size() <= text.capacity() - text.size()) {
    text.append(more);
    return;
  }
  std::string grown;
  grown.reserve(std::max(text.size() + more.size(), 2 * text.capacity()));
  grown.append(text);
  grown.append(more);
  wipe_text(text);
  text.swap(grown);  // the wiped storage goes with `grown`
}

}  // namespace qv
