/*
 * Tests the key hierarchy and sealing helpers declared in crypto.h. Known-answer vectors pin
 * HMAC-SHA256, HKDF expand, Argon2id and ChaCha20-Poly1305 to fixed expected outputs. Property
 * tests then check the sealed-blob layout, the error kinds and messages, parameter checks that run
 * before hashing, the label bytes, key wiping and both random sources. Helpers at the top turn hex
 * text into bytes, turn spans into vectors for comparison, and build fill-byte keys and low-cost
 * KDF parameters, so most derivations run quickly.
 */
#include "core/util/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

namespace qv {
namespace {

// Reads two hex digits per byte with std::stoi in base 16. The loop stops when fewer than two
// characters remain, so a trailing odd character is dropped: "abc" gives one byte.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Copies a span, such as a fixed-size key or MAC array, into Bytes so EXPECT_EQ can compare it
// with from_hex output and print both on failure.
Bytes to_vector(std::span<const uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// A 32-byte key with every byte equal to `fill`; different fills give different keys for tests
// that need two masters.
SecretKey key_of(uint8_t fill) {
  Bytes bytes(kKeySize, fill);
  return SecretKey::from_bytes(bytes);
}

// Tiny costs keep the tests fast; one test below runs the real 64 MiB cost.
KdfParams cheap_params(uint8_t salt_fill = 7) {
  KdfParams params;
  params.salt.fill(salt_fill);
  // 32 KiB is the least the checks accept for four lanes (8 * 4), so the lane count matches the
  // defaults while memory is 2048 times smaller than 65536.
  params.m_cost = 32;
  params.t_cost = 1;
  params.p_cost = 4;
  return params;
}

// --- Known answers -------------------------------------------------------------

TEST(CryptoKnownAnswerTest, HmacSha256Rfc4231Case2) {
  const auto tag = hmac_sha256(as_bytes("Jefe"), as_bytes("what do ya want for nothing?"));
  EXPECT_EQ(to_vector(tag),
            from_hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
}

TEST(CryptoKnownAnswerTest, HmacSha256WithEmptyKeyAndMessage) {
  // Empty key and empty message, run through the one-shot function, cover the edge where HMAC pads
  // a zero-length key to a full block.
  const auto tag = hmac_sha256({}, {});
  EXPECT_EQ(to_vector(tag),
            from_hex("b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"));
}

// RFC 4231 cases 1, 2, 6 and 7: a short key, a key shorter than the digest,
// and keys longer than a block (hashed first), with short and long data.
TEST(CryptoKnownAnswerTest, KeyedOnceHmacMatchesRfc4231) {
  const std::string long_data =
      "This is a test using a larger than block-size key and a larger than block-size data. The "
      "key needs to be hashed before being used by the HMAC algorithm.";
  const struct {
    Bytes key;
    std::string data;
    std::string_view tag;
  } cases[] = {
      {Bytes(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {to_bytes("Jefe"), "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {Bytes(131, 0xaa), long_data,
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  // Each case is checked three ways: the keyed-once object twice, then the one-shot function, so
  // all paths must agree with one expected tag.
  for (const auto& c : cases) {
    const HmacSha256 mac(c.key);
    // Used twice: keying once must leave the states unchanged by a MAC.
    EXPECT_EQ(to_vector(mac.mac(as_bytes(c.data))), from_hex(c.tag)) << c.data;
    EXPECT_EQ(to_vector(mac.mac(as_bytes(c.data))), from_hex(c.tag)) << c.data;
    EXPECT_EQ(to_vector(hmac_sha256(c.key, as_bytes(c.data))), from_hex(c.tag)) << c.data;
    // Parts are MACed as their concatenation.
    const std::string_view data = c.data;
    std::array<uint8_t, 32> parts{};
    // The message is split after three bytes with an empty part inserted, so the result matches
    // only if parts are fed in order and an empty part adds nothing.
    mac.mac_into({as_bytes(data.substr(0, 3)), {}, as_bytes(data.substr(3))}, parts.data());
    EXPECT_EQ(to_vector(parts), from_hex(c.tag)) << c.data;
  }
}

TEST(CryptoKnownAnswerTest, SubkeysFromAKeyedOnceMasterAreTheSame) {
  const SecretKey master = key_of(0x42);
  HmacSha256 keyed(master.bytes());
  // Ids include 0 and UINT64_MAX, so all eight little-endian id bytes reach both overloads, both
  // all zero and all full.
  for (const uint64_t id : {uint64_t{0}, uint64_t{1}, uint64_t{77}, UINT64_MAX}) {
    EXPECT_EQ(to_vector(record_key(keyed, id).bytes()), to_vector(record_key(master, id).bytes()));
  }
  EXPECT_EQ(to_vector(index_key(keyed).bytes()), to_vector(index_key(master).bytes()));
  // Moving the keyed HMAC must carry its states to the new object; the moved-to instance still
  // derives the same index key.
  const HmacSha256 moved = std::move(keyed);
  EXPECT_EQ(to_vector(index_key(moved).bytes()), to_vector(index_key(master).bytes()));
}

TEST(CryptoKnownAnswerTest, SubkeyIsHkdfExpandRfc5869Case1) {
  const SecretKey prk = SecretKey::from_bytes(
      from_hex("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5"));
  // derive_subkey skips the HKDF extract step, so the test feeds the vector's pseudo-random key in
  // directly as the master.
  const SecretKey okm = derive_subkey(prk, from_hex("f09d82478f0519d27ef4"));
  EXPECT_EQ(to_vector(okm.bytes()),
            from_hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"));
}

TEST(CryptoKnownAnswerTest, Argon2idRfc9106) {
  const Bytes password(32, 0x01), salt(16, 0x02), secret(8, 0x03), associated_data(12, 0x04);
  // Only the internal entry point accepts a secret and associated data, which this vector needs;
  // m_cost 32 with four lanes is the least the checks allow.
  auto key = internal::argon2id_with_extras(password, salt, secret, associated_data, 32, 3, 4);
  ASSERT_TRUE(key.ok()) << key.error().message();
  EXPECT_EQ(to_vector(key->bytes()),
            from_hex("0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659"));
}

// One key, nonce, aad, plaintext and expected output shared by the three tests below; each test
// constructs its own copy.
struct AeadVector {
  Bytes key = from_hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  Bytes nonce = from_hex("070000004041424344454647");
  Bytes aad = from_hex("50515253c0c1c2c3c4c5c6c7");
  std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  Bytes ciphertext = from_hex(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69"
      "da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad6759"
      "45585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116");
  Bytes tag = from_hex("1ae10b594f09e26a7e902ecbd0600691");
};

TEST(CryptoKnownAnswerTest, ChaCha20Poly1305Rfc8439Section282) {
  const AeadVector v;
  ChaCha20Poly1305 cipher(SecretKey::from_bytes(v.key));
  const ChaCha20Poly1305::Nonce nonce(v.nonce.data(), kNonceSize);

  // encrypt writes the ciphertext and then the tag into one buffer, so the expected value is the
  // vector's ciphertext with its tag appended.
  Bytes out(v.plaintext.size() + kTagSize);
  ASSERT_TRUE(cipher.encrypt(nonce, as_bytes(v.plaintext), v.aad, out.data()));
  Bytes expected = v.ciphertext;
  append_bytes(expected, v.tag);
  EXPECT_EQ(out, expected);

  Bytes plain(v.ciphertext.size());
  const std::span<const uint8_t, kTagSize> tag(v.tag.data(), kTagSize);
  ASSERT_TRUE(cipher.decrypt(nonce, v.ciphertext, tag, v.aad, plain.data()));
  EXPECT_EQ(as_text(plain), v.plaintext);
}

TEST(CryptoKnownAnswerTest, DecryptWithWrongTagReleasesNothing) {
  const AeadVector v;
  ChaCha20Poly1305 cipher(SecretKey::from_bytes(v.key));
  const ChaCha20Poly1305::Nonce nonce(v.nonce.data(), kNonceSize);
  Bytes bad_tag = v.tag;
  bad_tag[0] ^= 1;
  // The buffer is filled with 0xAA first, so all zeros afterwards shows that decrypt wiped the
  // output rather than leaving it untouched.
  Bytes plain(v.ciphertext.size(), 0xAA);
  const std::span<const uint8_t, kTagSize> tag(bad_tag.data(), kTagSize);
  EXPECT_FALSE(cipher.decrypt(nonce, v.ciphertext, tag, v.aad, plain.data()));
  EXPECT_TRUE(std::all_of(plain.begin(), plain.end(), [](uint8_t b) { return b == 0; }));
}

TEST(CryptoKnownAnswerTest, SealWithNonceIsCiphertextAndTagWithoutAad) {
  const AeadVector v;
  ChaCha20Poly1305 cipher(SecretKey::from_bytes(v.key));
  const ChaCha20Poly1305::Nonce nonce(v.nonce.data(), kNonceSize);
  auto sealed = cipher.seal_with_nonce(nonce, as_bytes(v.plaintext));
  ASSERT_TRUE(sealed.has_value());
  ASSERT_EQ(sealed->size(), v.plaintext.size() + kTagSize);
  // Same keystream as the vector (the aad only changes the tag)...
  EXPECT_TRUE(std::equal(v.ciphertext.begin(), v.ciphertext.end(), sealed->begin()));
  // Same key, nonce and plaintext but no aad, so the tag must differ from the vector's tag.
  EXPECT_FALSE(std::equal(v.tag.begin(), v.tag.end(), sealed->end() - kTagSize));
  // ...and it opens as a sealed blob with the nonce in front and no aad.
  Bytes blob = v.nonce;
  append_bytes(blob, *sealed);
  auto opened = open_sealed(SecretKey::from_bytes(v.key), blob, {});
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(as_text(*opened), v.plaintext);
}

// --- Sealing --------------------------------------------------------------------

TEST(SealTest, EmptyPlaintextSealsToOverheadAndOpens) {
  const SecretKey key = key_of(1);
  // An empty plaintext gives a blob of nonce and tag only: 12 + 16 = 28 bytes.
  auto blob = seal(key, {}, record_aad(1));
  ASSERT_TRUE(blob.ok());
  EXPECT_EQ(blob->size(), kSealOverhead);
  auto opened = open_sealed(key, *blob, record_aad(1));
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(opened->empty());
}

TEST(SealTest, RoundTripsAndLayoutHasNonceInFront) {
  const SecretKey key = key_of(2);
  const Bytes aad = record_aad(9);
  // Sizes sit on both sides of 64 bytes, the ChaCha20 block size, plus one longer input. The fill
  // i * 31, truncated to a byte, keeps the plaintext from being uniform.
  for (size_t size : {1u, 63u, 64u, 65u, 8064u}) {
    Bytes plaintext(size);
    for (size_t i = 0; i < size; ++i) plaintext[i] = static_cast<uint8_t>(i * 31);
    auto blob = seal(key, plaintext, aad);
    ASSERT_TRUE(blob.ok());
    ASSERT_EQ(blob->size(), size + kSealOverhead);

    // Decrypting by hand from offsets 0, 12 and size + 12 pins the documented layout without
    // relying on open_sealed.
    ChaCha20Poly1305 cipher(key);
    Bytes by_hand(size);
    const ChaCha20Poly1305::Nonce nonce(blob->data(), kNonceSize);
    const std::span<const uint8_t, kTagSize> tag(blob->data() + blob->size() - kTagSize, kTagSize);
    ASSERT_TRUE(
        cipher.decrypt(nonce, ByteView(*blob).subspan(kNonceSize, size), tag, aad, by_hand.data()));
    EXPECT_EQ(by_hand, plaintext);

    auto opened = open_sealed(key, *blob, aad);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(*opened, plaintext) << size;
  }
}

TEST(SealTest, ShortBlobsFailBeforeTheCipher) {
  const SecretKey key = key_of(3);
  // Lengths 0, 1 and 27 are all below the 28-byte minimum, so each error carries 28 and the actual
  // length as its two numbers.
  for (size_t length : {0u, 1u, 27u}) {
    auto opened = open_sealed(key, Bytes(length), {});
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().kind(), ErrorKind::CiphertextTooShort);
    EXPECT_EQ(opened.error().first(), 28u);
    EXPECT_EQ(opened.error().second(), length);
  }
  EXPECT_EQ(open_sealed(key, Bytes(27), {}).error().message(),
            "ciphertext is too short: need at least 28 bytes, got 27");
  // 28 bytes is long enough to reach the cipher, which rejects the tag.
  auto opened = open_sealed(key, Bytes(28), {});
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().kind(), ErrorKind::DecryptionFailed);
}

TEST(SealTest, EverySingleBitFlipIsDetected) {
  const SecretKey key = key_of(4);
  const Bytes aad = record_aad(4);
  auto blob = seal(key, as_bytes("a short note"), aad);
  ASSERT_TRUE(blob.ok());
  // "a short note" is 12 bytes, so the blob is 40 bytes and the loop flips each of its 320 bits
  // one at a time. Flips in the nonce, the ciphertext and the tag alike must fail with the
  // tag-mismatch message.
  for (size_t bit = 0; bit < blob->size() * 8; ++bit) {
    Bytes damaged = *blob;
    damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    auto opened = open_sealed(key, damaged, aad);
    ASSERT_FALSE(opened.ok()) << "bit " << bit;
    EXPECT_EQ(opened.error().kind(), ErrorKind::DecryptionFailed);
    EXPECT_EQ(opened.error().message(), "decryption failed: authentication tag mismatch");
  }
}

TEST(SealTest, RecordSealedForOneIdDoesNotOpenAsAnother) {
  const SecretKey master = key_of(5);
  auto blob = seal(record_key(master, 5), as_bytes("payload"), record_aad(5));
  ASSERT_TRUE(blob.ok());
  EXPECT_TRUE(open_sealed(record_key(master, 5), *blob, record_aad(5)).ok());

  struct Case {
    uint64_t key_id;
    uint64_t aad_id;
  };
  // The cases are wrong key with wrong aad, right key with wrong aad, and wrong key with right
  // aad. Each of these must break authentication.
  for (const Case c : {Case{6, 6}, Case{5, 6}, Case{6, 5}}) {
    auto opened = open_sealed(record_key(master, c.key_id), *blob, record_aad(c.aad_id));
    ASSERT_FALSE(opened.ok()) << c.key_id << "/" << c.aad_id;
    EXPECT_EQ(opened.error().kind(), ErrorKind::DecryptionFailed);
  }
  // Right id and right aad, but a record key derived from a different master.
  auto other_master = open_sealed(record_key(key_of(6), 5), *blob, record_aad(5));
  ASSERT_FALSE(other_master.ok());
  EXPECT_EQ(other_master.error().kind(), ErrorKind::DecryptionFailed);
}

TEST(SealTest, EachSealDrawsAFreshNonce) {
  const SecretKey key = key_of(7);
  auto first = seal(key, as_bytes("same"), record_aad(1));
  auto second = seal(key, as_bytes("same"), record_aad(1));
  ASSERT_TRUE(first.ok() && second.ok());
  // Same key, plaintext and aad, so only the random nonce can make the blobs differ; the next
  // check pins the difference to the first 12 bytes.
  EXPECT_NE(*first, *second);
  EXPECT_FALSE(std::equal(first->begin(), first->begin() + kNonceSize, second->begin()));
  EXPECT_TRUE(open_sealed(key, *first, record_aad(1)).ok());
  EXPECT_TRUE(open_sealed(key, *second, record_aad(1)).ok());
}

// --- Key derivation ----------------------------------------------------------------

TEST(KdfTest, ParameterChecksFailBeforeHashing) {
  struct Case {
    uint32_t m_cost, t_cost, p_cost;
  };
  // Each case breaks at least one check, and {0, 0, 0} breaks all three. The second case's p_cost,
  // 16777216, is one past 0xFFFFFF. In the fifth case, 31 is one below 8 * 4.
  const Case failing[] = {
      {32, 1, 0},               // no lane
      {1u << 30, 1, 16777216},  // one lane too many (and the memory check would fail too)
      {32, 0, 4},               // no pass
      {7, 1, 1},                // below 8 KiB
      {31, 1, 4},               // below 8 KiB per lane
      {0, 0, 0},
  };
  for (const Case& c : failing) {
    // Starting from cheap_params keeps the salt valid, so only the costs can cause the failure.
    KdfParams params = cheap_params();
    params.m_cost = c.m_cost;
    params.t_cost = c.t_cost;
    params.p_cost = c.p_cost;
    auto key = derive_master_key(as_bytes("pass"), params);
    ASSERT_FALSE(key.ok()) << c.m_cost << " " << c.t_cost << " " << c.p_cost;
    EXPECT_EQ(key.error().kind(), ErrorKind::KeyDerivation);
    // Every failing case must give this same message, whichever check it breaks.
    EXPECT_EQ(key.error().message(), "key derivation failed");
  }
}

TEST(KdfTest, SmallestMemoryForFourLanesIsAccepted) {
  KdfParams params = cheap_params();  // m 32, t 1, p 4
  EXPECT_TRUE(derive_master_key(as_bytes("pass"), params).ok());
  // 8 KiB with one lane is the floor: it meets both the 8 KiB minimum and the 8 * p_cost minimum
  // exactly.
  params.m_cost = 8;
  params.p_cost = 1;
  EXPECT_TRUE(derive_master_key(as_bytes("pass"), params).ok());
}

TEST(KdfTest, SaltArgon2RefusesIsKeyDerivation) {
  // A 4-byte salt with costs 32, 1, 1 passes every parameter check. The refusal therefore comes
  // from Argon2id itself and must still map to KeyDerivation.
  auto key = argon2id(as_bytes("pass"), Bytes(4, 1), 32, 1, 1);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().kind(), ErrorKind::KeyDerivation);
}

TEST(KdfTest, DerivationIsDeterministicAndDependsOnEveryInput) {
  const KdfParams params = cheap_params();
  auto first = derive_master_key(as_bytes("correct horse"), params);
  auto again = derive_master_key(as_bytes("correct horse"), params);
  ASSERT_TRUE(first.ok() && again.ok());
  EXPECT_EQ(to_vector(first->bytes()), to_vector(again->bytes()));

  // Each variant below changes exactly one input from the first call; five entries in the set mean
  // no two of the five keys coincide.
  std::set<Bytes> keys{to_vector(first->bytes())};
  auto other_pass = derive_master_key(as_bytes("correct horsf"), params);
  auto other_salt = derive_master_key(as_bytes("correct horse"), cheap_params(8));
  KdfParams more_passes = params;
  more_passes.t_cost = 2;
  auto other_t = derive_master_key(as_bytes("correct horse"), more_passes);
  KdfParams one_lane = params;
  one_lane.p_cost = 1;
  auto other_p = derive_master_key(as_bytes("correct horse"), one_lane);
  for (auto* key : {&other_pass, &other_salt, &other_t, &other_p}) {
    ASSERT_TRUE(key->ok());
    keys.insert(to_vector((*key)->bytes()));
  }
  EXPECT_EQ(keys.size(), 5u);
}

TEST(KdfTest, EmptyPassphraseDerivesAKey) {
  auto key = derive_master_key({}, cheap_params());
  ASSERT_TRUE(key.ok());
  auto other = derive_master_key(as_bytes("x"), cheap_params());
  ASSERT_TRUE(other.ok());
  EXPECT_NE(to_vector(key->bytes()), to_vector(other->bytes()));
  EXPECT_NE(to_vector(key->bytes()), Bytes(kKeySize, 0));
}

TEST(KdfTest, GeneratedParamsAreTheDefaultsWithFreshSalt) {
  const KdfParams first = KdfParams::generate();
  const KdfParams second = KdfParams::generate();
  EXPECT_EQ(first.m_cost, 65536u);
  EXPECT_EQ(first.t_cost, 3u);
  EXPECT_EQ(first.p_cost, 4u);
  // Two equal 32-byte salts would mean the source repeated itself.
  EXPECT_NE(first.salt, second.salt);
}

TEST(KdfTest, FullCostDerivationWorks) {
  const KdfParams params = KdfParams::generate();
  // Runs the default derivation of 64 MiB, three passes and four lanes, the slowest test in this
  // file.
  auto key = derive_master_key(as_bytes("passphrase"), params);
  ASSERT_TRUE(key.ok());
  EXPECT_NE(to_vector(key->bytes()), Bytes(kKeySize, 0));
  // The export's derivation: same memory and passes, one lane.
  auto export_key = argon2id(as_bytes("passphrase"), params.salt, 65536, 3, 1);
  ASSERT_TRUE(export_key.ok());
  // Same salt, memory and passes but one lane instead of four must give a different key, because
  // p_cost is an input to Argon2id.
  EXPECT_NE(to_vector(key->bytes()), to_vector(export_key->bytes()));
}

// --- Subkeys and labels -------------------------------------------------------------

TEST(SubkeyTest, RecordAndIndexKeysUseTheirLabels) {
  const SecretKey master = key_of(9);
  Bytes info = to_bytes(RECORD_KEY_LABEL);
  // Builds the record info by hand, the 15-byte label then the id in little-endian (23 bytes in
  // all), which record_key must reproduce.
  append_le<uint64_t>(info, 0x0102030405060708);
  EXPECT_EQ(to_vector(record_key(master, 0x0102030405060708).bytes()),
            to_vector(derive_subkey(master, info).bytes()));
  EXPECT_EQ(to_vector(index_key(master).bytes()),
            to_vector(derive_subkey(master, as_bytes(INDEX_KEY_LABEL)).bytes()));

  EXPECT_EQ(to_vector(record_key(master, 3).bytes()), to_vector(record_key(master, 3).bytes()));
  EXPECT_NE(to_vector(record_key(master, 3).bytes()), to_vector(record_key(master, 4).bytes()));
  // The same id under another master must give a different key too.
  EXPECT_NE(to_vector(record_key(master, 3).bytes()), to_vector(record_key(key_of(10), 3).bytes()));
}

TEST(SubkeyTest, RecordAadIsLabelThenLittleEndianId) {
  const Bytes aad = record_aad(0x1122334455667788);
  ASSERT_EQ(aad.size(), 27u);
  EXPECT_EQ(as_text(ByteView(aad).first(19)), RECORD_AAD_LABEL);
  // 0x1122334455667788 written little-endian puts its lowest byte, 0x88, first.
  EXPECT_EQ(Bytes(aad.begin() + 19, aad.end()), from_hex("8877665544332211"));
}

TEST(SubkeyTest, LabelsArePrintableAsciiOfFixedLengthsAndDistinct) {
  EXPECT_EQ(RECORD_KEY_LABEL.size(), 15u);
  EXPECT_EQ(RECORD_AAD_LABEL.size(), 19u);
  EXPECT_EQ(INDEX_KEY_LABEL.size(), 13u);
  for (std::string_view label : {RECORD_KEY_LABEL, RECORD_AAD_LABEL, INDEX_KEY_LABEL}) {
    for (char c : label) {
      // Printable ASCII, 0x20 through 0x7E, so the labels hold no control or multibyte characters.
      EXPECT_TRUE(c >= 0x20 && c <= 0x7E) << label;
    }
  }
  EXPECT_NE(RECORD_KEY_LABEL, RECORD_AAD_LABEL);
  EXPECT_NE(RECORD_KEY_LABEL, INDEX_KEY_LABEL);
  EXPECT_NE(RECORD_AAD_LABEL, INDEX_KEY_LABEL);
}

// --- SecretKey ---------------------------------------------------------------------

TEST(SecretKeyTest, MoveAndWipeLeaveZeros) {
  SecretKey original = key_of(0x5A);
  SecretKey moved(std::move(original));
  EXPECT_EQ(to_vector(moved.bytes()), Bytes(kKeySize, 0x5A));
  // A moved-from key must hold zeros, not a leftover copy of the 0x5A bytes.
  EXPECT_EQ(to_vector(original.bytes()), Bytes(kKeySize, 0));  // NOLINT: checking moved-from

  SecretKey target = key_of(1);
  // Move assignment overwrites the target's 0x01 key and zeroes the source.
  target = std::move(moved);
  EXPECT_EQ(to_vector(target.bytes()), Bytes(kKeySize, 0x5A));
  EXPECT_EQ(to_vector(moved.bytes()), Bytes(kKeySize, 0));  // NOLINT

  target.wipe();
  EXPECT_EQ(to_vector(target.bytes()), Bytes(kKeySize, 0));
  EXPECT_EQ(to_vector(SecretKey().bytes()), Bytes(kKeySize, 0));
}

// --- Random sources ----------------------------------------------------------------

TEST(RandomTest, SourcesFillTheWholeBuffer) {
  // Both sources have the signature void(std::span<uint8_t>), so one loop checks them through
  // function pointers.
  for (auto* source : {&os_random_bytes, &thread_random_bytes}) {
    Bytes first(64, 0), second(64, 0);
    source(first);
    source(second);
    // The buffers start zeroed, so an untouched buffer would still equal zeros; two equal fills
    // would mean the source repeated itself.
    EXPECT_NE(first, Bytes(64, 0));
    EXPECT_NE(first, second);
    // The last bytes are written too, not only a prefix.
    EXPECT_NE(Bytes(first.end() - 16, first.end()), Bytes(16, 0));
    source({});  // an empty request is fine
  }
}

}  // namespace
}  // namespace qv
