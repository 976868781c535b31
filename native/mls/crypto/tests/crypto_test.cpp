/*
 * Checks the crypto wrappers against fixed known-answer vectors and against refusal cases: SHA-256
 * and HMAC, HKDF extract and expand, AES-GCM sealing and opening for both key sizes, X25519
 * agreement, Ed25519 signing and verification, and random bytes. Each test calls the free
 * functions directly and compares the results with hex-decoded expectations. The failure cases
 * change one input at a time, so each refusal can be traced to that single change.
 */
#include "mls/crypto/crypto.hpp"

#include <gtest/gtest.h>

#include "mls/codec/tests/hex.hpp"

namespace mls::crypto {
namespace {

TEST(CryptoTest, Sha256AndHmacMatchPublishedValues) {
  EXPECT_EQ(sha256(view("abc")), hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  // RFC 4231 test case 2
  EXPECT_EQ(hmac_sha256(view("Jefe"), view("what do ya want for nothing?")),
            hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
}

// Each case runs extract and then expand on its output. The PRK is compared before it feeds the
// expansion, so a wrong extract shows up in its own check.
TEST(CryptoTest, HkdfMatchesRfc5869) {
  struct Case {
    const char* ikm;
    const char* salt;
    const char* info;
    std::size_t length;
    const char* prk;
    const char* okm;
  };
  // The second case passes empty salt and info strings, so hex yields empty inputs and extract
  // must accept an empty salt.
  const Case cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9",
       42, "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      // empty salt and info
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    // The result is held as SecureBytes and converted with to_bytes only for the comparison.
    const SecureBytes prk = hkdf_extract(hex(c.salt), hex(c.ikm));
    EXPECT_EQ(to_bytes(prk), hex(c.prk));
    auto okm = hkdf_expand(prk, hex(c.info), c.length);
    ASSERT_TRUE(okm.ok());
    EXPECT_EQ(to_bytes(okm.value()), hex(c.okm));
  }
  // The output limit is 255 blocks of the 32-byte hash, which is 8160 bytes. One byte more, 8161,
  // must be refused.
  EXPECT_FALSE(hkdf_expand(Bytes(32, 1), {}, 255 * 32 + 1).ok());
  // Exactly 8160 bytes is accepted and returns that many bytes, so both sides of the boundary are
  // checked.
  EXPECT_EQ(hkdf_expand(Bytes(32, 1), {}, 255 * 32).value().size(), 255u * 32);
}

TEST(CryptoTest, AeadRoundTripsAndRejectsAnyChange) {
  // The same checks run for both AES-GCM variants, with each key sized by aead_key_length.
  for (Aead aead : {Aead::kAes128Gcm, Aead::kAes256Gcm}) {
    const Bytes key(aead_key_length(aead), 7);
    const Bytes nonce(kAeadNonceLength, 9);
    const Bytes aad = hex("0102");
    const Bytes plaintext = to_bytes(view("attack at dawn"));
    auto sealed = aead_seal(aead, key, nonce, aad, plaintext);
    ASSERT_TRUE(sealed.ok());
    // The sealed output is exactly kAeadTagLength bytes longer than the plaintext. The 14-byte
    // text therefore gives 14 + kAeadTagLength bytes.
    ASSERT_EQ(sealed.value().size(), plaintext.size() + kAeadTagLength);
    EXPECT_EQ(to_bytes(aead_open(aead, key, nonce, aad, sealed.value()).value()), plaintext);

    Bytes flipped = sealed.value();
    // Flipping the low bit of the last byte changes the sealed output, and opening must then fail.
    flipped.back() ^= 1;
    EXPECT_FALSE(aead_open(aead, key, nonce, aad, flipped).ok());
    // Changing only the associated data also fails, because it is authenticated even though it is
    // not encrypted.
    EXPECT_FALSE(aead_open(aead, key, nonce, hex("0103"), sealed.value()).ok());
    // An input shorter than one tag cannot carry a tag and is refused.
    EXPECT_FALSE(aead_open(aead, key, nonce, aad, ByteView(sealed.value()).first(kAeadTagLength - 1)).ok());
    // A 5-byte key matches neither AES key size, so sealing is refused.
    EXPECT_FALSE(aead_seal(aead, Bytes(5, 0), nonce, aad, plaintext).ok());
  }
  // empty plaintext still carries a tag
  auto empty = aead_seal(Aead::kAes128Gcm, Bytes(16, 0), Bytes(12, 0), {}, {});
  ASSERT_TRUE(empty.ok());
  // Opening the tag-only output gives an empty plaintext, not an error.
  EXPECT_TRUE(aead_open(Aead::kAes128Gcm, Bytes(16, 0), Bytes(12, 0), {}, empty.value()).value().empty());
}

TEST(CryptoTest, X25519AgreesAndRefusesSmallOrderPoints) {
  // RFC 7748 section 6.1 key pairs
  const Bytes alice = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Bytes bob = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  // The public keys are derived from the fixed private scalars and compared with the published
  // values before agreement is checked.
  const Bytes alice_public = x25519_public_key(alice).value();
  const Bytes bob_public = x25519_public_key(bob).value();
  EXPECT_EQ(alice_public, hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(bob_public, hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  // Each side combines its own private key with the other side's public key, and both must reach
  // the same secret.
  EXPECT_EQ(x25519_shared_secret(alice, bob_public).value(), x25519_shared_secret(bob, alice_public).value());

  EXPECT_FALSE(x25519_shared_secret(alice, Bytes(32, 0)).ok());
  // A 31-byte public key is one byte short of the 32-byte X25519 size and is refused.
  EXPECT_FALSE(x25519_shared_secret(alice, Bytes(31, 1)).ok());
  auto generated = x25519_generate();
  ASSERT_TRUE(generated.ok());
  // A generated pair is consistent when deriving a public key from its private key gives back the
  // stored public key.
  EXPECT_EQ(x25519_public_key(generated.value().private_key).value(), generated.value().public_key);
}

TEST(CryptoTest, Ed25519MatchesRfc8032AndRejectsForgeries) {
  const Bytes seed = hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const Bytes expected_public = hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const Bytes expected_signature = hex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5"
      "f0595bbe"
      "24655141438e7a100b");
  // Ed25519 signing is deterministic. The signer built from the seed must therefore give the
  // published public key and the exact published signature over the empty message.
  const auto from_seed = Ed25519Signer::from_seed(seed).value();
  EXPECT_EQ(from_seed.public_key(), expected_public);
  EXPECT_EQ(from_seed.sign({}).value(), expected_signature);
  EXPECT_TRUE(ed25519_verify(expected_public, {}, expected_signature));

  Bytes forged = expected_signature;
  // Flipping bit 0x40 of byte 10 alters the signature, and verification must then fail.
  forged[10] ^= 0x40;
  EXPECT_FALSE(ed25519_verify(expected_public, {}, forged));
  // A one-byte message differs from the empty message that was signed.
  EXPECT_FALSE(ed25519_verify(expected_public, hex("00"), expected_signature));
  // A 63-byte view, one byte short of a 64-byte signature, is refused.
  EXPECT_FALSE(ed25519_verify(expected_public, {}, ByteView(expected_signature).first(63)));
  // A 5-byte public key has the wrong length, so verification returns false.
  EXPECT_FALSE(ed25519_verify(Bytes(5, 0), {}, expected_signature));

  auto signer = Ed25519Signer::generate();
  ASSERT_TRUE(signer.ok());
  const Bytes message = hex("cafe");
  EXPECT_TRUE(ed25519_verify(signer.value().public_key(), message, signer.value().sign(message).value()));
  // Rebuilding a signer from the generated signer's seed gives the same public key, so the seed
  // alone recreates the signer.
  EXPECT_EQ(Ed25519Signer::from_seed(signer.value().seed()).value().public_key(),
            signer.value().public_key());
}

TEST(CryptoTest, RandomBytesHaveTheAskedLengthAndDiffer) {
  auto a = random_bytes(32);
  auto b = random_bytes(32);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a.value().size(), 32u);
  // Two 32-byte draws must differ. Equal outputs would point to a fixed or repeating source.
  EXPECT_NE(a.value(), b.value());
}

}  // namespace
}  // namespace mls::crypto
