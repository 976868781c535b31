// Joining by external commit: a new device, and a device that joins again in place of its earlier leaf.
#include "mls/group/external_commit.hpp"

#include <gtest/gtest.h>

#include "mls/group/tests/test_client.hpp"

namespace mls {
namespace {

using group_testing::kNow;
using group_testing::over_the_wire;
using Device = group_testing::Client;

// alice and bob in epoch 1.
void found(Device& alice, Device& bob) {
  alice.group.emplace(Group::create(to_bytes(view("group")), alice.credential, alice.signer, kNow).value());
  auto messages = alice.group->commit({}, {bob.key_package()}, alice.signer).value();
  ASSERT_TRUE(alice.group->merge_pending_commit().ok());
  bob.group.emplace(Group::join(*messages.welcome->message.get_if<Welcome>(), bob.lookup()).value());
}

GroupInfo group_info_of(const Device& member) {
  return *over_the_wire(MLSMessage{ProtocolVersion::mls10, member.group->group_info(member.signer).value()})
              .message.get_if<GroupInfo>();
}

void expect_agree(const std::vector<Device*>& devices) {
  for (auto* device : devices) {
    EXPECT_EQ(device->group->epoch(), devices[0]->group->epoch());
    EXPECT_EQ(device->group->epoch_authenticator(), devices[0]->group->epoch_authenticator());
    EXPECT_EQ(device->group->export_secret("x", {}, 32).value(),
              devices[0]->group->export_secret("x", {}, 32).value());
  }
}

TEST(ExternalCommitTest, NewDeviceJoinsAndTalks) {
  Device alice("alice"), bob("bob"), carol("carol");
  found(alice, bob);
  auto commit = carol.join_externally(group_info_of(bob));
  ASSERT_TRUE(commit.ok()) << commit.error().message;
  EXPECT_TRUE(commit.value().message.holds<PublicMessage>());
  EXPECT_TRUE(carol.group->has_pending_commit());
  ASSERT_TRUE(carol.group->merge_pending_commit().ok());
  ASSERT_TRUE(alice.follow(commit.value()).ok());
  ASSERT_TRUE(bob.follow(commit.value()).ok());
  expect_agree({&alice, &bob, &carol});
  EXPECT_EQ(carol.group->members().size(), 3u);

  EXPECT_EQ(alice.read(carol.group->encrypt(view("hi"), {}, carol.signer).value()).value(),
            to_bytes(view("hi")));
  EXPECT_EQ(carol.read(bob.group->encrypt(view("yo"), {}, bob.signer).value()).value(), to_bytes(view("yo")));
  // and the group goes on with carol as a member
  auto next = carol.group->commit({}, {}, carol.signer).value();
  ASSERT_TRUE(carol.group->merge_pending_commit().ok());
  ASSERT_TRUE(alice.follow(next.commit).ok());
  ASSERT_TRUE(bob.follow(next.commit).ok());
  expect_agree({&alice, &bob, &carol});
}

TEST(ExternalCommitTest, DeviceJoiningAgainReplacesItsEarlierLeaf) {
  Device alice("alice"), bob("bob");
  found(alice, bob);
  Device bob_again("bob");  // same identity, its state lost: new keys
  bob_again.credential = bob.credential;
  auto commit = bob_again.join_externally(group_info_of(alice));
  ASSERT_TRUE(commit.ok()) << commit.error().message;
  ASSERT_TRUE(bob_again.group->merge_pending_commit().ok());
  ASSERT_TRUE(alice.follow(commit.value()).ok());
  expect_agree({&alice, &bob_again});
  ASSERT_EQ(alice.group->members().size(), 2u);
  EXPECT_EQ(alice.group->members()[1].signature_key, bob_again.signer.public_key());
  // the old device is out: the commit removed it
  auto processed = bob.group->process(over_the_wire(commit.value()));
  ASSERT_TRUE(processed.ok()) << processed.error().message;
  ASSERT_TRUE(bob.group->merge_staged_commit(std::move(std::get<StagedCommit>(processed.value()))).ok());
  EXPECT_FALSE(bob.group->active());
}

TEST(ExternalCommitTest, MembersRefuseForgedExternalCommits) {
  Device alice("alice"), bob("bob"), carol("carol");
  found(alice, bob);
  auto commit = carol.join_externally(group_info_of(bob)).value();
  // signed by another key than the joiner's leaf names
  auto forged = over_the_wire(commit);
  auto& content = forged.message.get_if<PublicMessage>()->content;
  content.authenticated_data = to_bytes(view("changed"));
  EXPECT_FALSE(alice.group->process(forged).ok());

  // a GroupInfo whose signature does not verify is refused by the joiner
  GroupInfo group_info = group_info_of(bob);
  group_info.signature.back() ^= 1;
  EXPECT_FALSE(Device("dave").join_externally(group_info).ok());
  // the genuine commit still goes through after the forgery was refused
  EXPECT_TRUE(alice.follow(commit).ok());
}

}  // namespace
}  // namespace mls
