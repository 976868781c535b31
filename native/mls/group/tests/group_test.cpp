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
      {Proposal{GroupContextExtensions{}}, "GroupContextExtensions proposals are not supported"},
      {Proposal{ReInit{text("g2"), ProtocolVersion::mls10, kCipherSuite, {}}},
       "ReInit proposals are not supported"},
      {Proposal{Remove{7}}, "Remove of leaf 7, which holds no member"},
  };
  for (const auto& entry : cases) {
    auto processed = alice.receive(bob.group->propose(entry.proposal, bob.signer).value());
    ASSERT_FALSE(processed.ok());
    EXPECT_EQ(processed.error().message, entry.error);
  }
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
