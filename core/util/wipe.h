// Wiping of texts that may have held a secret (a passphrase, a password, a
// key in an argument or a request body), with writes the compiler cannot
// drop (OPENSSL_cleanse). Keys themselves live in SecretKey (core/util/crypto.h).
#pragma once

#include <string>
#include <string_view>

namespace qv {

// Every byte of `text`'s storage, those past its end included: a text that
// was cut short, or built up in place, may have held more than it holds now.
// `text` is left empty; its storage stays with it.
void wipe_text(std::string& text) noexcept;

// wipe_text, then the storage given back.
void wipe_and_release(std::string& text) noexcept;

// text += more, for a text that may hold a secret: when it has to grow, the
// storage it leaves is wiped before it is given back (a plain append would
// free it as it was). Grows by doubling, as append does.
void append_wiping(std::string& text, std::string_view more);

}  // namespace qv
