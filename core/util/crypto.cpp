// SHA256_Init and friends are deprecated in OpenSSL 3 but remain, and they are
// the only interface whose state is a plain struct that can be copied: what a
// keyed-once HMAC needs.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "core/util/crypto.h"

#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/mman.h>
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

constexpr size_t kShaBlock = 64;

// A SHA-256 digest, wiped when it goes out of scope (an inner hash is as
// secret as the key's states it came from).
struct Digest {
  std::array<uint8_t, 32> bytes{};
  ~Digest() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

void sha256_update(SHA256_CTX& context, ByteView data) {
  if (!data.empty() && SHA256_Update(&context, data.data(), data.size()) != 1) {
    fatal("SHA-256 update failed");
  }
}

void sha256_final(SHA256_CTX& context, uint8_t* out) {
  if (SHA256_Final(out, &context) != 1) fatal("SHA-256 finalisation failed");
}

// The ChaCha20-Poly1305 implementation, fetched once: an implicit fetch on
// every cipher initialisation is a locked table look-up.
const EVP_CIPHER* chacha20_poly1305() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  if (cipher == nullptr) fatal("ChaCha20-Poly1305 is not available from OpenSSL");
  return cipher;
}

// Argon2id's memory: mapped on 2 MiB boundaries, marked for transparent huge
// pages and populated before the library starts, so that the first pass does
// not take a page fault for every 4 KiB. Freed by unmapping; the library has
// wiped it before it calls the release.
constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kSmallPage = 4096;

size_t round_up(size_t value, size_t to) { return (value + to - 1) / to * to; }

int argon2_allocate(uint8_t** memory, size_t bytes) {
  const size_t length = round_up(bytes, kSmallPage);
  const size_t mapped_length = length + kHugePage;
  void* mapped = ::mmap(nullptr, mapped_length, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapped == MAP_FAILED) return ARGON2_MEMORY_ALLOCATION_ERROR;
  const auto start = reinterpret_cast<uintptr_t>(mapped);
  const uintptr_t aligned = round_up(start, kHugePage);
  // Give back the slack before and after the aligned range.
  if (aligned > start) ::munmap(mapped, aligned - start);
  const uintptr_t end = start + mapped_length;
  if (end > aligned + length)
    ::munmap(reinterpret_cast<void*>(aligned + length), end - aligned - length);
  auto* region = reinterpret_cast<uint8_t*>(aligned);
  // Both are hints: without huge pages or the populate call the memory is
  // still ordinary zeroed memory, only slower to touch the first time.
  (void)::madvise(region, length, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
  if (::madvise(region, length, MADV_POPULATE_WRITE) != 0)
#endif
  {
    for (size_t at = 0; at < length; at += kSmallPage) region[at] = 0;
  }
  *memory = region;
  return ARGON2_OK;
}

void argon2_release(uint8_t* memory, size_t bytes) {
  ::munmap(memory, round_up(bytes, kSmallPage));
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
  assert(bytes.size() == kKeySize);
  SecretKey key;
  std::memcpy(key.bytes_.data(), bytes.data(), std::min(bytes.size(), kKeySize));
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
                                       ByteView associated_data, uint32_t m_cost, uint32_t t_cost,
                                       uint32_t p_cost) {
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
  context.outlen = kKeySize;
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
  context.allocate_cbk = argon2_allocate;
  context.free_cbk = argon2_release;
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

// --- HMAC-SHA256 ------------------------------------------------------------------

struct HmacSha256::State {
  SHA256_CTX inner;  // after the key XOR ipad block
  SHA256_CTX outer;  // after the key XOR opad block

  explicit State(ByteView key) {
    // A key longer than a block is replaced by its hash (RFC 2104).
    std::array<uint8_t, kShaBlock> padded{};
    if (key.size() > kShaBlock) {
      SHA256_CTX context;
      if (SHA256_Init(&context) != 1) fatal("SHA-256 initialisation failed");
      sha256_update(context, key);
      sha256_final(context, padded.data());
      OPENSSL_cleanse(&context, sizeof context);
    } else if (!key.empty()) {
      std::memcpy(padded.data(), key.data(), key.size());
    }
    std::array<uint8_t, kShaBlock> block{};
    for (size_t i = 0; i < kShaBlock; ++i) block[i] = padded[i] ^ 0x36;
    if (SHA256_Init(&inner) != 1) fatal("SHA-256 initialisation failed");
    sha256_update(inner, block);
    for (size_t i = 0; i < kShaBlock; ++i) block[i] = padded[i] ^ 0x5c;
    if (SHA256_Init(&outer) != 1) fatal("SHA-256 initialisation failed");
    sha256_update(outer, block);
    OPENSSL_cleanse(padded.data(), padded.size());
    OPENSSL_cleanse(block.data(), block.size());
  }
  ~State() { OPENSSL_cleanse(this, sizeof *this); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  void mac_into(std::initializer_list<ByteView> parts, uint8_t* out) const {
    SHA256_CTX context = inner;
    for (ByteView part : parts) sha256_update(context, part);
    Digest inner_hash;
    sha256_final(context, inner_hash.bytes.data());
    context = outer;
    sha256_update(context, inner_hash.bytes);
    sha256_final(context, out);
    OPENSSL_cleanse(&context, sizeof context);
  }
};

HmacSha256::HmacSha256(ByteView key) : state_(std::make_unique<State>(key)) {}

HmacSha256::~HmacSha256() = default;
// The moved-from object holds no state; its unique_ptr's State was handed on
// whole, so nothing is left behind to wipe.
HmacSha256::HmacSha256(HmacSha256&& other) noexcept = default;
HmacSha256& HmacSha256::operator=(HmacSha256&& other) noexcept = default;

void HmacSha256::mac_into(std::initializer_list<ByteView> parts, uint8_t* out) const {
  if (!state_) fatal("HMAC used after it was moved from");
  state_->mac_into(parts, out);
}

std::array<uint8_t, 32> HmacSha256::mac(ByteView data) const {
  std::array<uint8_t, 32> tag{};
  mac_into({data}, tag.data());
  return tag;
}

// One-shot MACs key their states on the stack: no allocation.
std::array<uint8_t, 32> hmac_sha256(ByteView key, ByteView data) {
  std::array<uint8_t, 32> tag{};
  HmacSha256::State(key).mac_into({data}, tag.data());
  return tag;
}

// --- Subkeys --------------------------------------------------------------------

namespace {

constexpr uint8_t kFirstBlock = 0x01;

std::array<uint8_t, RECORD_KEY_LABEL.size() + 8> record_key_info(uint64_t id) {
  std::array<uint8_t, RECORD_KEY_LABEL.size() + 8> info{};
  std::memcpy(info.data(), RECORD_KEY_LABEL.data(), RECORD_KEY_LABEL.size());
  store_le(info.data() + RECORD_KEY_LABEL.size(), id);
  return info;
}

}  // namespace

SecretKey derive_subkey(const HmacSha256& master, ByteView info) {
  SecretKey subkey;
  master.mac_into({info, ByteView(&kFirstBlock, 1)}, subkey.data());
  return subkey;
}

SecretKey derive_subkey(const SecretKey& master, ByteView info) {
  SecretKey subkey;
  HmacSha256::State(master.bytes()).mac_into({info, ByteView(&kFirstBlock, 1)}, subkey.data());
  return subkey;
}

SecretKey record_key(const HmacSha256& master, uint64_t id) {
  return derive_subkey(master, record_key_info(id));
}

SecretKey record_key(const SecretKey& master, uint64_t id) {
  return derive_subkey(master, record_key_info(id));
}

SecretKey index_key(const HmacSha256& master) {
  return derive_subkey(master, as_bytes(INDEX_KEY_LABEL));
}

SecretKey index_key(const SecretKey& master) {
  return derive_subkey(master, as_bytes(INDEX_KEY_LABEL));
}

Bytes record_aad(uint64_t id) {
  Bytes aad = to_bytes(RECORD_AAD_LABEL);
  append_le(aad, id);
  return aad;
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
  if (EVP_CipherInit_ex2(context_, chacha20_poly1305(), key_.data(), nonce.data(), 1, nullptr) !=
      1) {
    return false;
  }
  if (!cipher_update(context_, aad, nullptr)) return false;
  if (!cipher_update(context_, plaintext, out)) return false;
  int written = 0;
  if (EVP_CipherFinal_ex(context_, out + plaintext.size(), &written) != 1 || written != 0) {
    return false;
  }
  return EVP_CIPHER_CTX_ctrl(context_, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize),
                             out + plaintext.size()) == 1;
}

bool ChaCha20Poly1305::decrypt(Nonce nonce, ByteView ciphertext,
                               std::span<const uint8_t, kTagSize> tag, ByteView aad, uint8_t* out) {
  std::array<uint8_t, kTagSize> expected_tag{};
  std::copy(tag.begin(), tag.end(), expected_tag.begin());
  bool ok = EVP_CipherInit_ex2(context_, chacha20_poly1305(), key_.data(), nonce.data(), 0,
                               nullptr) == 1 &&
            cipher_update(context_, aad, nullptr) && cipher_update(context_, ciphertext, out) &&
            EVP_CIPHER_CTX_ctrl(context_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize),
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
  Bytes out(plaintext.size() + kTagSize);
  if (!encrypt(nonce, plaintext, {}, out.data())) return std::nullopt;
  return out;
}

Result<Bytes> seal(const SecretKey& key, ByteView plaintext, ByteView aad) {
  Bytes blob(plaintext.size() + kSealOverhead);
  const std::span<uint8_t, kNonceSize> nonce(blob.data(), kNonceSize);
  os_random_bytes(nonce);
  ChaCha20Poly1305 cipher(key);
  if (!cipher.encrypt(nonce, plaintext, aad, blob.data() + kNonceSize)) {
    return CoreError::decryption_failed();
  }
  return blob;
}

Result<Bytes> open_sealed(const SecretKey& key, ByteView blob, ByteView aad) {
  if (blob.size() < kSealOverhead) {
    return CoreError::ciphertext_too_short(kSealOverhead, blob.size());
  }
  const ChaCha20Poly1305::Nonce nonce(blob.data(), kNonceSize);
  const ByteView ciphertext = blob.subspan(kNonceSize, blob.size() - kSealOverhead);
  const std::span<const uint8_t, kTagSize> tag(blob.data() + blob.size() - kTagSize, kTagSize);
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
