/*
 * Tests base-mode HPKE against fixed vectors and through round trips. The areas covered are key
 * derivation from input keying material, sender and receiver contexts with their per-message
 * sequence, exporter secrets, single-shot seal and open, and a reusable sealer bound to one info
 * value. The constant vectors are shared by several tests. The sender's ephemeral key is derived
 * from kIkmE so that encryption can be reproduced exactly. The failure cases vary one thing at a
 * time: info, associated data, recipient key or message order.
 */
#include "mls/crypto/hpke.hpp"

#include <gtest/gtest.h>

#include "mls/codec/tests/hex.hpp"

namespace mls::hpke {
namespace {

// RFC 9180 appendix A.1.1: DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, AES-128-GCM, base mode.
const char kInfo[] = "4f6465206f6e2061204772656369616e2055726e";
// These are the ephemeral and recipient input keying materials, each followed by the public and
// private key it must derive.
const char kIkmE[] = "7268600d403fce431561aef583ee1613527cff655c1343f29812e66706df3234";
const char kPkEm[] = "37fda3567bdbd628e88668c3c8d7e97d1d1253b6d4ea6d44c150f741f1bf4431";
const char kSkEm[] = "52c4a758a802cd8b936eceea314432798d5baf2d7e9235dc084ab1b9cfa2f736";
const char kIkmR[] = "6db9df30aa07dd42ee5e8181afdb977e538f5e1fec8a06223f33f7013e525037";
const char kPkRm[] = "3948cfe0ad1ddb695d780e59077195da6c56506b027329794ab02bca80815c4d";
const char kSkRm[] = "4612c550263fc8ad58375df3f557aac531d26850903e55a9f23f21d8534e8ac8";
const char kPlaintext[] = "4265617574792069732074727574682c20747275746820626561757479";

// Describes one listed context encryption: the sequence at which it is made, its associated data
// and the expected ciphertext.
struct Encryption {
  uint64_t sequence;
  const char* aad;
  const char* ciphertext;
};
// The entries are in rising sequence order, with gaps. The walk in the seal test matches each
// entry only when its sequence comes up, so this order is required.
const Encryption kEncryptions[] = {
    {0, "436f756e742d30",
     "f938558b5d72f1a23810b4be2ab4f84331acc02fc97babc53a52ae8218a355a96d8770ac83d07bea87e13c512a"},
    {1, "436f756e742d31",
     "af2d7e9ac9ae7e270f46ba1f975be53c09f8d875bdc8535458c2494e8a6eab251c03d0c22a56b8ca42c2063b84"},
    {2, "436f756e742d32",
     "498dfcabd92e8acedc281e85af1cb4e3e31c7dc394a1ca20e173cb72516491588d96a19ad4a683518973dcc180"},
    {4, "436f756e742d34",
     "583bd32bc67a5994bb8ceaca813d369bca7b2a42408cddef5e22f880b631215a09fc0012bc69fccaa251c0246d"},
    {255, "436f756e742d323535",
     "7175db9717964058640a3a11fb9007941a5d1757fda1a6935c805c21af32505bf106deefec4a49ac38d71c9e0a"},
    {256, "436f756e742d323536",
     "957f9800542b0b8891badb026d79cc54597cb2d225b54c00c5238c25d05c30e3fbeda97d2e0e1aba483a2df9f2"},
};

// An exporter context and the 32-byte secret that must be exported for it.
struct Export {
  const char* context;
  const char* value;
};
const Export kExports[] = {
    {"", "3853fe2b4035195a573ffc53856e77058e15d9ea064de3e59f4961d0095250ee"},
    {"00", "2e8f0b54673c7029649d4eb9d5e33bf1872cf76d623ff164ac185da9e88c21a5"},
    {"54657374436f6e74657874", "e9e43065102c3836401bed8c3c3c75ae46be1639869391d62c61f1ec7af54931"},
};

TEST(HpkeTest, DeriveKeyPairMatchesRfc9180) {
  // Derivation is deterministic, so the same input keying material must give exactly the listed
  // private and public keys.
  const KeyPair ephemeral = derive_key_pair(hex(kIkmE)).value();
  EXPECT_EQ(to_bytes(ephemeral.private_key), hex(kSkEm));
  EXPECT_EQ(ephemeral.public_key, hex(kPkEm));
  const KeyPair recipient = derive_key_pair(hex(kIkmR)).value();
  EXPECT_EQ(to_bytes(recipient.private_key), hex(kSkRm));
  EXPECT_EQ(recipient.public_key, hex(kPkRm));
}

TEST(HpkeTest, BaseModeSealOpenAndExportMatchRfc9180) {
  const KeyPair ephemeral = derive_key_pair(hex(kIkmE)).value();
  // Passing the derived ephemeral pair fixes the encapsulation. As a result, enc equals the
  // ephemeral public key and the ciphertexts can be compared with the listed ones.
  auto sender = setup_base_sender(hex(kPkRm), hex(kInfo), ephemeral);
  ASSERT_TRUE(sender.ok());
  EXPECT_EQ(sender.value().enc, hex(kPkEm));
  auto receiver = setup_base_receiver(sender.value().enc, hex(kSkRm), hex(kInfo));
  ASSERT_TRUE(receiver.ok());

  const Bytes plaintext = hex(kPlaintext);
  const Encryption* next = kEncryptions;
  // Every sequence from 0 through 256 is sealed and opened in order. Each seal advances the
  // sender's sequence and each open advances the receiver's, so skipping the unlisted sequences
  // would put the nonces out of step.
  for (uint64_t sequence = 0; sequence <= 256; ++sequence) {
    // next points at the next listed entry. An unlisted sequence uses empty associated data and
    // checks only the round trip. For example, at sequence 3, next still points at the entry for
    // 4, so listed is false.
    const bool listed = next != std::end(kEncryptions) && next->sequence == sequence;
    const Bytes aad = listed ? hex(next->aad) : Bytes{};
    auto ciphertext = sender.value().context.seal(aad, plaintext);
    ASSERT_TRUE(ciphertext.ok());
    auto opened = receiver.value().open(aad, ciphertext.value());
    ASSERT_TRUE(opened.ok()) << "sequence " << sequence;
    EXPECT_EQ(to_bytes(opened.value()), plaintext);
    if (listed) {
      EXPECT_EQ(ciphertext.value(), hex(next->ciphertext)) << "sequence " << sequence;
      ++next;
    }
  }
  // Every listed entry must have been matched, which also confirms that the table is in rising
  // order.
  EXPECT_EQ(next, std::end(kEncryptions));

  for (const Export& e : kExports) {
    // Sender and receiver must export the same secret for each context, including the empty one.
    EXPECT_EQ(to_bytes(sender.value().context.export_secret(hex(e.context), 32).value()), hex(e.value));
    EXPECT_EQ(to_bytes(receiver.value().export_secret(hex(e.context), 32).value()), hex(e.value));
  }
}

TEST(HpkeTest, OneSealerSealsToManyRecipients) {
  // The first message of the RFC's context, sealed single-shot with the RFC's ephemeral key.
  const BaseSealer sealer(hex(kInfo));
  const Bytes plaintext = hex(kPlaintext);
  // Passing the listed ephemeral private key reproduces the listed sequence-0 ciphertext. This
  // shows that a single-shot seal equals the first message of a context.
  const auto known = sealer.seal(hex(kPkRm), hex(kEncryptions[0].aad), plaintext, hex(kSkEm)).value();
  EXPECT_EQ(known.enc, hex(kPkEm));
  EXPECT_EQ(known.ciphertext, hex(kEncryptions[0].ciphertext));

  // The same sealer then serves another recipient, who opens under the same info only.
  const KeyPair other = generate_key_pair().value();
  // This call uses a freshly generated ephemeral private key and empty associated data.
  const auto sealed = sealer.seal(other.public_key, {}, plaintext, generate_key_pair().value().private_key);
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(to_bytes(open_base(sealed->enc, other.private_key, hex(kInfo), {}, sealed->ciphertext).value()),
            plaintext);
  // Opening under a different info fails, because the info is bound into the derived keys.
  EXPECT_FALSE(open_base(sealed->enc, other.private_key, hex("00"), {}, sealed->ciphertext).ok());
  EXPECT_FALSE(sealer.seal(Bytes(32, 0), {}, plaintext, hex(kSkEm)).ok());
}

TEST(HpkeTest, OpenFailsOutOfSequenceOrForAnotherRecipient) {
  const KeyPair recipient = generate_key_pair().value();
  // Two messages are sealed, at sequences 0 and 1, before any receiver exists. The receiver set up
  // afterwards starts at sequence 0.
  auto sender = setup_base_sender(recipient.public_key, hex("01")).value();
  const Bytes first = sender.context.seal({}, hex("aa")).value();
  const Bytes second = sender.context.seal({}, hex("bb")).value();
  auto receiver = setup_base_receiver(sender.enc, recipient.private_key, hex("01")).value();
  EXPECT_FALSE(receiver.open({}, second).ok());  // nonce for sequence 0 does not fit the second message
  // a failed open does not advance the sequence
  EXPECT_EQ(to_bytes(receiver.open({}, first).value()), hex("aa"));
  EXPECT_EQ(to_bytes(receiver.open({}, second).value()), hex("bb"));

  // A receiver set up with a different info cannot open even the first message.
  EXPECT_FALSE(
      setup_base_receiver(sender.enc, recipient.private_key, hex("02")).value().open({}, first).ok());
  const KeyPair stranger = generate_key_pair().value();
  // A stranger's private key decapsulates a different shared secret, so opening fails.
  EXPECT_FALSE(open_base(sender.enc, stranger.private_key, hex("01"), {}, first).ok());
}

TEST(HpkeTest, SingleShotRoundTrip) {
  const KeyPair recipient = generate_key_pair().value();
  const Bytes plaintext = hex("00112233");
  // Single-shot sealing takes both an info and associated data. The result carries the enc and
  // ciphertext that open_base needs.
  auto sealed = seal_base(recipient.public_key, hex("0a"), hex("0b"), plaintext);
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(to_bytes(open_base(sealed.value().enc, recipient.private_key, hex("0a"), hex("0b"),
                               sealed.value().ciphertext)
                         .value()),
            plaintext);
  // Only the associated data differs here, and that alone makes the open fail.
  EXPECT_FALSE(
      open_base(sealed.value().enc, recipient.private_key, hex("0a"), hex("0c"), sealed.value().ciphertext)
          .ok());
  EXPECT_FALSE(seal_base(Bytes(32, 0), {}, {}, plaintext).ok());
}

}  // namespace
}  // namespace mls::hpke
