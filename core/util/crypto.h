// The engine's key hierarchy and the byte layout of everything it seals.
//
// A passphrase becomes the 32-byte master key through Argon2id (version 0x13)
// under the database's KdfParams. From the master key, HKDF-SHA256 in its
// expand-only form derives one key per record and one key for the term index;
// a derived key is made when an operation needs it and dropped (wiped) when
// the operation ends. Records are sealed with ChaCha20-Poly1305 under their
// own key, a fresh random nonce and associated data naming the record's id.
//
// Sealed blob (output of seal, input of open_sealed), for n plaintext bytes:
//
//   offset   width  content
//   0        12     nonce, drawn from the operating system's random source
//   12       n      ciphertext, as long as the plaintext
//   12 + n   16     Poly1305 authentication tag
//
// n + 28 bytes in all; 28 (an empty plaintext) is the shortest blob.
// ChaCha20Poly1305::seal_with_nonce gives the ciphertext and tag alone
// (n + 16 bytes): its caller chooses the nonce and places it.
//
// Key material lives only in SecretKey values, HMAC states and cipher objects,
// and all of them wipe it with OPENSSL_cleanse when released, on every path. Everything here is
// a function of its inputs (apart from the random draws) and takes no locks;
// Argon2id computes its lanes one after another on the calling thread, in
// memory mapped for it and touched before it starts (transparent huge pages
// where the system offers them), so that the derivation is not slowed by a
// page fault for every 4 KiB of its 64 MiB; the library wipes that memory
// before it is unmapped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "core/util/bytes.h"
#include "core/util/result.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace qv {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kSealOverhead = kNonceSize + kTagSize;  // 28

// Domain-separation labels. Every database ever written depends on these exact
// bytes: never change them.
inline constexpr std::string_view RECORD_KEY_LABEL = "qv-record-key-1";      // 15 bytes
inline constexpr std::string_view RECORD_AAD_LABEL = "qv-record-binding-1";  // 19 bytes
inline constexpr std::string_view INDEX_KEY_LABEL = "qv-term-key-1";         // 13 bytes
static_assert(RECORD_KEY_LABEL.size() == 15);
static_assert(RECORD_AAD_LABEL.size() == 19);
static_assert(INDEX_KEY_LABEL.size() == 13);

// 32 bytes of key material. Move-only; the bytes are wiped when the key is
// destroyed, moved from, or assigned over.
class SecretKey {
 public:
  SecretKey() = default;  // all zero
  // `bytes` must be exactly kKeySize long.
  static SecretKey from_bytes(ByteView bytes);

  ~SecretKey();
  SecretKey(SecretKey&& other) noexcept;
  SecretKey& operator=(SecretKey&& other) noexcept;
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;

  [[nodiscard]] std::span<const uint8_t, kKeySize> bytes() const { return bytes_; }
  [[nodiscard]] uint8_t* data() { return bytes_.data(); }
  [[nodiscard]] const uint8_t* data() const { return bytes_.data(); }
  void wipe();

 private:
  std::array<uint8_t, kKeySize> bytes_{};
};

// The Argon2id parameters of one database, stored in clear in its meta page.
struct KdfParams {
  std::array<uint8_t, 32> salt{};
  uint32_t m_cost = 65536;  // KiB
  uint32_t t_cost = 3;      // passes
  uint32_t p_cost = 4;      // lanes

  // A fresh salt from the operating system's random source, 65536, 3, 4.
  static KdfParams generate();

  bool operator==(const KdfParams&) const = default;
};

// Checks, in this order, p_cost in 1..0xFFFFFF, t_cost not 0, m_cost at least
// 8 and at least 8 * p_cost; the first that fails gives KeyDerivation before
// any hashing. Then Argon2id v0x13, 32 bytes of output, no secret and no
// associated data; the passphrase is used exactly as given (empty is fine).
[[nodiscard]] Result<SecretKey> derive_master_key(ByteView passphrase, const KdfParams& params);
// The same derivation with an explicit salt (the encrypted export uses it with
// p_cost 1). Any failure Argon2id reports, a salt it refuses included, is
// KeyDerivation.
[[nodiscard]] Result<SecretKey> argon2id(ByteView passphrase, ByteView salt, uint32_t m_cost,
                                         uint32_t t_cost, uint32_t p_cost);

// HMAC-SHA256 (RFC 2104) under one key, keyed once: it keeps the SHA-256
// states after the inner and the outer padded key, so that each MAC of a short
// message costs two compressions and no set-up. The states are derived from
// the key and are wiped like key material when the object is destroyed or
// moved from. Use from one thread at a time.
class HmacSha256 {
 public:
  explicit HmacSha256(ByteView key);
  ~HmacSha256();
  HmacSha256(HmacSha256&& other) noexcept;
  HmacSha256& operator=(HmacSha256&& other) noexcept;
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;

  // The MAC of the concatenation of `parts`, written to `out` (32 bytes).
  void mac_into(std::initializer_list<ByteView> parts, uint8_t* out) const;
  [[nodiscard]] std::array<uint8_t, 32> mac(ByteView data) const;

  // The two states; also used on the stack by the one-shot functions below.
  struct State;

 private:
  std::unique_ptr<State> state_;
};

// HKDF-SHA256 expand of `master` (used directly as the pseudo-random key) to
// 32 bytes: the single block HMAC-SHA256(master, info || 0x01).
[[nodiscard]] SecretKey derive_subkey(const SecretKey& master, ByteView info);
// The same with an HMAC keyed once with the master key.
[[nodiscard]] SecretKey derive_subkey(const HmacSha256& master, ByteView info);
// info = RECORD_KEY_LABEL || id as 8 little-endian bytes.
[[nodiscard]] SecretKey record_key(const SecretKey& master, uint64_t id);
[[nodiscard]] SecretKey record_key(const HmacSha256& master, uint64_t id);
// info = INDEX_KEY_LABEL.
[[nodiscard]] SecretKey index_key(const SecretKey& master);
[[nodiscard]] SecretKey index_key(const HmacSha256& master);
// RECORD_AAD_LABEL || id as 8 little-endian bytes, 27 bytes.
[[nodiscard]] Bytes record_aad(uint64_t id);

// nonce || ciphertext || tag under a fresh nonce from the operating system's
// random source. A refusal of the cipher is reported as DecryptionFailed (the
// engine has no kind for a failed encryption).
[[nodiscard]] Result<Bytes> seal(const SecretKey& key, ByteView plaintext, ByteView aad);
// A blob under 28 bytes is CiphertextTooShort(28, length); a tag that does not
// verify is DecryptionFailed, and no plaintext is released.
[[nodiscard]] Result<Bytes> open_sealed(const SecretKey& key, ByteView blob, ByteView aad);

// A ChaCha20-Poly1305 cipher under one key. It holds a copy of the key and an
// OpenSSL context; the destructor wipes the copy and frees (and so cleanses)
// the context. Not copyable; use from one thread at a time.
class ChaCha20Poly1305 {
 public:
  using Nonce = std::span<const uint8_t, kNonceSize>;

  explicit ChaCha20Poly1305(const SecretKey& key);
  ~ChaCha20Poly1305();
  ChaCha20Poly1305(const ChaCha20Poly1305&) = delete;
  ChaCha20Poly1305& operator=(const ChaCha20Poly1305&) = delete;

  // Ciphertext followed by the 16-byte tag, no associated data. A fresh nonce
  // for every call under one key is the caller's duty. Empty on a refusal.
  [[nodiscard]] std::optional<Bytes> seal_with_nonce(Nonce nonce, ByteView plaintext);

  // Writes ciphertext (plaintext.size() bytes) then the tag to `out`, which
  // must hold plaintext.size() + kTagSize bytes. False when the cipher refuses.
  [[nodiscard]] bool encrypt(Nonce nonce, ByteView plaintext, ByteView aad, uint8_t* out);
  // Verifies the tag over ciphertext and aad and decrypts into `out` (which
  // must hold ciphertext.size() bytes). On a mismatch `out` is wiped and the
  // result is false.
  [[nodiscard]] bool decrypt(Nonce nonce, ByteView ciphertext,
                             std::span<const uint8_t, kTagSize> tag, ByteView aad, uint8_t* out);

 private:
  SecretKey key_;
  EVP_CIPHER_CTX* context_;
};

// The operating system's random source. A failure of it leaves the engine
// without nonces or salts it could trust, so the process stops with a message.
void os_random_bytes(std::span<uint8_t> out);
// The cryptographically secure per-thread generator seeded from the operating
// system (OpenSSL's RAND_bytes). Stops the process when it fails.
void thread_random_bytes(std::span<uint8_t> out);

// HMAC-SHA256 (RFC 2104).
[[nodiscard]] std::array<uint8_t, 32> hmac_sha256(ByteView key, ByteView data);

namespace internal {
// Argon2id with the optional secret and associated data inputs, after the
// same parameter checks; the public derivations pass neither. Exposed for
// the known-answer test.
[[nodiscard]] Result<SecretKey> argon2id_with_extras(ByteView passphrase, ByteView salt,
                                                     ByteView secret, ByteView associated_data,
                                                     uint32_t m_cost, uint32_t t_cost,
                                                     uint32_t p_cost);
}  // namespace internal

}  // namespace qv
