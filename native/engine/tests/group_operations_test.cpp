#include <gtest/gtest.h>

#include <filesystem>

#include "engine/mls_engine.hpp"
#include "engine/mls_entries.hpp"
#include "engine/tests/engine_test_support.hpp"
#include "mls/codec/mls_message.hpp"
#include "mls/group_store/group_store.hpp"

namespace zelquin::engine {
namespace {

namespace fs = std::filesystem;

using testing::items_of;
using testing::open_engine;
using testing::TempFolder;

std::unique_ptr<MlsEngine> device(const std::string& user, std::optional<fs::path> path = std::nullopt) {
  auto engine = open_engine(std::move(path));
  if (engine) {
    EXPECT_TRUE(engine->create_credential(user, "d1"));
  }
  return engine;
}

Bytes key_package_of(MlsEngine& engine) { return engine.generate_key_packages(1).value().at(0); }

// (leaf index, identity) of every member.
std::vector<std::pair<std::uint32_t, std::string>> members_of(MlsEngine& engine, const Bytes& group) {
  auto list = engine.group_members(group);
  EXPECT_TRUE(list) << list.error().message;
  std::vector<std::pair<std::uint32_t, std::string>> members;
  const auto items = items_of(list.value());
  for (std::size_t i = 0; i + 2 < items.size(); i += 3) {
    EXPECT_EQ(items[i + 2].size(), 32u);
    members.emplace_back(read_u32_le(items[i], 0), std::string(as_text(items[i + 1])));
  }
  return members;
}

// The application message `from` sends arrives at `to` with its sender and text.
void expect_delivered(MlsEngine& from, MlsEngine& to, const Bytes& group, const std::string& text,
                      const std::string& sender) {
  auto message = from.encrypt(group, to_bytes(text));
  ASSERT_TRUE(message) << message.error().message;
  auto outcome = to.process(message.value());
  ASSERT_TRUE(outcome) << outcome.error().message;
  const auto* application = std::get_if<ApplicationMessage>(&outcome.value());
  ASSERT_NE(application, nullptr);
  EXPECT_EQ(application->group_id, group);
  EXPECT_EQ(as_text(application->plaintext), text);
  const auto credential = mls::decode<mls::Credential>(application->sender).value();
  EXPECT_EQ(as_text(credential.get_if<mls::BasicCredential>()->identity), sender + ":d1");
}

void expect_same_epoch(MlsEngine& a, MlsEngine& b, const Bytes& group) {
  EXPECT_EQ(a.group_epoch(group).value(), b.group_epoch(group).value());
  EXPECT_EQ(a.fingerprint(group).value(), b.fingerprint(group).value());
  EXPECT_EQ(a.export_secret(group, to_bytes("label"), 32).value(),
            b.export_secret(group, to_bytes("label"), 32).value());
}

TEST(GroupOperations, MembersTalkAddAndRemoveEachOther) {
  auto alice = device("alice");
  auto bob = device("bob");
  auto carol = device("carol");
  const Bytes group = to_bytes("team");

  auto created = alice->group_create(group, {key_package_of(*bob)});
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(alice->group_epoch(group).value(), 1u);
  auto joined = bob->group_from_welcome(created.value().welcome);
  ASSERT_TRUE(joined) << joined.error().message;
  EXPECT_EQ(joined.value(), group);
  expect_same_epoch(*alice, *bob, group);
  EXPECT_EQ(alice->fingerprint(group).value().size(), 8u);

  expect_delivered(*alice, *bob, group, "hello bob", "alice");
  expect_delivered(*bob, *alice, group, "hello alice", "bob");

  // Bob adds Carol; Alice follows the commit.
  const auto fingerprint_before = alice->fingerprint(group).value();
  auto added = bob->group_add(group, {key_package_of(*carol)});
  ASSERT_TRUE(added) << added.error().message;
  auto merged = alice->process(added.value().commit);
  ASSERT_TRUE(merged) << merged.error().message;
  EXPECT_EQ(std::get<CommitMerged>(merged.value()).epoch, 2u);
  ASSERT_TRUE(carol->group_from_welcome(added.value().welcome));
  expect_same_epoch(*alice, *carol, group);
  EXPECT_NE(alice->fingerprint(group).value(), fingerprint_before);
  expect_delivered(*carol, *alice, group, "hi all", "carol");
  expect_delivered(*alice, *bob, group, "welcome carol", "alice");

  // Alice removes Bob (leaf 1): the list skips the blank leaf.
  auto removal = alice->group_remove(group, {1});
  ASSERT_TRUE(removal) << removal.error().message;
  ASSERT_TRUE(carol->process(removal.value()));
  const std::vector<std::pair<std::uint32_t, std::string>> expected = {{0, "alice:d1"}, {2, "carol:d1"}};
  EXPECT_EQ(members_of(*alice, group), expected);
  EXPECT_EQ(members_of(*carol, group), expected);
  expect_same_epoch(*alice, *carol, group);
  // Bob learns he is out: the group is inactive and exports nothing.
  ASSERT_TRUE(bob->process(removal.value()));
  EXPECT_EQ(bob->export_secret(group, to_bytes("label"), 32).error().kind, ErrorKind::Mls);
}

// A Welcome names its group only inside: one handed over for conversation m but naming the group Bob
// shares with Alice must not replace Bob's copy of it.
TEST(GroupOperations, WelcomeIntoAnotherGroupThanExpectedStoresNothing) {
  TempFolder folder;
  const auto path = folder.path / "bob.mls";
  auto alice = device("alice");
  auto bob = device("bob", path);
  auto mallory = device("mallory");
  const Bytes shared = to_bytes("si_alice_bob#1");
  const Bytes other = to_bytes("si_bob_mallory#1");

  auto created = alice->group_create(shared, {key_package_of(*bob)});
  ASSERT_TRUE(created) << created.error().message;
  ASSERT_EQ(bob->group_from_welcome(created.value().welcome, shared).value(), shared);
  auto forged = mallory->group_create(shared, {key_package_of(*bob)});
  ASSERT_TRUE(forged) << forged.error().message;
  const auto saved = testing::read_all(path);

  EXPECT_EQ(bob->group_from_welcome(forged.value().welcome, other).error(),
            (EngineError{"welcome is for another group", ErrorKind::InvalidInput}));
  EXPECT_EQ(testing::read_all(path), saved);
  EXPECT_EQ(bob->group_epoch(other).error().kind, ErrorKind::NotFound);
  expect_same_epoch(*alice, *bob, shared);
  expect_delivered(*alice, *bob, shared, "still ours", "alice");
  // The key package was not used up: the Welcome still opens where it is expected.
  auto own = mallory->group_create(other, {key_package_of(*bob)});
  ASSERT_TRUE(own) << own.error().message;
  EXPECT_EQ(bob->group_from_welcome(own.value().welcome, other).value(), other);
}

TEST(GroupOperations, ProcessBatchOpensApplicationMessagesOfItsGroupAndSavesOnce) {
  TempFolder folder;
  const auto path = folder.path / "bob.mls";
  auto alice = device("alice");
  auto bob = device("bob", path);
  const Bytes group = to_bytes("g#1");
  const Bytes other = to_bytes("h#1");
  for (const auto& id : {group, other}) {
    auto created = alice->group_create(id, {key_package_of(*bob)});
    ASSERT_TRUE(created) << created.error().message;
    ASSERT_TRUE(bob->group_from_welcome(created.value().welcome));
  }
  const auto first = alice->encrypt(group, to_bytes("one")).value();
  const auto elsewhere = alice->encrypt(other, to_bytes("not here")).value();
  const auto change = alice->stage_change(group, {}, {}).value().commit;
  ASSERT_TRUE(alice->discard_staged(group));
  const auto second = alice->encrypt(group, to_bytes("two")).value();

  auto opened = bob->process_batch(group, {first, elsewhere, change, to_bytes("junk"), second});
  ASSERT_TRUE(opened) << opened.error().message;
  const auto& outcomes = opened.value();
  ASSERT_EQ(outcomes.size(), 5u);
  EXPECT_EQ(as_text(outcomes[0].value().plaintext), "one");
  EXPECT_EQ(outcomes[1].error(), (EngineError{"message is for another group", ErrorKind::InvalidInput}));
  EXPECT_EQ(outcomes[2].error(), (EngineError{"expected application message", ErrorKind::UnexpectedMessage}));
  EXPECT_EQ(outcomes[3].error().kind, ErrorKind::Codec);
  EXPECT_EQ(as_text(outcomes[4].value().plaintext), "two");
  // The refused change left the group where it was; the other group's message is still unread.
  expect_same_epoch(*alice, *bob, group);
  EXPECT_EQ(std::get<ApplicationMessage>(bob->process(elsewhere).value()).plaintext, to_bytes("not here"));

  // What the batch opened was saved: after a restart the same messages do not open again.
  auto reopened = open_engine(path);
  ASSERT_TRUE(reopened);
  auto again = reopened->process_batch(group, {first, second});
  ASSERT_TRUE(again);
  EXPECT_FALSE(again.value()[0]);
  EXPECT_FALSE(again.value()[1]);
  expect_delivered(*alice, *reopened, group, "three", "alice");
  EXPECT_EQ(reopened->process_batch(group, std::vector<Bytes>(kMaxMessagesPerBatch + 1)).error().kind,
            ErrorKind::InvalidInput);
}

// The engine keeps the groups it used lately instead of decoding them on every call: whatever it answers
// is still what its store holds. More groups than it keeps, used in turn, with refused calls between:
// an engine opened on the same file then answers alike, and both open the next message.
TEST(GroupOperations, KeptGroupsAnswerAsTheStoreHoldsThem) {
  TempFolder folder;
  const auto path = folder.path / "bob.mls";
  auto alice = device("alice");
  auto bob = device("bob", path);
  std::vector<Bytes> groups;
  for (int i = 0; i < 10; ++i) {
    groups.push_back(to_bytes("g#" + std::to_string(i)));
    auto created = alice->group_create(groups.back(), {key_package_of(*bob)});
    ASSERT_TRUE(created) << created.error().message;
    ASSERT_TRUE(bob->group_from_welcome(created.value().welcome));
  }
  for (int round = 0; round < 2; ++round) {
    for (const auto& group : groups) {
      const auto message = alice->encrypt(group, to_bytes("m")).value();
      ASSERT_TRUE(bob->process(message));
      EXPECT_FALSE(bob->process(message));  // refused: its key is used
      EXPECT_FALSE(bob->stage_change(group, {to_bytes("not a key package")}, {}));
      ASSERT_TRUE(bob->encrypt(group, to_bytes("to alice")));
    }
  }
  const auto change = alice->group_remove(groups[8], {1}).value();
  ASSERT_TRUE(bob->process(change));
  EXPECT_EQ(bob->encrypt(groups[8], to_bytes("gone")).error().kind, ErrorKind::Mls);
  ASSERT_TRUE(bob->delete_group(groups[9]));
  EXPECT_EQ(bob->group_epoch(groups[9]).error().kind, ErrorKind::NotFound);

  auto reopened = open_engine(path);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->group_epoch(groups[9]).error().kind, ErrorKind::NotFound);
  EXPECT_EQ(reopened->export_secret(groups[8], to_bytes("label"), 32).error().kind, ErrorKind::Mls);
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i >= 8) continue;
    SCOPED_TRACE(i);
    expect_same_epoch(*bob, *reopened, groups[i]);
    const auto next = alice->encrypt(groups[i], to_bytes("next")).value();
    EXPECT_EQ(std::get<ApplicationMessage>(bob->process(next).value()).plaintext, to_bytes("next"));
    EXPECT_EQ(std::get<ApplicationMessage>(reopened->process(next).value()).plaintext, to_bytes("next"));
  }
}

TEST(GroupOperations, ArgumentRules) {
  auto alice = device("alice");
  auto bob = device("bob");
  const Bytes group = to_bytes("g");

  // The group is created before the empty list is noticed, and stays.
  EXPECT_EQ(alice->group_create(group, {}).error(),
            (EngineError{"no key packages", ErrorKind::InvalidInput}));
  EXPECT_EQ(members_of(*alice, group), (std::vector<std::pair<std::uint32_t, std::string>>{{0, "alice:d1"}}));
  EXPECT_EQ(alice->group_epoch(group).value(), 0u);
  EXPECT_EQ(alice->group_add(group, {}).error(), (EngineError{"no key packages", ErrorKind::InvalidInput}));

  Bytes trailing = key_package_of(*bob);
  trailing.push_back(0);
  EXPECT_EQ(alice->group_add(group, {trailing}).error().kind, ErrorKind::Codec);
  Bytes forged = key_package_of(*bob);
  forged[forged.size() - 1] ^= 1;  // inside the signature
  EXPECT_EQ(alice->group_add(group, {forged}).error().kind, ErrorKind::Mls);
  EXPECT_EQ(alice->group_epoch(group).value(), 0u);

  EXPECT_EQ(alice->export_secret(group, to_bytes("x"), 32).value().size(), 32u);
  EXPECT_EQ(alice->export_secret(group, to_bytes("x"), 65'536).error().kind, ErrorKind::Mls);
  EXPECT_EQ(alice->export_secret(group, Bytes{0xff, 0xfe}, 32).error(),
            (EngineError{"export label not utf-8", ErrorKind::InvalidInput}));
  EXPECT_EQ(alice->group_remove(group, {5}).error().kind, ErrorKind::Mls);
}

TEST(GroupOperations, ProcessAndEncryptSaveTheStore) {
  TempFolder folder;
  const auto path = folder.path / "bob.mls";
  auto alice = device("alice");
  const Bytes group = to_bytes("g");
  Bytes welcome;
  {
    auto bob = device("bob", path);
    welcome = alice->group_create(group, {key_package_of(*bob)}).value().welcome;
    ASSERT_TRUE(bob->group_from_welcome(welcome));
    expect_delivered(*alice, *bob, group, "one", "alice");
  }
  // After a restart Bob still reads Alice and the receiving ratchet has moved on.
  auto reopened = open_engine(path);
  ASSERT_TRUE(reopened);
  auto& bob = *reopened;
  expect_delivered(*alice, bob, group, "two", "alice");
  expect_delivered(bob, *alice, group, "three", "bob");
  // The key package served its Welcome and is gone.
  EXPECT_EQ(bob.group_from_welcome(welcome).error().kind, ErrorKind::Mls);
}

TEST(GroupOperations, StagedCommitsWaitForMergeOrDiscard) {
  TempFolder folder;
  const auto path = folder.path / "alice.mls";
  auto alice = device("alice", path);
  auto bob = device("bob");
  auto carol = device("carol");
  const Bytes group = to_bytes("g");

  auto founded = alice->stage_found(group, {key_package_of(*bob)});
  ASSERT_TRUE(founded) << founded.error().message;
  EXPECT_FALSE(founded.value().welcome.empty());
  EXPECT_EQ(mls::decode<mls::MLSMessage>(founded.value().group_info).value().wire_format(),
            mls::WireFormat::mls_group_info);
  EXPECT_TRUE(alice->has_staged(group).value());
  EXPECT_EQ(alice->group_epoch(group).value(), 0u);
  EXPECT_EQ(alice->stage_found(group, {}).error(),
            (EngineError{"group already exists", ErrorKind::InvalidInput}));
  EXPECT_EQ(alice->stage_change(group, {}, {}).error(),
            (EngineError{"a change is already pending", ErrorKind::ChangePending}));
  // Neither merges nor discards the pending commit first.
  EXPECT_EQ(alice->group_add(group, {key_package_of(*carol)}).error().kind, ErrorKind::Mls);
  EXPECT_EQ(alice->group_remove(group, {}).error().kind, ErrorKind::Mls);

  // The staged commit survives a restart and is merged then.
  alice = open_engine(path);
  ASSERT_TRUE(alice);
  EXPECT_TRUE(alice->has_staged(group).value());
  EXPECT_EQ(alice->merge_staged(group).value(), 1u);
  EXPECT_FALSE(alice->has_staged(group).value());
  EXPECT_EQ(alice->merge_staged(group).value(), 1u);  // nothing pending: the current epoch
  ASSERT_TRUE(bob->group_from_welcome(founded.value().welcome));
  expect_same_epoch(*alice, *bob, group);

  // A discarded change leaves the group where it was; the next one goes through.
  auto discarded = alice->stage_change(group, {key_package_of(*carol)}, {1});
  ASSERT_TRUE(discarded) << discarded.error().message;
  ASSERT_TRUE(alice->discard_staged(group));
  EXPECT_FALSE(alice->has_staged(group).value());
  EXPECT_EQ(alice->group_epoch(group).value(), 1u);
  expect_delivered(*alice, *bob, group, "still here", "alice");

  auto change = alice->stage_change(group, {key_package_of(*carol)}, {1});
  ASSERT_TRUE(change) << change.error().message;
  EXPECT_EQ(alice->merge_staged(group).value(), 2u);
  ASSERT_TRUE(carol->group_from_welcome(change.value().welcome));
  ASSERT_TRUE(bob->process(change.value().commit));
  expect_same_epoch(*alice, *carol, group);
  expect_delivered(*carol, *alice, group, "hello", "carol");
  EXPECT_EQ(members_of(*alice, group),
            (std::vector<std::pair<std::uint32_t, std::string>>{{0, "alice:d1"}, {1, "carol:d1"}}));
}

TEST(GroupOperations, ExternalJoinStagedAcrossARestart) {
  TempFolder folder;
  const auto path = folder.path / "carol.mls";
  auto alice = device("alice");
  auto bob = device("bob");
  auto carol = device("carol", path);
  const Bytes group = to_bytes("g");

  auto founded = alice->stage_found(group, {key_package_of(*bob)});
  ASSERT_TRUE(founded);
  ASSERT_TRUE(alice->merge_staged(group));
  ASSERT_TRUE(bob->group_from_welcome(founded.value().welcome));

  // A GroupInfo of another group leaves the local copy alone.
  ASSERT_TRUE(carol->group_create(to_bytes("other"), {key_package_of(*bob)}));
  EXPECT_EQ(carol->stage_join(to_bytes("other"), founded.value().group_info).error(),
            (EngineError{"group info is for another group", ErrorKind::InvalidInput}));
  EXPECT_EQ(carol->group_epoch(to_bytes("other")).value(), 1u);

  auto joined = carol->stage_join(group, founded.value().group_info);
  ASSERT_TRUE(joined) << joined.error().message;
  EXPECT_TRUE(joined.value().welcome.empty());
  EXPECT_FALSE(joined.value().group_info.empty());
  ASSERT_TRUE(carol->discard_staged(group));  // an external commit stays
  EXPECT_TRUE(carol->has_staged(group).value());

  carol = open_engine(path);
  ASSERT_TRUE(carol);
  EXPECT_TRUE(carol->has_staged(group).value());
  EXPECT_EQ(carol->merge_staged(group).value(), 2u);
  for (auto* member : {alice.get(), bob.get()}) {
    auto merged = member->process(joined.value().commit);
    ASSERT_TRUE(merged) << merged.error().message;
    EXPECT_EQ(std::get<CommitMerged>(merged.value()).epoch, 2u);
  }
  expect_same_epoch(*alice, *carol, group);
  expect_delivered(*carol, *bob, group, "joined", "carol");
  expect_delivered(*alice, *carol, group, "welcome", "alice");

  // delete_group removes a group whatever its state, pending external commit included.
  auto again = carol->stage_join(group, founded.value().group_info);
  ASSERT_TRUE(again) << again.error().message;
  ASSERT_TRUE(carol->delete_group(group));
  EXPECT_EQ(carol->has_staged(group).error().kind, ErrorKind::NotFound);
  carol = open_engine(path);
  EXPECT_EQ(carol->group_epoch(group).error().kind, ErrorKind::NotFound);
}

// How many entries of the state file hold a copy set aside by a join.
std::size_t set_aside_entries(const fs::path& path) {
  KeyValueStore store;
  EXPECT_TRUE(load_state(path, store, std::nullopt));
  const auto prefix = to_bytes(kAsideEntryPrefix);
  std::size_t count = 0;
  for (const auto& [key, value] : testing::contents(store))
    count += key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin()) ? 1 : 0;
  return count;
}

TEST(GroupOperations, AJoinKeepsTheCopyItReplacesUntilItGoesThrough) {
  TempFolder folder;
  const auto path = folder.path / "bob.mls";
  auto alice = device("alice");
  auto bob = device("bob", path);
  const Bytes group = to_bytes("g");
  auto founded = alice->stage_found(group, {key_package_of(*bob)});
  ASSERT_TRUE(founded);
  ASSERT_TRUE(alice->merge_staged(group));
  ASSERT_TRUE(bob->group_from_welcome(founded.value().welcome));
  const auto fingerprint = bob->fingerprint(group).value();

  // Joined twice (the second replaces the first, still pending), across a restart, then refused: the
  // copy held before the first join is back, at its epoch, and still talks both ways.
  ASSERT_TRUE(bob->stage_join(group, founded.value().group_info));
  ASSERT_TRUE(bob->stage_join(group, founded.value().group_info));
  EXPECT_GT(set_aside_entries(path), 0u);
  bob = open_engine(path);
  ASSERT_TRUE(bob);
  EXPECT_TRUE(bob->has_staged(group).value());
  ASSERT_TRUE(bob->discard_staged(group));
  EXPECT_FALSE(bob->has_staged(group).value());
  EXPECT_EQ(bob->fingerprint(group).value(), fingerprint);
  EXPECT_EQ(set_aside_entries(path), 0u);
  bob = open_engine(path);
  ASSERT_TRUE(bob);
  expect_delivered(*bob, *alice, group, "still here", "bob");
  expect_delivered(*alice, *bob, group, "and here", "alice");

  // A join that goes through drops the copy for good: nothing to put back.
  auto joined = bob->stage_join(group, founded.value().group_info);
  ASSERT_TRUE(joined);
  EXPECT_EQ(bob->merge_staged(group).value(), 2u);
  EXPECT_EQ(set_aside_entries(path), 0u);
  ASSERT_TRUE(alice->process(joined.value().commit));
  ASSERT_TRUE(bob->discard_staged(group));
  expect_same_epoch(*alice, *bob, group);

  // delete_group drops the copy set aside with the group.
  ASSERT_TRUE(bob->stage_join(group, founded.value().group_info));
  ASSERT_TRUE(bob->delete_group(group));
  EXPECT_EQ(set_aside_entries(path), 0u);
  EXPECT_EQ(bob->group_epoch(group).error().kind, ErrorKind::NotFound);
}

// The engine sends no standalone proposals, but other clients may: one from Bob is kept by Alice and
// covered by her next commit.
TEST(GroupOperations, AReceivedProposalIsKeptForTheNextCommit) {
  TempFolder folder;
  const auto path = folder.path / "bob.mls";
  auto alice = device("alice");
  auto bob = device("bob", path);
  auto carol = device("carol");
  const Bytes group = to_bytes("g");
  auto created = alice->group_create(group, {key_package_of(*bob), key_package_of(*carol)});
  ASSERT_TRUE(created);
  ASSERT_TRUE(bob->group_from_welcome(created.value().welcome));

  // Bob's side, read from his state file: a Remove of Carol (leaf 2) signed with his key.
  KeyValueStore store;
  ASSERT_TRUE(load_state(path, store, std::nullopt));
  StoreStorage storage(store);
  auto bobs_group = std::move(*mls::load_group(storage, group).value());
  const auto bob_key = bobs_group.members().at(1).signature_key;
  auto signer = mls::read_signature_key(storage, bob_key).value();
  ASSERT_TRUE(signer);
  auto proposal = bobs_group.propose(mls::Remove{2}, *signer);
  ASSERT_TRUE(proposal) << proposal.error().message;

  auto stored = alice->process(mls::encode(proposal.value()).value());
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(std::get<ProposalStored>(stored.value()).group_id, group);
  auto commit = alice->group_remove(group, {});
  ASSERT_TRUE(commit) << commit.error().message;
  EXPECT_EQ(members_of(*alice, group),
            (std::vector<std::pair<std::uint32_t, std::string>>{{0, "alice:d1"}, {1, "bob:d1"}}));
}

}  // namespace
}  // namespace zelquin::engine
