// Groups of several members driven through the library alone: every message crosses the wire encoding.
#include "mls/group/group.hpp"

#include <gtest/gtest.h>

#include <string>

#include "mls/group/tests/test_client.hpp"

namespace mls {
namespace {

using group_testing::Client;
using group_testing::kNow;
using group_testing::over_the_wire;

Bytes text(const std::string& value) { return Bytes(value.begin(), value.end()); }

void expect_same_epoch(const std::vector<Client*>& clients) {
  const auto& first = *clients.front()->group;
  for (auto* client : clients) {
    EXPECT_EQ(client->group->epoch(), first.epoch());
    EXPECT_EQ(client->group->epoch_authenticator(), first.epoch_authenticator());
    EXPECT_EQ(client->group->export_secret("test", {}, 32).value(),
              first.export_secret("test", {}, 32).value());
    EXPECT_EQ(client->group->state().epoch.tree, first.state().epoch.tree);
  }
}

class GroupTest : public ::testing::Test {
 protected:
  // alice creates the group and adds bob and carol in one commit.
  void SetUp() override {
    alice.group.emplace(Group::create(text("group"), alice.credential, alice.signer, kNow).value());
    auto messages = alice.group->commit({}, {bob.key_package(), carol.key_package()}, alice.signer).value();
    ASSERT_TRUE(alice.group->merge_pending_commit().ok());
    ASSERT_TRUE(messages.welcome.has_value());
    ASSERT_TRUE(bob.join(*messages.welcome).ok());
    ASSERT_TRUE(carol.join(*messages.welcome).ok());
  }

  Client alice{"alice"};
  Client bob{"bob"};
  Client carol{"carol"};
  Client dave{"dave"};
};

TEST_F(GroupTest, MembersJoinedByWelcomeShareTheEpochAndExchangeMessages) {
  expect_same_epoch({&alice, &bob, &carol});
  EXPECT_EQ(alice.group->epoch(), 1u);
  ASSERT_EQ(bob.group->members().size(), 3u);
  EXPECT_EQ(bob.group->members()[2].credential, carol.credential);

  auto hello = alice.send("hello");
  EXPECT_EQ(bob.read(hello).value(), text("hello"));
  EXPECT_EQ(carol.read(hello).value(), text("hello"));
  auto reply = bob.send("hi");
  auto processed = alice.receive(reply).value();
  const auto& application = std::get<ApplicationMessage>(processed);
  EXPECT_EQ(application.data, text("hi"));
  EXPECT_EQ(application.sender.credential, bob.credential);
  EXPECT_EQ(application.sender.leaf_index, 1u);
  // Each key opens one message only.
  EXPECT_FALSE(alice.receive(reply).ok());
  // A member's own message does not come back to it.
  EXPECT_FALSE(bob.receive(reply).ok());
}

TEST_F(GroupTest, RemoveAndAddInOneCommit) {
  auto messages = alice.group->commit({1}, {dave.key_package()}, alice.signer).value();
  ASSERT_TRUE(alice.group->merge_pending_commit().ok());
  ASSERT_TRUE(carol.follow(messages.commit).ok());
  ASSERT_TRUE(dave.join(*messages.welcome).ok());
  expect_same_epoch({&alice, &carol, &dave});
  EXPECT_EQ(dave.group->own_leaf(), 1u);  // the leftmost blank leaf

  // bob learns that he is out and can neither send nor read any more.
  ASSERT_TRUE(bob.follow(messages.commit).ok());
  EXPECT_FALSE(bob.group->active());
  EXPECT_FALSE(bob.group->encrypt(view("x"), {}, bob.signer).ok());

  auto hello = dave.send("from dave");
  EXPECT_EQ(alice.read(hello).value(), text("from dave"));
  EXPECT_EQ(carol.read(hello).value(), text("from dave"));
}

TEST_F(GroupTest, RemovedLeafLeavesAGapInTheMemberList) {
  auto messages = alice.group->commit({1}, {}, alice.signer).value();
  ASSERT_TRUE(alice.group->merge_pending_commit().ok());
  ASSERT_TRUE(carol.follow(messages.commit).ok());
  expect_same_epoch({&alice, &carol});
  auto members = carol.group->members();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].leaf_index, 0u);
  EXPECT_EQ(members[1].leaf_index, 2u);
}

TEST_F(GroupTest, OutOfOrderAndPastEpochMessages) {
  std::vector<MLSMessage> sent;
  for (int i = 0; i < 3; ++i) sent.push_back(alice.send("m" + std::to_string(i)));
  EXPECT_EQ(bob.read(sent[2]).value(), text("m2"));
  EXPECT_EQ(bob.read(sent[0]).value(), text("m0"));

  // carol commits; alice's m1 of epoch 1 reaches bob only in epoch 2 and still reports alice.
  auto late = alice.send("late");
  auto messages = carol.group->commit({}, {}, carol.signer).value();
  ASSERT_TRUE(carol.group->merge_pending_commit().ok());
  ASSERT_TRUE(alice.follow(messages.commit).ok());
  ASSERT_TRUE(bob.follow(messages.commit).ok());
  expect_same_epoch({&alice, &bob, &carol});
  EXPECT_EQ(bob.read(sent[1]).value(), text("m1"));
  auto processed = bob.receive(late).value();
  EXPECT_EQ(std::get<ApplicationMessage>(processed).sender.credential, alice.credential);

  // Twelve more epochs: epoch 1 is still kept; a thirteenth drops it.
  auto oldest = alice.send("oldest");  // epoch 2
  for (int i = 0; i < 12; ++i) {
    auto commit = alice.group->commit({}, {}, alice.signer).value();
    ASSERT_TRUE(alice.group->merge_pending_commit().ok());
    ASSERT_TRUE(bob.follow(commit.commit).ok());
  }
  EXPECT_EQ(bob.group->state().past_epochs.size(), 12u);
  EXPECT_EQ(bob.read(oldest).value(), text("oldest"));
  auto older = over_the_wire(late);
  EXPECT_FALSE(bob.group->process(older).ok());  // epoch 1 is no longer kept

  // Handshake messages of a past epoch are refused.
  EXPECT_FALSE(carol.receive(messages.commit).ok());
}

TEST_F(GroupTest, DiscardedCommitThenAnotherMerged) {
  auto discarded = alice.group->commit({}, {dave.key_package()}, alice.signer).value();
  EXPECT_TRUE(alice.group->has_pending_commit());
  EXPECT_FALSE(alice.group->commit({}, {}, alice.signer).ok());
  alice.group->discard_pending_commit();
  EXPECT_FALSE(alice.group->has_pending_commit());
  EXPECT_EQ(alice.group->epoch(), 1u);
  // Messages of the unchanged epoch still flow.
  EXPECT_EQ(bob.read(alice.send("still 1")).value(), text("still 1"));

  auto merged = alice.group->commit({2}, {dave.key_package()}, alice.signer).value();
  ASSERT_TRUE(alice.group->merge_pending_commit().ok());
  ASSERT_TRUE(bob.follow(merged.commit).ok());
  ASSERT_TRUE(dave.join(*merged.welcome).ok());
  expect_same_epoch({&alice, &bob, &dave});
  // The discarded Welcome leads nowhere for a fresh client with the other key package.
  Client other{"dave"};
  EXPECT_FALSE(other.join(*discarded.welcome).ok());
}

TEST_F(GroupTest, ProposalsCoveredByReference) {
  // bob proposes to add dave; carol's next commit covers it by reference.
  auto proposal = bob.group->propose(Proposal{Add{dave.key_package()}}, bob.signer).value();
  for (auto* client : {&alice, &carol}) {
    auto processed = client->receive(proposal).value();
    client->group->store_proposal(std::get<ReceivedProposal>(processed));
  }
  auto messages = carol.group->commit({}, {}, carol.signer).value();
  ASSERT_TRUE(carol.group->merge_pending_commit().ok());
  ASSERT_TRUE(messages.welcome.has_value());
  ASSERT_TRUE(alice.follow(messages.commit).ok());
  // bob kept his own proposal, so the reference resolves for him as well.
  ASSERT_TRUE(bob.follow(messages.commit).ok());
  ASSERT_TRUE(dave.join(*messages.welcome).ok());
  expect_same_epoch({&alice, &bob, &carol, &dave});

  // A proposer's own commit covers its proposal too.
  auto remove = bob.group->propose(Proposal{Remove{3}}, bob.signer).value();
  for (auto* client : {&alice, &carol, &dave})
    client->group->store_proposal(std::get<ReceivedProposal>(client->receive(remove).value()));
  auto removing = bob.group->commit({}, {}, bob.signer).value();
  ASSERT_TRUE(bob.group->merge_pending_commit().ok());
  for (auto* client : {&alice, &carol}) ASSERT_TRUE(client->follow(removing.commit).ok());
  EXPECT_EQ(bob.group->members().size(), 3u);
  expect_same_epoch({&alice, &bob, &carol});
}

TEST_F(GroupTest, ProposalsNoCommitCouldCoverAreRefusedOnArrival) {
  struct Case {
    Proposal proposal;
    std::string error;
  };
  std::vector<Case> cases{
      {Proposal{GroupContextExtensions{{{ExtensionType{0xff00}, {}}}}},
       "GroupContextExtensions: leaf 0 does not support group context extension 65280"},
      {Proposal{Remove{7}}, "Remove of leaf 7, which holds no member"},
  };
  for (const auto& entry : cases) {
    auto processed = alice.receive(bob.group->propose(entry.proposal, bob.signer).value());
    ASSERT_FALSE(processed.ok());
    EXPECT_EQ(processed.error().message, entry.error);
  }
}

std::vector<Extension> requiring(RequiredCapabilities required) {
  return {{ExtensionType::required_capabilities, encode(required).value()}};
}

TEST_F(GroupTest, GroupContextExtensionsChangeTheContextWhenEveryMemberSupportsThem) {
  // Default types need no capability; the new context binds the next epoch on every member.
  const auto extensions = requiring({{}, {ProposalType::add}, {CredentialType::basic}});
  auto messages = alice.group->commit({}, {}, alice.signer, {Proposal{GroupContextExtensions{extensions}}});
  ASSERT_TRUE(messages.ok()) << messages.error().message;
  ASSERT_TRUE(alice.group->merge_pending_commit());
  ASSERT_TRUE(bob.follow(messages->commit));
  ASSERT_TRUE(carol.follow(messages->commit));
  expect_same_epoch({&alice, &bob, &carol});
  EXPECT_EQ(bob.group->state().epoch.context.extensions, extensions);

  // Extensions some member lacks are refused, whether or not the same commit adds someone.
  auto strict = requiring({{ExtensionType{0x0a0a}}, {}, {}});
  struct Case {
    std::vector<KeyPackage> added;
    std::vector<Extension> extensions;
    std::string error;
  };
  const std::vector<Case> refused{
      {{}, strict, "GroupContextExtensions: leaf 0 does not support required extension 2570"},
      {{},
       {{ExtensionType{0xff00}, {}}},
       "GroupContextExtensions: leaf 0 does not support group context extension 65280"},
      {{dave.key_package()},
       strict,
       "GroupContextExtensions: leaf 0 does not support required extension 2570"},
      {{},
       requiring({{}, {}, {CredentialType::x509}}),
       "GroupContextExtensions: leaf 0 does not support required credential type 2"},
  };
  for (const auto& entry : refused) {
    auto commit = alice.group->commit({}, entry.added, alice.signer,
                                      {Proposal{GroupContextExtensions{entry.extensions}}});
    ASSERT_FALSE(commit.ok());
    EXPECT_EQ(commit.error().message, entry.error);
    EXPECT_FALSE(alice.group->has_pending_commit());
  }
}

TEST_F(GroupTest, AReInitCommitEndsTheGroupForEveryMember) {
  const ReInit reinit{text("group-2"), ProtocolVersion::mls10, kCipherSuite, {}};
  auto beside = alice.group->commit({}, {dave.key_package()}, alice.signer, {Proposal{reinit}});
  ASSERT_FALSE(beside.ok());
  EXPECT_EQ(beside.error().message, "a ReInit proposal beside other proposals");

  auto messages = alice.group->commit({}, {}, alice.signer, {Proposal{reinit}});
  ASSERT_TRUE(messages.ok()) << messages.error().message;
  auto processed = bob.receive(messages->commit);
  ASSERT_TRUE(processed.ok()) << processed.error().message;
  auto& staged = std::get<StagedCommit>(processed.value());
  ASSERT_TRUE(staged.reinit.has_value());
  EXPECT_EQ(*staged.reinit, reinit);
  ASSERT_TRUE(bob.group->merge_staged_commit(std::move(staged)));
  ASSERT_TRUE(alice.group->merge_pending_commit());
  for (Client* member : {&alice, &bob}) {
    EXPECT_FALSE(member->group->active());
    EXPECT_EQ(member->group->encrypt(text("late"), {}, member->signer).error().message,
              "the group has ended: a ReInit commit replaced it");
    EXPECT_EQ(member->group->commit({}, {}, member->signer).error().message,
              "the group has ended: a ReInit commit replaced it");
  }
  EXPECT_EQ(alice.group->epoch_authenticator(), bob.group->epoch_authenticator());
}

// A resumption PSK as each member answers it from its own copy of the named epoch.
PskLookup resumption_of(const Group& group) {
  return [id = group.group_id(), epoch = group.epoch(), secret = group.state().epoch.secrets.resumption_psk](
             const PreSharedKeyID& wanted) -> std::optional<SecureBytes> {
    const auto* resumption = wanted.psk.get_if<ResumptionPsk>();
    if (resumption == nullptr || resumption->psk_group_id != id || resumption->psk_epoch != epoch)
      return std::nullopt;
    return secret;
  };
}

PreSharedKeyID resumption_id(const Group& group, ResumptionPSKUsage usage, std::size_t nonce_length = 32) {
  return {ResumptionPsk{usage, group.group_id(), group.epoch()}, Bytes(nonce_length, 0x5e)};
}

TEST_F(GroupTest, AResumptionPskOfAnEarlierEpochEntersTheKeySchedule) {
  const auto id = resumption_id(*alice.group, ResumptionPSKUsage::application);
  const auto alice_psks = resumption_of(*alice.group);
  const auto bob_psks = resumption_of(*bob.group);
  // An epoch later, the PSK of epoch 1 is named in a commit.
  auto update = alice.group->commit({}, {}, alice.signer).value();
  ASSERT_TRUE(alice.group->merge_pending_commit());
  ASSERT_TRUE(bob.follow(update.commit));

  auto messages = alice.group->commit({}, {}, alice.signer, {Proposal{PreSharedKey{id}}}, alice_psks);
  ASSERT_TRUE(messages.ok()) << messages.error().message;
  ASSERT_TRUE(alice.group->merge_pending_commit());
  auto processed = bob.group->process(group_testing::over_the_wire(messages->commit), bob_psks);
  ASSERT_TRUE(processed.ok()) << processed.error().message;
  ASSERT_TRUE(bob.group->merge_staged_commit(std::get<StagedCommit>(std::move(processed).value())));
  EXPECT_EQ(alice.group->epoch_authenticator(), bob.group->epoch_authenticator());

  struct Case {
    PreSharedKeyID id;
    std::string error;
  };
  const std::vector<Case> refused{
      {resumption_id(*alice.group, ResumptionPSKUsage::application, 16),
       "a PreSharedKey proposal whose nonce is not 32 bytes"},
      {resumption_id(*alice.group, ResumptionPSKUsage::branch),
       "a PreSharedKey proposal of a reinit or branch resumption PSK outside a new group"},
  };
  for (const auto& entry : refused) {
    auto commit = alice.group->commit({}, {}, alice.signer, {Proposal{PreSharedKey{entry.id}}},
                                      resumption_of(*alice.group));
    ASSERT_FALSE(commit.ok());
    EXPECT_EQ(commit.error().message, entry.error);
  }
}

// A commit naming a resumption PSK of this group is followed with no lookup of the caller's: each member
// answers it from the epochs it keeps, and a caller's lookup is never asked for this group's PSKs.
TEST_F(GroupTest, AGroupAnswersTheResumptionPsksOfTheEpochsItKeeps) {
  const std::uint32_t kept = alice.group->state().config.max_past_epochs;
  for (std::uint32_t i = 0; i < kept + 1; ++i) {
    auto update = alice.group->commit({}, {}, alice.signer).value();
    ASSERT_TRUE(alice.group->merge_pending_commit());
    ASSERT_TRUE(bob.follow(update.commit));
    ASSERT_TRUE(carol.follow(update.commit));
  }
  // dave joins now: the epochs before his first are not his to answer.
  auto added = alice.group->commit({}, {dave.key_package()}, alice.signer).value();
  ASSERT_TRUE(alice.group->merge_pending_commit());
  ASSERT_TRUE(bob.follow(added.commit));
  ASSERT_TRUE(carol.follow(added.commit));
  ASSERT_TRUE(dave.join(*added.welcome));
  const std::uint64_t dave_joined = dave.group->epoch();

  // A caller's lookup that would answer anything: the group must not take this group's PSKs from it.
  const PskLookup wrong = [](const PreSharedKeyID&) -> std::optional<SecureBytes> {
    return SecureBytes(32, 0x77);
  };
  struct Case {
    std::string name;
    std::uint64_t epochs_back;  // counted from the epoch the commit is made in
    bool dave_follows;
  };
  const std::vector<Case> cases{
      {"the current epoch", 0, true},
      {"the epoch before", 1, true},
      {"before dave joined", 3, false},
      {"the oldest epoch kept", kept, false},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    const std::uint64_t named = alice.group->epoch() - entry.epochs_back;
    const PreSharedKeyID id{ResumptionPsk{ResumptionPSKUsage::application, alice.group->group_id(), named},
                            Bytes(32, 0x5e)};
    auto messages = alice.group->commit({}, {}, alice.signer, {Proposal{PreSharedKey{id}}});
    ASSERT_TRUE(messages.ok()) << messages.error().message;
    ASSERT_TRUE(alice.group->merge_pending_commit());
    // bob answers from his own epochs; carol is handed the lying lookup, which is never asked.
    ASSERT_TRUE(bob.follow(messages->commit));
    auto processed = carol.group->process(over_the_wire(messages->commit), wrong);
    ASSERT_TRUE(processed.ok()) << processed.error().message;
    ASSERT_TRUE(carol.group->merge_staged_commit(std::get<StagedCommit>(std::move(processed).value())));
    if (dave.group && entry.dave_follows) {
      ASSERT_TRUE(dave.follow(messages->commit));
    } else if (dave.group) {  // he cannot follow, and leaves the later cases
      ASSERT_LT(named, dave_joined);
      EXPECT_EQ(dave.follow(messages->commit).error().message, "unknown pre-shared key");
      dave.group.reset();
    }
    EXPECT_EQ(bob.group->epoch_authenticator(), alice.group->epoch_authenticator());
    EXPECT_EQ(carol.group->epoch_authenticator(), alice.group->epoch_authenticator());
    if (dave.group) {
      EXPECT_EQ(dave.group->epoch_authenticator(), alice.group->epoch_authenticator());
    }
  }

  // An epoch no longer kept names a PSK nobody holds any more: the committer refuses it.
  const PreSharedKeyID gone{ResumptionPsk{ResumptionPSKUsage::application, alice.group->group_id(),
                                          alice.group->epoch() - kept - 1},
                            Bytes(32, 0x5e)};
  auto refused = alice.group->commit({}, {}, alice.signer, {Proposal{PreSharedKey{gone}}}, wrong);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "unknown pre-shared key");
  EXPECT_FALSE(alice.group->has_pending_commit());
}

TEST_F(GroupTest, ABranchedGroupStartsFromTheResumptionPskOfTheOldOne) {
  const auto id = resumption_id(*alice.group, ResumptionPSKUsage::branch);
  Group branch = Group::create(text("branch"), alice.credential, alice.signer, kNow).value();
  auto messages = branch.commit({}, {bob.key_package()}, alice.signer, {Proposal{PreSharedKey{id}}},
                                resumption_of(*alice.group));
  ASSERT_TRUE(messages.ok()) << messages.error().message;
  ASSERT_TRUE(branch.merge_pending_commit());
  const auto received = group_testing::over_the_wire(*messages->welcome);
  const auto& welcome = *received.message.get_if<Welcome>();
  EXPECT_EQ(Group::join(welcome, bob.lookup()).error().message, "unknown pre-shared key");
  auto joined = Group::join(welcome, bob.lookup(), {}, resumption_of(*bob.group));
  ASSERT_TRUE(joined.ok()) << joined.error().message;
  EXPECT_EQ(joined->epoch_authenticator(), branch.epoch_authenticator());
}

TEST_F(GroupTest, TamperedCommitsAreRejected) {
  auto messages = alice.group->commit({}, {dave.key_package()}, alice.signer).value();
  // A commit sent as PublicMessage by a member is refused outright.
  PublicMessage as_public{FramedContent{text("group"), 1, MemberSender{0}, {}, Commit{}}, {}, Bytes(32, 0)};
  MLSMessage public_message{ProtocolVersion::mls10, as_public};
  auto refused = bob.group->process(public_message);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "handshake messages of members must come as PrivateMessage");
  // A flipped ciphertext bit fails decryption and leaves the genuine commit readable.
  auto tampered = over_the_wire(messages.commit);
  tampered.message.get_if<PrivateMessage>()->ciphertext.back() ^= 1;
  EXPECT_FALSE(bob.group->process(tampered).ok());
  EXPECT_TRUE(bob.follow(messages.commit).ok());
}

}  // namespace
}  // namespace mls
