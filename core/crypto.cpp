#include "core/crypto.h"

#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>

namespace qv {
namespace {

constexpr uint32_t kMaxLanes = 0xFFFFFF;

// OpenSSL takes lengths as int; longer inputs are fed in pieces of this size.
constexpr size_t kChunk = size_t{1} << 30;

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "qv-core: %s\n", what);
  std::abort();
}

// The four parameter checks, in the order that decides which one reports.
bool argon2_params_ok(uint32_t m_cost, uint32_t t_cost, uint32_t p_cost) {
  if (p_cost < 1 || p_cost > kMaxLanes) return false;
  if (t_cost == 0) return false;
  if (m_cost < 8) return false;
  if (uint64_t{m_cost} < 8 * uint64_t{p_cost}) return false;
  return true;
}

bool fits_u32(size_t size) { return size <= UINT32_MAX; }

// argon2_context wants mutable pointers even for inputs it only reads (it
// would write to them only with the clear-password/secret flags, which are
// never set here).
uint8_t* mutable_input(ByteView bytes) { return const_cast<uint8_t*>(bytes.data()); }

// HMAC-SHA256 of the concatenation of `parts` under `key`, written to `out`.
// The MAC context holds a copy of the key; EVP_MAC_CTX_free clears it.
void hmac_sha256_into(ByteView key, std::initializer_list<ByteView> parts, uint8_t* out) {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) fatal("HMAC is not available from OpenSSL");

  struct ContextDeleter {
    void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
  };
  std::unique_ptr<EVP_MAC_CTX, ContextDeleter> context(EVP_MAC_CTX_new(mac));
  if (!context) fatal("cannot allocate an HMAC context");

  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  // A null key pointer would mean "keep the previous key"; an empty key must
  // still be set, so point at a byte that is never read.
  static const uint8_t empty_key = 0;
  const uint8_t* key_data = key.empty() ? &empty_key : key.data();
  if (EVP_MAC_init(context.get(), key_data, key.size(), params) != 1) {
    fatal("HMAC-SHA256 initialisation failed");
  }
  for (ByteView part : parts) {
    if (!part.empty() && EVP_MAC_update(context.get(), part.data(), part.size()) != 1) {
      fatal("HMAC-SHA256 update failed");
    }
  }
  size_t written = 0;
  if (EVP_MAC_final(context.get(), out, &written, 32) != 1 || written != 32) {
    fatal("HMAC-SHA256 finalisation failed");
  }
}

// Feeds `input` through EVP_CipherUpdate in int-sized pieces; `out` null
// means the input is associated data.
bool cipher_update(EVP_CIPHER_CTX* context, ByteView input, uint8_t* out) {
  size_t done = 0;
  while (done < input.size()) {
    const size_t piece = std::min(kChunk, input.size() - done);
    int written = 0;
    if (EVP_CipherUpdate(context, out == nullptr ? nullptr : out + done, &written,
                         input.data() + done, static_cast<int>(piece)) != 1) {
      return false;
    }
    if (out != nullptr && static_cast<size_t>(written) != piece) return false;
    done += piece;
  }
  return true;
}

}  // namespace

// --- SecretKey ---------------------------------------------------------------

SecretKey SecretKey::from_bytes(ByteView bytes) {
  assert(bytes.size() == KEY_SIZE);
  SecretKey key;
  std::memcpy(key.bytes_.data(), bytes.data(), std::min(bytes.size(), KEY_SIZE));
  return key;
}

SecretKey::~SecretKey() { wipe(); }

SecretKey::SecretKey(SecretKey&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
  if (this != &other) {
    bytes_ = other.bytes_;
    other.wipe();
  }
  return *this;
}

void SecretKey::wipe() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

// --- Key derivation -------------------------------------------------------------

KdfParams KdfParams::generate() {
  KdfParams params;
  os_random_bytes(params.salt);
  return params;
}

namespace internal {

Result<SecretKey> argon2id_with_extras(ByteView passphrase, ByteView salt, ByteView secret,
                                       ByteView associated_data, uint32_t m_cost,
                                       uint32_t t_cost, uint32_t p_cost) {
  if (!argon2_params_ok(m_cost, t_cost, p_cost)) return CoreError::key_derivation();
  if (!fits_u32(passphrase.size()) || !fits_u32(salt.size()) || !fits_u32(secret.size()) ||
      !fits_u32(associated_data.size())) {
    return CoreError::key_derivation();
  }

  // The output goes straight into the key, so a failure anywhere below wipes
  // whatever Argon2id may have written when `key` goes out of scope.
  SecretKey key;
  argon2_context context{};
  context.out = key.data();
  context.outlen = KEY_SIZE;
  context.pwd = mutable_input(passphrase);
  context.pwdlen = static_cast<uint32_t>(passphrase.size());
  context.salt = mutable_input(salt);
  context.saltlen = static_cast<uint32_t>(salt.size());
  context.secret = mutable_input(secret);
  context.secretlen = static_cast<uint32_t>(secret.size());
  context.ad = mutable_input(associated_data);
  context.adlen = static_cast<uint32_t>(associated_data.size());
  context.t_cost = t_cost;
  context.m_cost = m_cost;
  context.lanes = p_cost;
  // One thread: the lanes are filled one after another on the calling
  // thread and the library starts none of its own.
  context.threads = 1;
  context.version = ARGON2_VERSION_13;
  context.allocate_cbk = nullptr;
  context.free_cbk = nullptr;
  context.flags = ARGON2_DEFAULT_FLAGS;

  if (argon2_ctx(&context, Argon2_id) != ARGON2_OK) return CoreError::key_derivation();
  return key;
}

}  // namespace internal

Result<SecretKey> argon2id(ByteView passphrase, ByteView salt, uint32_t m_cost, uint32_t t_cost,
                           uint32_t p_cost) {
  return internal::argon2id_with_extras(passphrase, salt, {}, {}, m_cost, t_cost, p_cost);
}

Result<SecretKey> derive_master_key(ByteView passphrase, const KdfParams& params) {
  return argon2id(passphrase, params.salt, params.m_cost, params.t_cost, params.p_cost);
}

SecretKey derive_subkey(const SecretKey& master, ByteView info) {
  static constexpr uint8_t kFirstBlock = 0x01;
  SecretKey subkey;
  hmac_sha256_into(master.bytes(), {info, ByteView(&kFirstBlock, 1)}, subkey.data());
  return subkey;
}

SecretKey record_key(const SecretKey& master, uint64_t id) {
  std::array<uint8_t, RECORD_KEY_LABEL.size() + 8> info{};
  std::memcpy(info.data(), RECORD_KEY_LABEL.data(), RECORD_KEY_LABEL.size());
  store_le(info.data() + RECORD_KEY_LABEL.size(), id);
  return derive_subkey(master, info);
}

SecretKey index_key(const SecretKey& master) {
  return derive_subkey(master, as_bytes(INDEX_KEY_LABEL));
}

Bytes record_aad(uint64_t id) {
  Bytes aad = to_bytes(RECORD_AAD_LABEL);
  append_le(aad, id);
  return aad;
}

std::array<uint8_t, 32> hmac_sha256(ByteView key, ByteView data) {
  std::array<uint8_t, 32> tag{};
  hmac_sha256_into(key, {data}, tag.data());
  return tag;
}

// --- Sealing -------------------------------------------------------------------

ChaCha20Poly1305::ChaCha20Poly1305(const SecretKey& key)
    : key_(SecretKey::from_bytes(key.bytes())), context_(EVP_CIPHER_CTX_new()) {
  if (context_ == nullptr) fatal("cannot allocate a cipher context");
}

// EVP_CIPHER_CTX_free has the cipher clear its state (key schedule included)
// before the memory is released; the key copy wipes itself.
ChaCha20Poly1305::~ChaCha20Poly1305() { EVP_CIPHER_CTX_free(context_); }

bool ChaCha20Poly1305::encrypt(Nonce nonce, ByteView plaintext, ByteView aad, uint8_t* out) {
  if (EVP_CipherInit_ex2(context_, EVP_chacha20_poly1305(), key_.data(), nonce.data(), 1,
                         nullptr) != 1) {
    return false;
  }
  if (!cipher_update(context_, aad, nullptr)) return false;
  if (!cipher_update(context_, plaintext, out)) return false;
  int written = 0;
  if (EVP_CipherFinal_ex(context_, out + plaintext.size(), &written) != 1 || written != 0) {
    return false;
  }
  return EVP_CIPHER_CTX_ctrl(context_, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(TAG_SIZE),
                             out + plaintext.size()) == 1;
}

bool ChaCha20Poly1305::decrypt(Nonce nonce, ByteView ciphertext,
                               std::span<const uint8_t, TAG_SIZE> tag, ByteView aad,
                               uint8_t* out) {
  std::array<uint8_t, TAG_SIZE> expected_tag{};
  std::copy(tag.begin(), tag.end(), expected_tag.begin());
  bool ok = EVP_CipherInit_ex2(context_, EVP_chacha20_poly1305(), key_.data(), nonce.data(), 0,
                               nullptr) == 1 &&
            cipher_update(context_, aad, nullptr) && cipher_update(context_, ciphertext, out) &&
            EVP_CIPHER_CTX_ctrl(context_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(TAG_SIZE),
                                expected_tag.data()) == 1;
  if (ok) {
    int written = 0;
    ok = EVP_CipherFinal_ex(context_, out + ciphertext.size(), &written) == 1 && written == 0;
  }
  // The stream cipher has already produced the plaintext; on a tag mismatch
  // none of it may leave this function.
  if (!ok && !ciphertext.empty()) OPENSSL_cleanse(out, ciphertext.size());
  return ok;
}

std::optional<Bytes> ChaCha20Poly1305::seal_with_nonce(Nonce nonce, ByteView plaintext) {
  Bytes out(plaintext.size() + TAG_SIZE);
  if (!encrypt(nonce, plaintext, {}, out.data())) return std::nullopt;
  return out;
}

Result<Bytes> seal(const SecretKey& key, ByteView plaintext, ByteView aad) {
  Bytes blob(plaintext.size() + SEAL_OVERHEAD);
  const std::span<uint8_t, NONCE_SIZE> nonce(blob.data(), NONCE_SIZE);
  os_random_bytes(nonce);
  ChaCha20Poly1305 cipher(key);
  if (!cipher.encrypt(nonce, plaintext, aad, blob.data() + NONCE_SIZE)) {
    return CoreError::decryption_failed();
  }
  return blob;
}

Result<Bytes> open_sealed(const SecretKey& key, ByteView blob, ByteView aad) {
  if (blob.size() < SEAL_OVERHEAD) {
    return CoreError::ciphertext_too_short(SEAL_OVERHEAD, blob.size());
  }
  const ChaCha20Poly1305::Nonce nonce(blob.data(), NONCE_SIZE);
  const ByteView ciphertext = blob.subspan(NONCE_SIZE, blob.size() - SEAL_OVERHEAD);
  const std::span<const uint8_t, TAG_SIZE> tag(blob.data() + blob.size() - TAG_SIZE, TAG_SIZE);
  Bytes plaintext(ciphertext.size());
  ChaCha20Poly1305 cipher(key);
  if (!cipher.decrypt(nonce, ciphertext, tag, aad, plaintext.data())) {
    return CoreError::decryption_failed();
  }
  return plaintext;
}

// --- Random sources -----------------------------------------------------------------

void os_random_bytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      fatal("the operating system's random source failed");
    }
    done += static_cast<size_t>(got);
  }
}

void thread_random_bytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    const size_t piece = std::min(kChunk, out.size() - done);
    if (RAND_bytes(out.data() + done, static_cast<int>(piece)) != 1) {
      fatal("the random generator failed");
    }
    done += piece;
  }
}

}  // namespace qv
