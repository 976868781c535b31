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
  EXPECT_EQ(receiver.key_for(2, RatchetType::kApplication, 5).value().key, keys[5].key);
  EXPECT_EQ(receiver.key_for(2, RatchetType::kApplication, 2).value().key, keys[2].key);
  EXPECT_FALSE(receiver.key_for(2, RatchetType::kApplication, 2).ok());  // used keys are deleted
  EXPECT_FALSE(receiver.key_for(2, RatchetType::kApplication, 5).ok());
  EXPECT_EQ(receiver.key_for(2, RatchetType::kApplication, 11).value().key, keys[11].key);
  EXPECT_FALSE(receiver.key_for(2, RatchetType::kApplication, 7).ok());  // more than 3 behind 11
  EXPECT_EQ(receiver.key_for(2, RatchetType::kApplication, 8).value().key, keys[8].key);
}

TEST(SecretTreeTest, RefusesGenerationsTooFarAheadAndLeavesOutsideTheTree) {
  SecretTree receiver(kEncryptionSecret, 4, SecretTreeLimits{.maximum_forward_distance = 5});
  EXPECT_FALSE(receiver.key_for(0, RatchetType::kHandshake, 6).ok());
  EXPECT_TRUE(receiver.key_for(0, RatchetType::kHandshake, 5).ok());
  EXPECT_TRUE(receiver.key_for(0, RatchetType::kHandshake, 11).ok());  // measured from the current generation
  EXPECT_FALSE(receiver.key_for(4, RatchetType::kHandshake, 0).ok());
  EXPECT_FALSE(receiver.next_key(4, RatchetType::kApplication).ok());
}

TEST(SecretTreeTest, StateRoundTripsThroughTheCodecMidEpoch) {
  SecretTree reference(kEncryptionSecret, 8);
  std::vector<RatchetKey> keys;
  for (int i = 0; i < 6; ++i) keys.push_back(reference.next_key(3, RatchetType::kApplication).value());
  const RatchetKey other_leaf = reference.next_key(6, RatchetType::kHandshake).value();

  SecretTree receiver(kEncryptionSecret, 8);
  ASSERT_TRUE(receiver.key_for(3, RatchetType::kApplication, 4).ok());  // 0..3 retained, 4 used
  const Bytes wire = encode(receiver.state()).value();
  SecretTree restored = SecretTree::from_state(decode<SecretTreeState>(wire).value()).value();
  EXPECT_EQ(restored.state(), receiver.state());

  // retained keys, the ratchet position and untouched subtrees all carry over; used keys stay used
  EXPECT_EQ(restored.key_for(3, RatchetType::kApplication, 1).value().key, keys[1].key);
  EXPECT_FALSE(restored.key_for(3, RatchetType::kApplication, 4).ok());
  EXPECT_EQ(restored.key_for(3, RatchetType::kApplication, 5).value().key, keys[5].key);
  EXPECT_EQ(restored.key_for(6, RatchetType::kHandshake, 0).value().key, other_leaf.key);
}

TEST(SecretTreeTest, FromStateRefusesStatesNoTreeCouldReach) {
  SecretTree tree(kEncryptionSecret, 4);
  ASSERT_TRUE(tree.key_for(1, RatchetType::kApplication, 3).ok());
  const SecretTreeState good = tree.state();
  ASSERT_TRUE(SecretTree::from_state(good).ok());

  std::vector<std::pair<const char*, SecretTreeState>> cases;
  auto with = [&](const char* name, auto change) {
    SecretTreeState state = good;
    change(state);
    cases.emplace_back(name, state);
  };
  with("leaf count not a power of two", [](SecretTreeState& s) { s.leaf_count = 3; });
  with("leaf count zero with entries", [](SecretTreeState& s) { s.leaf_count = 0; });
  with("node outside the tree", [](SecretTreeState& s) { s.node_secrets[0].node = 7; });
  with("node twice", [](SecretTreeState& s) { s.node_secrets.push_back(s.node_secrets[0]); });
  with("short node secret", [](SecretTreeState& s) { s.node_secrets[0].secret.pop_back(); });
  with("leaf outside the tree", [](SecretTreeState& s) { s.ratchets[0].leaf = 4; });
  with("leaf twice", [](SecretTreeState& s) { s.ratchets.push_back(s.ratchets[0]); });
  with("retained key ahead",
       [](SecretTreeState& s) { s.ratchets[0].application.retained[0].generation = 9; });
  with("short retained key",
       [](SecretTreeState& s) { s.ratchets[0].application.retained[0].nonce.pop_back(); });
  for (const auto& [name, state] : cases) EXPECT_FALSE(SecretTree::from_state(state).ok()) << name;
}

}  // namespace
}  // namespace mls
