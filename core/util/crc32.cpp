#include "core/util/crc32.h"

#include <zlib.h>

#include <algorithm>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QV_CRC32_CLMUL 1
#include <immintrin.h>
#endif

namespace qv {
namespace internal {

uint32_t crc32_portable(uint32_t crc, ByteView data) {
  uLong value = crc;
  // zlib takes a uInt length: feed in pieces so that no length is truncated.
  while (!data.empty()) {
    const size_t chunk = std::min<size_t>(data.size(), size_t{1} << 30);
    value = ::crc32(value, data.data(), static_cast<uInt>(chunk));
    data = data.subspan(chunk);
  }
  return static_cast<uint32_t>(value);
}

}  // namespace internal

#ifdef QV_CRC32_CLMUL
namespace {

// Folding with carry-less multiplication ("Fast CRC Computation for Generic
// Polynomials Using PCLMULQDQ Instruction", Gopal, Ozturk et al., Intel 2009):
// four 128-bit lanes are folded 64 bytes at a time, merged into one, then
// reduced to 32 bits by Barrett reduction. The constants are those of the
// paper for the bit-reflected polynomial 0x04C11DB7. `length` is at least 64
// and a multiple of 16; `crc` is the raw register (the CRC with its final XOR
// undone), and so is the result.
#define QV_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

QV_CLMUL_TARGET inline __m128i load(const uint8_t* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// Folds the 128 bits of `acc` forward over 128 bits with the constants in
// `k` and adds `next`.
QV_CLMUL_TARGET inline __m128i fold_into(__m128i acc, __m128i k, __m128i next) {
  const __m128i low = _mm_clmulepi64_si128(acc, k, 0x00);
  const __m128i high = _mm_clmulepi64_si128(acc, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(high, next), low);
}

QV_CLMUL_TARGET uint32_t crc32_fold(const uint8_t* data, size_t length, uint32_t crc) {
  alignas(16) static const uint64_t k1k2[] = {0x0154442bd4, 0x01c6e41596};
  alignas(16) static const uint64_t k3k4[] = {0x01751997d0, 0x00ccaa009e};
  alignas(16) static const uint64_t k5k0[] = {0x0163cd6124, 0x0000000000};
  alignas(16) static const uint64_t poly[] = {0x01db710641, 0x01f7011641};
  __m128i x1 = load(data + 0x00);
  __m128i x2 = load(data + 0x10);
  __m128i x3 = load(data + 0x20);
  __m128i x4 = load(data + 0x30);
  x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
  data += 64;
  length -= 64;

  while (length >= 64) {
    const __m128i x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
    const __m128i x6 = _mm_clmulepi64_si128(x2, x0, 0x00);
    const __m128i x7 = _mm_clmulepi64_si128(x3, x0, 0x00);
    const __m128i x8 = _mm_clmulepi64_si128(x4, x0, 0x00);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
    x2 = _mm_clmulepi64_si128(x2, x0, 0x11);
    x3 = _mm_clmulepi64_si128(x3, x0, 0x11);
    x4 = _mm_clmulepi64_si128(x4, x0, 0x11);
    x1 = _mm_xor_si128(_mm_xor_si128(x1, x5), load(data + 0x00));
    x2 = _mm_xor_si128(_mm_xor_si128(x2, x6), load(data + 0x10));
    x3 = _mm_xor_si128(_mm_xor_si128(x3, x7), load(data + 0x20));
    x4 = _mm_xor_si128(_mm_xor_si128(x4, x8), load(data + 0x30));
    data += 64;
    length -= 64;
  }

  // Four lanes into one.
  x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
  x1 = fold_into(x1, x0, x2);
  x1 = fold_into(x1, x0, x3);
  x1 = fold_into(x1, x0, x4);
  while (length >= 16) {
    x1 = fold_into(x1, x0, load(data));
    data += 16;
    length -= 16;
  }

  // 128 bits to 64.
  x2 = _mm_clmulepi64_si128(x1, x0, 0x10);
  x3 = _mm_setr_epi32(~0, 0, ~0, 0);
  x1 = _mm_srli_si128(x1, 8);
  x1 = _mm_xor_si128(x1, x2);
  x0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
  x2 = _mm_srli_si128(x1, 4);
  x1 = _mm_and_si128(x1, x3);
  x1 = _mm_clmulepi64_si128(x1, x0, 0x00);
  x1 = _mm_xor_si128(x1, x2);

  // Barrett reduction to 32 bits.
  x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
  x2 = _mm_and_si128(x1, x3);
  x2 = _mm_clmulepi64_si128(x2, x0, 0x10);
  x2 = _mm_and_si128(x2, x3);
  x2 = _mm_clmulepi64_si128(x2, x0, 0x00);
  x1 = _mm_xor_si128(x1, x2);
  return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

bool has_clmul() {
  static const bool supported =
      __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return supported;
}

}  // namespace
#endif

uint32_t crc32_update(uint32_t crc, ByteView data) {
#ifdef QV_CRC32_CLMUL
  if (data.size() >= 64 && has_clmul()) {
    const size_t bulk = data.size() & ~size_t{15};
    crc = ~crc32_fold(data.data(), bulk, ~crc);
    data = data.subspan(bulk);
  }
#endif
  return internal::crc32_portable(crc, data);
}

}  // namespace qv
