/*
 * Tests the group key layout, where one id never covers another and ids are opaque bytes. It
 * checks that a stored part which does not decode is reported as an error that names the part. It
 * also round-trips signature keys and key packages and shows that a mismatched pair is refused.
 */
#include "mls/storage/storage.hpp"

#include <gtest/gtest.h>

#include "mls/storage/group_entries.hpp"
#include "mls/storage/key_store.hpp"

namespace mls {
namespace {

Bytes bytes(std::string_view text) { return to_bytes(view(text)); }

TEST(StorageTest, GroupEntriesOfOneGroupNeverCoverAnother) {
  MemoryStorage storage;
  // "ab" must not be a prefix of "abc" once the length is in front of the id
  ASSERT_TRUE(save_group_part(storage, bytes("ab"), kEpochPart, Bytes{1}).ok());
  ASSERT_TRUE(save_group_part(storage, bytes("abc"), kEpochPart, Bytes{2}).ok());
  ASSERT_TRUE(save_group_part(storage, bytes("ab"), kPendingCommitPart, Bytes{3}).ok());
  // The removed prefix is "mls/group/" + 02 00 00 00 + "ab/". The key for "abc" carries 03 00 00
  // 00 at that point, so it does not start with this prefix.
  ASSERT_TRUE(remove_group(storage, bytes("ab")).ok());
  EXPECT_FALSE(load_group_part<Bytes>(storage, bytes("ab"), kEpochPart).value().has_value());
  EXPECT_FALSE(load_group_part<Bytes>(storage, bytes("ab"), kPendingCommitPart).value().has_value());
  EXPECT_EQ(load_group_part<Bytes>(storage, bytes("abc"), kEpochPart).value(), Bytes{2});
  // Only the epoch entry of "abc" is left.
  EXPECT_EQ(storage.entries().size(), 1u);

  // the id is opaque: bytes that look like a separator change nothing
  const Bytes odd_id{'/', 0, 'x'};
  // The expected key is 23 bytes: "mls/group/" (10), then the length 3 as little-endian u32 (4),
  // then the id (3), then "/" (1), then "epoch" (5). The explicit length keeps the embedded zero
  // bytes in the std::string.
  EXPECT_EQ(group_entry(odd_id, "epoch"), bytes(std::string("mls/group/\x03\0\0\0/\0x/epoch", 23)));
}

TEST(StorageTest, UnreadablePartIsAnErrorNotAbsence) {
  MemoryStorage storage;
  // The byte is written raw, bypassing encode, so that decode fails on read.
  ASSERT_TRUE(storage.put(group_entry(bytes("g"), kPendingCommitPart), Bytes{0xff}).ok());
  auto loaded = load_group_part<KeyPackagePrivateKeys>(storage, bytes("g"), kPendingCommitPart);
  ASSERT_FALSE(loaded.ok());
  // The message carries the `what` text that load_group_part builds from the part name.
  EXPECT_NE(loaded.error().message.find("group part \"pending\""), std::string::npos);
}

TEST(StorageTest, KeysRoundTripAndAMismatchedPairIsRefused) {
  MemoryStorage storage;
  auto signer = crypto::Ed25519Signer::generate().value();
  ASSERT_TRUE(store_signature_key(storage, signer).ok());
  auto read = read_signature_key(storage, signer.public_key()).value();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->seed(), signer.seed());
  // A public key that was never stored reads as none, not as an error.
  EXPECT_FALSE(read_signature_key(storage, Bytes(32, 9)).value().has_value());

  // a pair stored under another key's name is never handed out as that key
  auto other = crypto::Ed25519Signer::generate().value();
  ASSERT_TRUE(write_entry(storage, signature_key_entry(other.public_key()),
                          SignatureKeyPair{signer.seed(), other.public_key()})
                  .ok());
  // The stored seed derives signer's public key, not other's, so the read fails instead of
  // returning a signer.
  EXPECT_FALSE(read_signature_key(storage, other.public_key()).ok());

  const Bytes ref(32, 0xab);
  const KeyPackagePrivateKeys keys{to_secure(Bytes(32, 1)), to_secure(Bytes(32, 2)), Bytes{1, 2, 3}};
  ASSERT_TRUE(store_key_package(storage, ref, keys).ok());
  EXPECT_EQ(find_key_package(storage, ref).value(), keys);
  ASSERT_TRUE(remove_key_package(storage, ref).ok());
  EXPECT_FALSE(find_key_package(storage, ref).value().has_value());
  // Removing the key package leaves the signature key entry in place.
  EXPECT_TRUE(read_signature_key(storage, signer.public_key()).value().has_value());
}

}  // namespace
}  // namespace mls
