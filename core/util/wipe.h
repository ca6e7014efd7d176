// Wiping of texts that may have held a secret (a passphrase, a password, a
// key in an argument or a request body), with writes the compiler cannot
// drop (OPENSSL_cleanse). Keys themselves live in SecretKey (core/util/crypto.h).
#pragma once

#include <string>

namespace qv {

// Every byte of `text`'s storage, those past its end included: a text that
// was cut short, or built up in place, may have held more than it holds now.
// `text` is left empty; its storage stays with it.
void wipe_text(std::string& text) noexcept;

// wipe_text, then the storage given back.
void wipe_and_release(std::string& text) noexcept;

}  // namespace qv
