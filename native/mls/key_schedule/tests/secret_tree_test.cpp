/*
 * Tests the secret tree by comparing a sender tree with receiver trees built from the same
 * encryption secret. Keys must match generation by generation and be handed out only once.
 * Out-of-order requests must follow the tolerance, jumps must follow the forward limit, and leaves
 * beyond the count must be refused.
 */
#include "mls/key_schedule/secret_tree.hpp"

#include <gtest/gtest.h>

namespace mls {
namespace {

const Bytes kEncryptionSecret(32, 0x5a);

TEST(SecretTreeTest, SenderAndReceiverDeriveTheSameKeys) {
  SecretTree sender(kEncryptionSecret, 8);
  SecretTree receiver(kEncryptionSecret, 8);
  for (std::uint32_t generation = 0; generation < 3; ++generation) {
    auto sent = sender.next_key(5, RatchetType::kApplication).value();
    auto received = receiver.key_for(5, RatchetType::kApplication, generation).value();
    EXPECT_EQ(sent.generation, generation);
    EXPECT_EQ(sent.key, received.key);
    EXPECT_EQ(sent.nonce, received.nonce);
  }
  // the two ratchets of a leaf, and the leaves, are independent
  auto handshake = sender.next_key(5, RatchetType::kHandshake).value();
  EXPECT_EQ(handshake.generation, 0u);
  EXPECT_EQ(handshake.key, receiver.key_for(5, RatchetType::kHandshake, 0).value().key);
  // Fresh trees supply generation 0 of another ratchet or leaf, untouched by the calls above.
  EXPECT_NE(handshake.key,
            SecretTree(kEncryptionSecret, 8).key_for(5, RatchetType::kApplication, 0).value().key);
  EXPECT_NE(handshake.key,
            SecretTree(kEncryptionSecret, 8).key_for(4, RatchetType::kHandshake, 0).value().key);
}

TEST(SecretTreeTest, KeysAreHandedOutOnceAndOutOfOrderWithinTolerance) {
  SecretTree reference(kEncryptionSecret, 4);
  std::vector<RatchetKey> keys;
  for (int i = 0; i < 12; ++i) keys.push_back(reference.next_key(2, RatchetType::kApplication).value());

  SecretTree receiver(kEncryptionSecret, 4, SecretTreeLimits{.out_of_order_tolerance = 3});
  // Asking for 5 first skips 0 to 4. With tolerance 3 only 2, 3 and 4 are retained, which is why 2
  // can still be served next.
  EXPECT_EQ(receiver.key_for(2, RatchetType::kApplication, 5).value().key, keys[5].key);
  EXPECT_EQ(receiver.key_for(2, RatchetType::kApplication, 2).value().key, keys[2].key);
  EXPECT_FALSE(receiver.key_for(2, RatchetType::kApplication, 2).ok());  // used keys are deleted
  // Generation 5 was advanced past rather than retained, so asking again fails.
  EXPECT_FALSE(receiver.key_for(2, RatchetType::kApplication, 5).ok());
  // Jumping to 11 retains 8 to 10 and prunes 3 and 4, left from the first jump, since 4 + 3 < 11.
  EXPECT_EQ(receiver.key_for(2, RatchetType::kApplication, 11).value().key, keys[11].key);
  EXPECT_FALSE(receiver.key_for(2, RatchetType::kApplication, 7).ok());  // more than 3 behind 11
  EXPECT_EQ(receiver.key_for(2, RatchetType::kApplication, 8).value().key, keys[8].key);
}

TEST(SecretTreeTest, RefusesGenerationsTooFarAheadAndLeavesOutsideTheTree) {
  SecretTree receiver(kEncryptionSecret, 4, SecretTreeLimits{.maximum_forward_distance = 5});
  EXPECT_FALSE(receiver.key_for(0, RatchetType::kHandshake, 6).ok());
  EXPECT_TRUE(receiver.key_for(0, RatchetType::kHandshake, 5).ok());
  // After serving 5 the ratchet stands at 6, so 11 is exactly 5 ahead and allowed.
  EXPECT_TRUE(receiver.key_for(0, RatchetType::kHandshake, 11).ok());  // measured from the current generation
  // A four-leaf tree has leaves 0 to 3, so leaf 4 is refused on both the receiver and the sender
  // path.
  EXPECT_FALSE(receiver.key_for(4, RatchetType::kHandshake, 0).ok());
  EXPECT_FALSE(receiver.next_key(4, RatchetType::kApplication).ok());
}

}  // namespace
}  // namespace mls
