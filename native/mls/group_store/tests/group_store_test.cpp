// Groups saved and loaded between every step, as the engine does: a restart at any point loses nothing.
#include "mls/group_store/group_store.hpp"

#include <gtest/gtest.h>

#include <string>

#include "mls/group/external_commit.hpp"

namespace mls {
namespace {

constexpr std::uint64_t kNow = 1'800'000'000;

Bytes text(const std::string& value) { return Bytes(value.begin(), value.end()); }

MLSMessage over_the_wire(const MLSMessage& message) {
  return decode<MLSMessage>(encode(message).value()).value();
}

// A device whose only memory is its Storage: every step loads the group and saves it back.
struct Device {
  explicit Device(const std::string& name)
      : signer(crypto::Ed25519Signer::generate().value()), credential(BasicCredential{text(name)}) {}

  KeyPackage key_package() {
    auto bundle = create_key_package(credential, signer, kNow).value();
    EXPECT_TRUE(store_key_package_bundle(storage, bundle).ok());
    return bundle.key_package;
  }
  Group load() const {
    auto loaded = load_group(storage, group_id);
    EXPECT_TRUE(loaded.ok()) << loaded.error().message;
    EXPECT_TRUE(loaded.value().has_value());
    return std::move(*loaded.value());
  }
  void save(const Group& group) { ASSERT_TRUE(save_group(storage, group).ok()); }

  Result<ProcessedMessage> receive(const MLSMessage& message) {
    Group group = load();
    auto processed = group.process(over_the_wire(message));
    if (processed) {
      if (auto* staged = std::get_if<StagedCommit>(&processed.value())) {
        MLS_TRY(group.merge_staged_commit(std::move(*staged)));
      }
    }
    save(group);
    return processed;
  }
  Result<Bytes> read(const MLSMessage& message) {
    MLS_ASSIGN(auto processed, receive(message));
    auto* application = std::get_if<ApplicationMessage>(&processed);
    if (application == nullptr) return Error{"not an application message"};
    return application->data;
  }
  MLSMessage send(const std::string& message) {
    Group group = load();
    auto sent = group.encrypt(view(message), {}, signer).value();
    save(group);
    return sent;
  }

  crypto::Ed25519Signer signer;
  Credential credential;
  Bytes group_id = text("group");
  MemoryStorage storage;
};

// alice creates the group and adds bob through a commit staged across a restart; bob joins with the key
// package private keys his storage kept.
void found_group(Device& alice, Device& bob) {
  alice.save(Group::create(alice.group_id, alice.credential, alice.signer, kNow).value());
  Group group = alice.load();
  auto messages = group.commit({}, {bob.key_package()}, alice.signer).value();
  alice.save(group);
  Group reloaded = alice.load();
  ASSERT_TRUE(reloaded.has_pending_commit());
  ASSERT_TRUE(reloaded.merge_pending_commit().ok());
  alice.save(reloaded);
  EXPECT_FALSE(alice.load().has_pending_commit());

  auto joined = Group::join(*over_the_wire(*messages.welcome).message.get_if<Welcome>(),
                            stored_key_packages(bob.storage));
  ASSERT_TRUE(joined.ok()) << joined.error().message;
  bob.save(joined.value());
  EXPECT_EQ(bob.load().epoch_authenticator(), alice.load().epoch_authenticator());
}

TEST(GroupStoreTest, RatchetsSurviveARestartMidEpoch) {
  Device alice("alice"), bob("bob");
  found_group(alice, bob);
  std::vector<MLSMessage> sent;
  for (int i = 0; i < 4; ++i) sent.push_back(alice.send("message " + std::to_string(i)));

  EXPECT_EQ(bob.read(sent[2]).value(), text("message 2"));
  EXPECT_FALSE(bob.read(sent[2]).ok());                     // a used key stays used after the restart
  EXPECT_EQ(bob.read(sent[0]).value(), text("message 0"));  // a skipped key was kept
  EXPECT_EQ(bob.read(sent[3]).value(), text("message 3"));
  // the sender's ratchet moved on too: the next message uses a fresh generation bob can read
  EXPECT_EQ(bob.read(alice.send("after")).value(), text("after"));

  const Group a = alice.load(), b = bob.load();
  EXPECT_EQ(a.state().epoch.tree, b.state().epoch.tree);
  EXPECT_EQ(a.export_secret("label", {}, 32).value(), b.export_secret("label", {}, 32).value());
}

TEST(GroupStoreTest, PastEpochsAndPendingCommitsSurviveARestart) {
  Device alice("alice"), bob("bob"), carol("carol");
  found_group(alice, bob);
  const MLSMessage late = alice.send("sent before the change");

  Group group = alice.load();
  auto commit = group.commit({}, {carol.key_package()}, alice.signer).value();
  alice.save(group);
  Group staged = alice.load();  // restart while the commit waits for the server
  ASSERT_TRUE(staged.merge_pending_commit().ok());
  alice.save(staged);

  ASSERT_TRUE(bob.receive(commit.commit).ok());
  EXPECT_EQ(bob.load().epoch(), 2u);
  EXPECT_EQ(bob.load().state().past_epochs.size(), 1u);               // joined in epoch 1
  EXPECT_EQ(bob.read(late).value(), text("sent before the change"));  // epoch 1, read from storage
  EXPECT_EQ(bob.load().epoch_authenticator(), alice.load().epoch_authenticator());

  // a discarded pending commit is gone from storage as well
  Group again = alice.load();
  ASSERT_TRUE(again.commit({2}, {}, alice.signer).ok());
  alice.save(again);
  ASSERT_TRUE(alice.load().has_pending_commit());
  again.discard_pending_commit();
  alice.save(again);
  EXPECT_FALSE(alice.load().has_pending_commit());
}

// A group kept in memory between saves, as the engine keeps it: a past epoch's key used after the epoch
// was first saved is used in storage too, however often the group is saved in between.
TEST(GroupStoreTest, PastEpochKeysUsedBetweenSavesStayUsed) {
  Device alice("alice"), bob("bob"), carol("carol");
  found_group(alice, bob);
  const MLSMessage first = alice.send("first"), second = alice.send("second");
  Group group = alice.load();
  auto commit = group.commit({}, {carol.key_package()}, alice.signer).value();
  ASSERT_TRUE(group.merge_pending_commit().ok());
  alice.save(group);

  Group kept = bob.load();
  auto processed = kept.process(over_the_wire(commit.commit));
  ASSERT_TRUE(processed.ok()) << processed.error().message;
  ASSERT_TRUE(kept.merge_staged_commit(std::move(std::get<StagedCommit>(processed.value()))).ok());
  bob.save(kept);
  bob.save(kept);
  ASSERT_TRUE(kept.process(over_the_wire(first)).ok());
  bob.save(kept);

  EXPECT_FALSE(bob.read(first).ok());  // after the restart, its key is still used
  EXPECT_EQ(bob.read(second).value(), text("second"));
}

TEST(GroupStoreTest, PendingExternalJoinSurvivesARestart) {
  Device alice("alice"), bob("bob"), carol("carol");
  found_group(alice, bob);
  const MLSMessage group_info =
      MLSMessage{ProtocolVersion::mls10, alice.load().group_info(alice.signer).value()};
  auto joined = join_by_external_commit(*over_the_wire(group_info).message.get_if<GroupInfo>(),
                                        carol.credential, carol.signer);
  ASSERT_TRUE(joined.ok()) << joined.error().message;
  carol.save(joined.value().first);
  Group pending = carol.load();
  ASSERT_TRUE(pending.has_pending_commit());
  pending.discard_pending_commit();  // an external commit stays: the group exists only through it
  ASSERT_TRUE(pending.has_pending_commit());
  ASSERT_TRUE(pending.merge_pending_commit().ok());
  carol.save(pending);
  ASSERT_TRUE(alice.receive(joined.value().second.commit).ok());
  EXPECT_EQ(carol.load().epoch_authenticator(), alice.load().epoch_authenticator());
  EXPECT_TRUE(carol.load().state().past_epochs.empty());
  EXPECT_EQ(carol.read(alice.send("welcome, carol")).value(), text("welcome, carol"));
}

// Each step reloads the group: the resumption PSKs of kept epochs live in storage, where commits of the
// group itself and Welcomes of groups continuing it find them.
TEST(GroupStoreTest, ResumptionPsksOfKeptEpochsSurviveARestart) {
  Device alice("alice"), bob("bob");
  found_group(alice, bob);
  const MLSMessage late = alice.send("sent in epoch 1");
  for (int i = 0; i < 2; ++i) {
    Group group = alice.load();
    auto update = group.commit({}, {}, alice.signer).value();
    ASSERT_TRUE(group.merge_pending_commit().ok());
    alice.save(group);
    ASSERT_TRUE(bob.receive(update.commit).ok());
  }
  ASSERT_EQ(bob.load().epoch(), 3u);
  const auto first = bob.load().resumption_psk(1);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first, alice.load().resumption_psk(1));
  EXPECT_NE(first, bob.load().resumption_psk(2));

  // A group continuing this one from epoch 1, for each usage that starts one: bob's Welcome names the
  // PSK, which his stored group answers.
  for (auto usage : {ResumptionPSKUsage::branch, ResumptionPSKUsage::reinit}) {
    SCOPED_TRACE(static_cast<int>(usage));
    const PreSharedKeyID id{ResumptionPsk{usage, alice.group_id, 1}, Bytes(32, 0x5e)};
    Group next = Group::create(text("next"), alice.credential, alice.signer, kNow).value();
    EXPECT_EQ(
        next.commit({}, {bob.key_package()}, alice.signer, {Proposal{PreSharedKey{id}}}).error().message,
        "unknown pre-shared key");
    auto messages = next.commit({}, {bob.key_package()}, alice.signer, {Proposal{PreSharedKey{id}}},
                                stored_resumption_psks(alice.storage));
    ASSERT_TRUE(messages.ok()) << messages.error().message;
    ASSERT_TRUE(next.merge_pending_commit().ok());
    auto joined = Group::join(*over_the_wire(*messages->welcome).message.get_if<Welcome>(),
                              stored_key_packages(bob.storage), {}, stored_resumption_psks(bob.storage));
    ASSERT_TRUE(joined.ok()) << joined.error().message;
    EXPECT_EQ(joined->epoch_authenticator(), next.epoch_authenticator());
  }

  // The group's own commit naming epoch 1: bob's reloaded group answers it with no lookup given.
  Group group = alice.load();
  const PreSharedKeyID own{ResumptionPsk{ResumptionPSKUsage::application, alice.group_id, 1}, Bytes(32, 7)};
  auto commit = group.commit({}, {}, alice.signer, {Proposal{PreSharedKey{own}}}).value();
  ASSERT_TRUE(group.merge_pending_commit().ok());
  alice.save(group);
  ASSERT_TRUE(bob.receive(commit.commit).ok());
  EXPECT_EQ(bob.load().epoch_authenticator(), alice.load().epoch_authenticator());

  // A past epoch stored before its PSK was kept (the same entry without it) still loads and reads its
  // messages; it answers no PSK.
  const Bytes key = past_epoch_entry(bob.group_id, 1);
  Bytes stored = bob.storage.entries().at(key);
  ASSERT_EQ(stored[stored.size() - 33], 32);  // the PSK's length, then its 32 bytes, end the entry
  stored.resize(stored.size() - 33);
  ASSERT_TRUE(bob.storage.put(key, stored).ok());
  EXPECT_FALSE(bob.load().resumption_psk(1).has_value());
  EXPECT_EQ(bob.read(late).value(), text("sent in epoch 1"));
}

TEST(GroupStoreTest, GroupsAreDeletedAloneAndUnknownIdsAreAbsent) {
  Device alice("alice"), bob("bob");
  found_group(alice, bob);
  Group other = Group::create(text("group2"), alice.credential, alice.signer, kNow).value();
  alice.save(other);
  ASSERT_TRUE(delete_group(alice.storage, alice.group_id).ok());
  EXPECT_FALSE(load_group(alice.storage, alice.group_id).value().has_value());
  EXPECT_TRUE(load_group(alice.storage, text("group2")).value().has_value());
  EXPECT_TRUE(delete_group(alice.storage, text("never")).ok());

  // an entry stored under one id that names another group is refused, not loaded as that id
  const Bytes epoch = alice.storage.entries().at(group_entry(text("group2"), kEpochPart));
  ASSERT_TRUE(alice.storage.put(group_entry(text("group3"), kEpochPart), epoch).ok());
  EXPECT_FALSE(load_group(alice.storage, text("group3")).ok());
}

}  // namespace
}  // namespace mls
